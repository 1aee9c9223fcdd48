"""Clients that vanish in the middle of a request or of a response, a one-million-row range
among them: the server stops working for them, memory returns to its idle level, and it
keeps serving. A slow reader of the same range shows the response streams with bounded memory."""

import random
import socket
import threading
import time

from harness import Connection, Server, abort, figures, get, post, require

ROUNDS, PARALLEL = 12, 8
RSS_IDLE_MARGIN_KIB = 16 * 1024
RSS_STREAM_MARGIN_KIB = 32 * 1024
MILLION = b"start=10.0.0.0&end=10.15.66.63"  # 1,000,000 addresses


# Requests cut off before the server has all of them.
CUT_REQUESTS = (
    b"GET /ran",
    b"GET / HTTP/1.1\r\nHost: stress\r\nAccept: text/h",
    post("/convert", b"ipv4=172.16", length=5000),
    post("/register", b'{"hostname": "PC1', "application/json", length=100000),
    b"POST /range HTTP/1.1\r\nHost: stress\r\nTransfer-Encoding: chunked\r\n"
    b"Content-Type: application/x-www-form-urlencoded\r\n\r\n10\r\nstart=10.0",
)


def cut_request(rng, request):
    c = Connection()
    c.send(request[:rng.randrange(1, len(request) + 1)])
    abort(c.sock) if rng.random() < 0.5 else c.close()


def cut_response(rng):
    """Reads part of the million-row page, then leaves."""
    c = Connection()
    c.send(post("/range", MILLION))
    wanted, got = rng.randrange(0, 4 << 20), 0
    while got < wanted:
        chunk = c.sock.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    abort(c.sock) if rng.random() < 0.5 else c.close()
    return got


def slow_reader(server):
    """Reads the million-row page slowly for 3 s; the server's RSS must stay bounded meanwhile."""
    c = Connection()
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.send(post("/range", MILLION))
    peak, got, end = 0, 0, time.monotonic() + 3
    while time.monotonic() < end:
        got += len(c.sock.recv(16384))
        peak = max(peak, server.rss_kib())
        time.sleep(0.01)
    abort(c.sock)
    return peak, got


def round_of_cuts(seed):
    rng = random.Random(seed)
    received = 0
    for request in CUT_REQUESTS:
        cut_request(rng, request)
    received += cut_response(rng)
    return received


def scenario(binary):
    with Server(binary, env={"RANGE_LIMIT": "2000000"}) as server:
        # Warm up every path once, so the idle level includes the buffers they keep.
        for seed in range(PARALLEL):
            round_of_cuts(seed)
        require(get("/")[0] == 200, "GET / failed after warm-up")
        server.settle()
        rss_idle = server.rss_kib()

        requests, received, cpu_start = 0, [0], server.cpu_seconds()
        lock = threading.Lock()

        def worker(seed):
            got = round_of_cuts(seed)
            with lock:
                received[0] += got

        for r in range(ROUNDS):
            threads = [threading.Thread(target=worker, args=(r * PARALLEL + n,))
                       for n in range(PARALLEL)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            requests += PARALLEL * (len(CUT_REQUESTS) + 1)
        busy_after = server.settle()
        cpu = server.cpu_seconds() - cpu_start
        rss_after = server.rss_kib()

        peak, streamed = slow_reader(server)
        server.settle()
        rss_end = server.rss_kib()
        status = get("/")[0]
        figures("disconnect", requests=requests, errors=int(status != 200),
                bytes_before_leaving=received[0], cpu_s=f"{cpu:.2f}",
                settled_after_s=f"{busy_after:.2f}", rss_idle_kib=rss_idle,
                rss_after_kib=rss_after, slow_reader_bytes=streamed, rss_peak_streaming_kib=peak,
                rss_end_kib=rss_end)
        require(status == 200, f"GET / answered {status} after the disconnects")
        require(rss_after - rss_idle < RSS_IDLE_MARGIN_KIB,
                f"RSS {rss_after} KiB after the disconnects, idle level {rss_idle} KiB")
        require(peak - rss_idle < RSS_STREAM_MARGIN_KIB,
                f"RSS reached {peak} KiB streaming to a slow reader, idle level {rss_idle} KiB")
        require(rss_end - rss_idle < RSS_IDLE_MARGIN_KIB, f"RSS {rss_end} KiB after the slow reader")
        server.check_alive()
