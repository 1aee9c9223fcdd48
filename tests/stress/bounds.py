"""The attack cases of a client that tries to stall or bloat the service, each against a fresh
server, each checked against its bound:

  page:     one 400 KB registration may not make /dhcp6 larger than the registry budget;
  fairness: with the server on one CPU and the registry near its budget, 8 clients pull or
            abandon the largest DHCPv6 page and the largest range; GET / keeps a p99 < 50 ms;
  memory:   each page costs a connection that never reads at most ~1 MiB beyond the input it
            echoes;
  full:     a registry filled to its budget by any mix stays under 1 GiB of RSS, and the page
            and its script and CSV files each stay within the budget;
  stalled:  unfinished heads and bodies are held only up to the global bound of 256 MiB;
  parsed:   so are whole heads waiting for their bodies, of one long field or of the shortest
            fields, whose index takes many times the head's own bytes;
  idle:     a connection waiting for its next request after a redirect of a 1 MB head holds
            no more than an idle connection's buffers."""

import http.client
import multiprocessing
import os
import select
import selectors
import socket
import threading
import time

from harness import (HOST, PORT, Connection, Failure, Server, abort, connect, figures,
                     loopback_sources, post, raise_own_file_limit, require)

MIB = 1 << 20
BUDGET = 512 * MIB  # of the registry, and so of the DHCPv6 page
FRAMING = BUDGET // 1000  # chunk-size lines around a page of that size
RANGE_LIMIT = 1 << 24
LARGEST_RANGE = b"start=10.0.0.0&end=10.255.255.255"  # 16,777,216 addresses
FORM_LIMIT = 10 * MIB

LOAD_CLIENTS, LOAD_SECONDS, PULL_BYTES, LOAD_FILL = 8, 8.0, 32 * MIB, 8
PROBE_TIMEOUT, PROBE_PAUSE, P99_LIMIT_MS = 2.0, 0.01, 50.0
NON_READERS, PER_CONNECTION_LIMIT = 8, 1 * MIB
FULL_RSS_LIMIT_KIB = 1 << 20
FILL_SECONDS = 45.0
HEADS, HEAD_BYTES, BODIES = 300, 1 * MIB, 60
STALLED_LIMIT_KIB = 300 * 1024
# Parsed heads go through more hands on their way (the read, the copy out of the buffer, the
# index): what the workers hold of them before it is counted comes on top of the bound.
PARSED_LIMIT_KIB = 384 * 1024

REAL_HOSTNAME = "PC1015-" + "a" * 56  # 63 characters
REAL_DUID = "00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"


def registration(hostname="", duids=(), iaids=()):
    """A /register body, written by hand because json.dumps would take seconds for the big ones
    and escape the non-ASCII hostname."""
    names = ",".join(f'"{d}"' for d in duids)
    numbers = ",".join(map(str, iaids))
    return f'{{"hostname":"{hostname}","duids":[{names}],"iaids":[{numbers}]}}'.encode()


def get_closing(path):
    return f"GET {path} HTTP/1.1\r\nHost: stress\r\nConnection: close\r\n\r\n".encode()


