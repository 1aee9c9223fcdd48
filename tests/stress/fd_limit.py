"""The file-descriptor limit reached: 1,000 connection attempts against a server allowed 256
files. It raises its soft limit to the hard one at start, keeps running without spinning the
CPU while it cannot accept, and serves again once the connections close."""

import errno
import select
import socket
import time

from harness import HOST, PORT, Server, figures, get, raise_own_file_limit, require

SOFT, HARD, ATTEMPTS = 128, 256, 1000
CPU_SHARE_LIMIT = 0.2  # of one core, while the backlog is full of connections it cannot take
REQUEST = b"GET / HTTP/1.1\r\nHost: stress\r\n\r\n"


def open_attempts():
    socks, refused = [], 0
    for _ in range(ATTEMPTS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        code = s.connect_ex((HOST, PORT))
        if code in (0, errno.EINPROGRESS):
            socks.append(s)
        else:
            refused += 1
            s.close()
    return socks, refused


def send_requests(socks):
    poll = select.poll()
    for s in socks:
        poll.register(s, select.POLLOUT)
    connected, deadline = 0, time.monotonic() + 5
    pending = {s.fileno(): s for s in socks}
    while pending and time.monotonic() < deadline:
        for fd, _ in poll.poll(100):
            s = pending.pop(fd)
            poll.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                s.send(REQUEST)
                connected += 1
    return connected


def count_answered(socks):
    answered = 0
    for s in socks:
        try:
            answered += s.recv(65536).startswith(b"HTTP/1.1 200")
        except OSError:
            pass
    return answered


def scenario(binary):
    raise_own_file_limit(ATTEMPTS + 100)
    with Server(binary, nofile=(SOFT, HARD)) as server:
        limits = server.open_files_limit()
        rss_before = server.rss_kib()
        socks, refused = open_attempts()
        try:
            connected = send_requests(socks)
            time.sleep(2)
            cpu_start = server.cpu_seconds()
            time.sleep(3)
            cpu_share = (server.cpu_seconds() - cpu_start) / 3
            answered = count_answered(socks)
            server.check_alive()
            rss_full = server.rss_kib()
        finally:
            for s in socks:
                s.close()

        start, status = time.monotonic(), None
        while time.monotonic() - start < 15:
            try:
                status = get("/", timeout=5)[0]
                break
            except OSError:
                time.sleep(0.1)
        recovery = time.monotonic() - start
        server.settle()
        figures("fd-limit", limit=f"{limits[0]}/{limits[1]}", attempts=ATTEMPTS,
                connected=connected, refused=refused, answered=answered,
                cpu_share=f"{cpu_share:.3f}", recovered_after_s=f"{recovery:.2f}",
                status_after=status, rss_before_kib=rss_before, rss_full_kib=rss_full,
                rss_after_kib=server.rss_kib())
        require(limits == (HARD, HARD), f"soft/hard open-files limit {limits}, soft not raised")
        require(answered > 0, "no request answered while the limit was reached")
        require(cpu_share < CPU_SHARE_LIMIT, f"server used {cpu_share:.0%} of a core while full")
        require(status == 200, f"after the connections closed the server answered {status}")
        server.check_alive()
