"""Clients that keep coming back: 64 of them re-register exactly as before, as fast as the
service answers, for 10 s against a registrations file on the disk. The file must still hold
one row per client; the figure is how many registrations shared each commit."""

import multiprocessing
import os
import re
import shutil
import signal
import sqlite3
import tempfile
import threading
import time

from harness import Connection, Failure, Server, figures, post, require

CLIENTS, SECONDS, PROCESSES = 64, 10.0, 8
# On the disk of the build, not on a tmpfs: what is measured is sharing the flush.
DISK = os.environ.get("STRESS_DISK_DIR") or os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "build")
RELOADED = re.compile(rb"neu gelesen \((\d+) Commits seit dem Start\): (\d+) Clients")


def registration(number):
    return (f'{{"hostname":"PC{1000 + number}","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-'
            f'44-{number:02X}"],"iaids":[{number}]}}').encode()


def clients(numbers, deadline, results):
    """The clients `numbers`, one thread each, until the deadline; their answers by status."""
    tally, faults, lock = {}, [], threading.Lock()

    def client(number):
        request = post("/register", registration(number), "application/json")
        own = {}
        try:
            c = Connection(30)
            while time.monotonic() < deadline:
                c.send(request)
                status = c.response("POST")[0]
                own[status] = own.get(status, 0) + 1
            c.close()
        except (OSError, Failure) as e:
            faults.append(repr(e))
        with lock:
            for status, n in own.items():
                tally[status] = tally.get(status, 0) + n

    threads = [threading.Thread(target=client, args=(n,)) for n in numbers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put((tally, faults))


def scenario(binary):
    os.makedirs(DISK, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="stress-repeats-", dir=DISK)
    path = os.path.join(folder, "registry.db")
    try:
        with Server(binary, env={"REGISTRY_DB": path}) as server:
            # Processes of threads, so the clients are not held back by one interpreter's lock.
            context = multiprocessing.get_context("fork")
            results = context.Queue()
            deadline = time.monotonic() + SECONDS
            workers = [context.Process(target=clients, args=(range(p, CLIENTS, PROCESSES),
                                                             deadline, results))
                       for p in range(PROCESSES)]
            for w in workers:
                w.start()
            answers, faults = {}, []
            for _ in workers:
                tally, failed = results.get(timeout=SECONDS + 60)
                for status, n in tally.items():
                    answers[status] = answers.get(status, 0) + n
                faults += failed
            for w in workers:
                w.join()
            require(not faults, f"clients failed: {faults[:2]}")
            server.proc.send_signal(signal.SIGHUP)
            reloaded = None
            for _ in range(200):
                reloaded = RELOADED.search(server.stderr_tail(100000).encode())
                if reloaded:
                    break
                time.sleep(0.05)
            require(reloaded, "no reload line after SIGHUP")
            commits, loaded = int(reloaded.group(1)), int(reloaded.group(2))
            server.check_alive()
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT count(*) FROM registrations").fetchone()[0]
        registered = answers.get(204, 0)
        figures("repeats", clients=CLIENTS, seconds=SECONDS, registrations=registered,
                per_second=f"{registered / SECONDS:.0f}", commits=commits,
                per_commit=f"{registered / max(commits, 1):.1f}", rows=rows, loaded=loaded)
        require(set(answers) == {204}, f"registrations answered {answers}")
        require(rows == CLIENTS, f"the file holds {rows} rows for {CLIENTS} clients")
        require(loaded == CLIENTS, f"the reload read {loaded} clients for {CLIENTS}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