GET_DHCP6 = get_closing("/dhcp6")
# The page and the files made from the same rows, each bounded by the registry's budget.
DHCP6_VIEWS = ("/dhcp6", "/dhcp6.ps1", "/dhcp6.csv")
HEAD_DHCP6 = b"HEAD /dhcp6 HTTP/1.1\r\nHost: stress\r\n\r\n"
GET_ROOT = b"GET / HTTP/1.1\r\nHost: stress\r\nConnection: close\r\n\r\n"
POST_LARGEST_RANGE = post("/range", LARGEST_RANGE, close=True)
# A real-sized client of 100,000 IAIDs (~590 KB) is over what one address may hold, so it is
# sent as REAL_PARTS parts.
REAL_PARTS = 20
REAL_PART = registration(REAL_HOSTNAME, [REAL_DUID], range(100000 // REAL_PARTS))
# A hostname that gives an address, so its rows are commands in the script and rows of the CSV
# (the long real one gives none). Half a real part: those lines weigh on its client's share
# too, which a whole part's would exceed.
ADDRESSED_PART = registration("PC1015", [REAL_DUID], range(100000 // REAL_PARTS // 2))


def response_size(request, cap, timeout=60.0):
    """Bytes of the whole response to a request that asks the server to close after it, read
    until the server closes or `cap` is passed; (bytes, whether it ended by itself)."""
    sock = connect(timeout)
    try:
        sock.sendall(request)
        buffer, total = bytearray(MIB), 0
        while total <= cap:
            n = sock.recv_into(buffer)
            if n == 0:
                return total, True
            total += n
        return total, False
    finally:
        abort(sock)


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def register_many(request, seconds, connections=4, most=None, source=None):
    """Sends the registration request pipelined over a few connections (from the address
    `source`, when given) until one is answered 503 or the time is up; (accepted, whether the
    registry said it was full)."""
    batch = max(1, min(1000, 4 * MIB // len(request)))
    stop, lock = threading.Event(), threading.Lock()
    tally = {"accepted": 0, "full": False, "faults": []}
    deadline = time.monotonic() + seconds

    def count_answers(sock, wanted):
        answers, data = [], b""
        while len(answers) < wanted:
            chunk = sock.recv(1 << 16)
            if not chunk and b"503" in answers:
                break  # full, and the server need not answer what was sent after
            require(chunk, "the server closed a registering connection")
            data += chunk
            at = 0
            while (i := data.find(b"HTTP/1.1 ", at)) >= 0 and i + 12 <= len(data):
                answers.append(data[i + 9:i + 12])
                at = i + 12
            data = data[at:] if at else data[-12:]
        return answers

    def run():
        try:
            register(connect(60, source))
        except (Failure, OSError) as e:
            with lock:
                tally["faults"].append(repr(e))
            stop.set()

    def register(sock):
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                with lock:
                    n = batch if most is None else min(batch, most - tally["accepted"])
                if n <= 0:
                    break
                sock.sendall(request * n)
                answers = count_answers(sock, n)
                with lock:
                    tally["accepted"] += answers.count(b"204")
                    if b"503" in answers:
                        tally["full"] = True
                        stop.set()
                    wrong = [a for a in answers if a not in (b"204", b"503")]
                    require(not wrong, f"registrations answered {wrong[:3]}")
        finally:
            sock.close()

    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    require(not tally["faults"], f"registering failed: {tally['faults'][:2]}")
    return tally["accepted"], tally["full"]


def register_spread(request, seconds, connections=4, most=None, sources=None):
    """register_many from one address of `sources` (fresh loopback addresses by default) after
    another, each until its client's share is full, so that one client's share does not end
    the fill; it stops when an address is refused before any of its registrations is taken
    (the registry is full), when `most` are taken or when the time is up; (accepted, whether
    the registry said it was full)."""
    deadline, accepted = time.monotonic() + seconds, 0
    for source in sources or loopback_sources():
        left = deadline - time.monotonic()
        if left <= 0 or (most is not None and accepted >= most):
            return accepted, False
        taken, full = register_many(request, left, connections,
                                    None if most is None else most - accepted, source)
        accepted += taken
        if not full or not taken:
            require(accepted or not full, "the first address was refused at once: one "
                                          "registration is over what one client may hold")
            return accepted, full


def fill_with_real_clients(most=8, sources=None):
    """Real-sized clients, each as REAL_PARTS parts, until the registry is full; `most` clients
    bound the page a server without page weights would build; (clients, whether full)."""
    taken, full = register_spread(post("/register", REAL_PART, "application/json"), 60, 1,
                                  most * REAL_PARTS, sources)
    return taken // REAL_PARTS, full


def fixed_page_bytes():
    size, ended = response_size(GET_DHCP6, MIB)
    require(ended, "the empty DHCPv6 page did not end")
    return size


def page_case(binary):
    with Server(binary) as server:
        fixed = fixed_page_bytes()
        body = registration("\u2039" * 100000, ["00-01"], [0] * 50000)
        c = Connection()
        c.send(post("/register", body, "application/json"))
        status = c.response("POST")[0]
        c.close()
        require(status in (204, 503), f"the hostile registration was answered {status}")
        size, ended = response_size(GET_DHCP6, BUDGET + fixed + FRAMING)
        figures("bounds-page", registration_bytes=len(body), status=status, page_bytes=size,
                page_ended=ended, fixed_bytes=fixed)
        server.check_alive()
        require(ended, f"/dhcp6 passed {size // MIB} MiB after one registration of "
                       f"{len(body) // 1000} KB, the budget being {BUDGET // MIB} MiB")


def load_client(number, stop):
    """Client `number` of the fairness case, until `stop`: pulls part of the largest DHCPv6 page
    or range, abandons it after its head, or asks for the DHCPv6 page's head alone."""
    kind = number % 5
    while not stop.is_set():
        try:
            sock = connect(5)
        except OSError:
            continue  # a server that cannot keep up is what the probe measures
        try:
            if kind in (0, 1):  # pull
                sock.sendall(GET_DHCP6 if kind == 0 else POST_LARGEST_RANGE)
                got = 0
                while got < PULL_BYTES and (chunk := sock.recv(1 << 20)):
                    got += len(chunk)
            elif kind in (2, 3):  # abandon
                sock.sendall(GET_DHCP6 if kind == 2 else POST_LARGEST_RANGE)
                read_head(sock)
            else:
                sock.sendall(HEAD_DHCP6)
                read_head(sock)
        except OSError:
            pass
        finally:
            abort(sock)


def load_process(stop, cpus):
    os.sched_setaffinity(0, cpus)
    threads = [threading.Thread(target=load_client, args=(n, stop)) for n in range(LOAD_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def probe_once():
    start, c = time.perf_counter(), None
    try:
        c = Connection(PROBE_TIMEOUT)
        c.send(GET_ROOT)
        ok = c.response()[0] == 200
    except (OSError, http.client.HTTPException):
        ok = False
    finally:
        if c:
            c.close()
    elapsed = (time.perf_counter() - start) * 1000
    return (elapsed if ok else max(elapsed, PROBE_TIMEOUT * 1000)), ok


def fairness_case(binary):
    mine = os.sched_getaffinity(0)
    allowed = sorted(mine)
    require(len(allowed) >= 2, "the fairness case needs two CPUs: one for the server, one for us")
    server_cpu, others = {allowed[0]}, set(allowed[1:])
    with Server(binary, env={"RANGE_LIMIT": str(RANGE_LIMIT)}, cpus=server_cpu) as server:
        registered, full = fill_with_real_clients(LOAD_FILL)
        require(full or registered == LOAD_FILL,
                f"only {registered} of {LOAD_FILL} real-sized clients taken")
        os.sched_setaffinity(0, others)
        stop = multiprocessing.get_context("fork").Event()
        load = multiprocessing.get_context("fork").Process(target=load_process,
                                                           args=(stop, others))
        try:
            for _ in range(20):
                probe_once()
            load.start()
            time.sleep(0.5)
            latencies, errors, end = [], 0, time.monotonic() + LOAD_SECONDS
            while time.monotonic() < end:
                elapsed, ok = probe_once()
                latencies.append(elapsed)
                errors += not ok
                time.sleep(PROBE_PAUSE)
        finally:
            stop.set()
            load.join(10)
            if load.is_alive():
                load.kill()
                load.join()
            os.sched_setaffinity(0, mine)
        latencies.sort()
        p50 = latencies[len(latencies) // 2]
        p99 = latencies[max(0, -(-len(latencies) * 99 // 100) - 1)]
        figures("bounds-fairness", server_cpus=len(server_cpu), registrations=registered,
                registry_full=full, clients=LOAD_CLIENTS, probes=len(latencies), errors=errors,
                p50_ms=f"{p50:.2f}", p99_ms=f"{p99:.2f}", max_ms=f"{latencies[-1]:.2f}")
        server.check_alive()
        require(p99 < P99_LIMIT_MS, f"GET / p99 {p99:.1f} ms on one CPU under load "
                                    f"(limit {P99_LIMIT_MS:.0f} ms, {errors} probes unanswered)")


QUOTES = b'"' * (FORM_LIMIT - len(b"ipv4="))
# The most pieces a form can hold, none of them echoed: only the body read may stay.
TINY_PIECES = b"a&" * (FORM_LIMIT // 2)
HUGE_START = b"start=" + b'"' * (FORM_LIMIT - len(b"start=&end=10.0.0.1")) + b"&end=10.0.0.1"
# (name, request, copies of the echoed input the request may hold, whether the registry is
# filled first). An echoed value is held as the body read and once decoded; /convert's error
# message names the text it refused, a third copy. The page itself adds only the writer's bound.
PAGES = (
    ("/", b"GET / HTTP/1.1\r\nHost: stress\r\n\r\n", 0, False),
    ("/convert echo", post("/convert", b"ipv4=" + QUOTES), 3, False),
    ("/convert pieces", post("/convert", TINY_PIECES), 1, False),
    ("/range echo", post("/range", HUGE_START), 2, False),
    ("/range largest", post("/range", LARGEST_RANGE), 0, False),
    ("/dhcp6 largest", b"GET /dhcp6 HTTP/1.1\r\nHost: stress\r\n\r\n", 0, True),
    ("/dhcp6.ps1 largest", b"GET /dhcp6.ps1 HTTP/1.1\r\nHost: stress\r\n\r\n", 0, True),
    ("/dhcp6.csv largest", b"GET /dhcp6.csv HTTP/1.1\r\nHost: stress\r\n\r\n", 0, True),
)


def non_reader(request, source):
    """A connection that sends the request and never reads the answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(30)
    sock.bind((source, 0))
    sock.connect((HOST, PORT))
    sock.sendall(request)
    return sock


def memory_case(binary):
    failures = []
    for name, request, copies, filled in PAGES:
        with Server(binary, env={"RANGE_LIMIT": str(RANGE_LIMIT)}) as server:
            if filled:
                # The rows with addresses first, so that the fill leaves room for them.
                sources = loopback_sources()
                register_spread(post("/register", ADDRESSED_PART, "application/json"), 60, 1,
                                REAL_PARTS, sources)
                fill_with_real_clients(sources=sources)
            # A first view allocates what every later one shares (buffers, the snapshot).
            warm = connect(30)
            warm.sendall(request)
            read_head(warm)
            abort(warm)
            server.settle()
            baseline = server.rss_kib()
            # Each from an address of its own: one address's requests share an eighth of the
            # bound on request bytes, which three echoed forms fill.
            held = [non_reader(request, f"127.0.0.{2 + n}") for n in range(NON_READERS)]
            try:
                server.settle()
                loaded = server.rss_kib()
            finally:
                for sock in held:
                    abort(sock)
            limit = PER_CONNECTION_LIMIT + copies * FORM_LIMIT
            per_connection = (loaded - baseline) * 1024 / NON_READERS
            figures("bounds-memory", page=name.replace(" ", "_"), connections=NON_READERS,
                    rss_baseline_kib=baseline, rss_kib=loaded,
                    per_connection_mib=f"{per_connection / MIB:.2f}",
                    limit_mib=f"{limit / MIB:.2f}")
            server.check_alive()
            if per_connection > limit:
                failures.append(f"{name}: {per_connection / MIB:.1f} MiB per non-reading "
                                f"connection (limit {limit / MIB:.1f} MiB)")
    require(not failures, "; ".join(failures))


MIXES = (
    ("empty", registration()),
    ("short-duids", registration(duids=["a"] * 250000, iaids=[1])),
    ("large-hostnames", registration("a" * (MIB - 100), iaids=[1])),
)


def full_case(binary):
    failures = []
    for name, body in MIXES:
        with Server(binary) as server:
            fixed = fixed_page_bytes()
            start = time.monotonic()
            registered, full = register_spread(post("/register", body, "application/json"),
                                               FILL_SECONDS, 4 if len(body) < 4096 else 2)
            filled_s = time.monotonic() - start
            sizes = {}
            for path in DHCP6_VIEWS:
                size, ended = response_size(get_closing(path), BUDGET + fixed + FRAMING)
                sizes[path] = size
                if not ended:
                    failures.append(f"{name}: {path} passed the budget at {size} bytes")
            rss, peak = server.rss_kib(), server.peak_rss_kib()
            figures("bounds-full", mix=name, registrations=registered, registry_full=full,
                    fill_s=f"{filled_s:.1f}", page_bytes=sizes["/dhcp6"],
                    script_bytes=sizes["/dhcp6.ps1"], csv_bytes=sizes["/dhcp6.csv"], rss_kib=rss,
                    hwm_kib=peak)
            server.check_alive()
            if not full:
                failures.append(f"{name}: {registered} registrations in {FILL_SECONDS:.0f} s "
                                "left the registry short of its budget")
            if peak >= FULL_RSS_LIMIT_KIB:
                failures.append(f"{name}: VmHWM {peak} KiB at a full registry")
    require(not failures, "; ".join(failures))


def push(pending, seconds):
    """Sends each socket's bytes without blocking on any one of them; a socket the server
    closes stops there. Returns the sockets the server let take all their bytes."""
    selector = selectors.DefaultSelector()
    for sock, data in pending.items():
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_WRITE, memoryview(data))
    done, deadline = [], time.monotonic() + seconds
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(0.5):
            try:
                sent = key.fileobj.send(key.data[:MIB])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                selector.unregister(key.fileobj)
                continue
            rest = key.data[sent:]
            if rest:
                selector.modify(key.fileobj, selectors.EVENT_WRITE, rest)
            else:
                selector.unregister(key.fileobj)
                done.append(key.fileobj)
    selector.close()
    return done


def answered(sock):
    """True when the server has answered (a 503 past the global bound) or closed the socket."""
    return bool(select.select([sock], [], [], 0)[0])


def held_case(binary, name, requests, limit, **counts):
    """Sends every request on a connection of its own, none of them whole, and checks what the
    server holds of them all against `limit` above its idle level."""
    have = raise_own_file_limit(len(requests) + 200)
    require(have >= len(requests) + 100, f"this process may open only {have} files")
    with Server(binary) as server:
        idle = server.rss_kib()
        socks = []
        try:
            for data in requests:
                socks.append((connect(30), data))
            taken = push(dict(socks), 60)
            server.settle()
            rss, peak = server.rss_kib(), server.peak_rss_kib()
            refused = sum(answered(sock) for sock, _ in socks)
        finally:
            for sock, _ in socks:
                sock.close()
        figures(name, **counts, sent_whole=len(taken), answered_or_closed=refused,
                rss_idle_kib=idle, rss_kib=rss, hwm_kib=peak)
        server.check_alive()
        require(peak - idle < limit, f"VmHWM {peak} KiB holding them, idle level {idle} KiB")


def stalled_case(binary):
    head = b"GET / HTTP/1.1\r\nHost: stress\r\nX-Pad: "
    head += b"a" * (HEAD_BYTES - len(head))
    body = post("/convert", b"ipv4=" + b"1" * (FORM_LIMIT - 6), length=FORM_LIMIT)
    held_case(binary, "bounds-stalled", [head] * HEADS + [body] * BODIES, STALLED_LIMIT_KIB,
              heads=HEADS, bodies=BODIES)


def parsed_case(binary):
    start = post("/convert", b"", length=FORM_LIMIT)[:-2]  # the head without its empty line
    pad = HEAD_BYTES - len(start) - 2
    long_field = start + b"X-Pad: " + b"a" * (pad - 9) + b"\r\n\r\n"
    shortest_fields = start + b"a:\r\n" * (pad // 4) + b"\r\n"
    held_case(binary, "bounds-parsed",
              [long_field] * (HEADS // 2) + [shortest_fields] * (HEADS // 2), PARSED_LIMIT_KIB,
              heads=HEADS)


IDLE_CONNECTIONS, IDLE_PER_CONNECTION_KIB = 100, 512


def idle_case(binary):
    raise_own_file_limit(IDLE_CONNECTIONS + 100)
    # A redirect's Location stays within 8 KiB, so the rest of the 1 MB head is a field.
    start = b"GET //" + b"a" * 4000 + b" HTTP/1.1\r\nHost: stress\r\nX-Pad: "
    request = start + b"a" * (HEAD_BYTES - 100 - len(start)) + b"\r\n\r\n"
    with Server(binary) as server:
        idle = server.rss_kib()
        socks = [connect(30) for _ in range(IDLE_CONNECTIONS)]
        try:
            for sock in socks:
                sock.sendall(request)
                head = read_head(sock)
                require(head.startswith(b"HTTP/1.1 301 "), f"answered {head[:40]!r}")
                length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                rest = len(head) - head.index(b"\r\n\r\n") - 4
                while rest < length:
                    rest += len(sock.recv(MIB))
            server.settle()
            rss = server.rss_kib()
        finally:
            for sock in socks:
                sock.close()
        per_connection = (rss - idle) / IDLE_CONNECTIONS
        figures("bounds-idle", connections=IDLE_CONNECTIONS, rss_idle_kib=idle, rss_kib=rss,
                per_connection_kib=f"{per_connection:.0f}")
        server.check_alive()
        require(per_connection < IDLE_PER_CONNECTION_KIB,
                f"{per_connection:.0f} KiB per connection waiting after a long redirect")


SCENARIOS = {
    "bounds-page": page_case,
    "bounds-fairness": fairness_case,
    "bounds-memory": memory_case,
    "bounds-full": full_case,
    "bounds-stalled": stalled_case,
    "bounds-parsed": parsed_case,
    "bounds-idle": idle_case,
}
