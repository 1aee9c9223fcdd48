"""5,000 connections that never finish their headers, from four addresses (each within what one
address may hold), must not hold up anyone else: every fresh-connection request from another
address is still answered. Its latency percentiles are printed as figures
(the aim is a p99 under 100 ms); they are not asserted, since a shared machine makes timing
flaky and speed is the benchmarks' business."""

import time

from harness import Connection, Server, figures, raise_own_file_limit, require

HELD, PROBES, HOLDERS = 5000, 400, 4
PARTIAL = b"GET / HTTP/1.1\r\nHost: stress\r\nX-Slow: never finished"


def scenario(binary):
    have = raise_own_file_limit(HELD + 200)
    require(have >= HELD + 100, f"this process may open only {have} files, {HELD + 100} needed")
    with Server(binary) as server:
        rss_before = server.rss_kib()
        held = []
        try:
            for n in range(HELD):
                c = Connection(source=f"127.0.0.{2 + n % HOLDERS}")
                c.send(PARTIAL)
                held.append(c)
            server.settle()
            rss_held = server.rss_kib()

            latencies, errors = [], 0
            for _ in range(PROBES):
                start = time.perf_counter()
                try:
                    c = Connection(source="127.0.0.9")
                    c.send(b"GET / HTTP/1.1\r\nHost: stress\r\nConnection: close\r\n\r\n")
                    status = c.response()[0]
                    c.close()
                    errors += status != 200
                except OSError:
                    errors += 1
                latencies.append((time.perf_counter() - start) * 1000)
            latencies.sort()
            p50, p99 = latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99) - 1]
            still_open = sum(not c.closed_by_server(wait=0) for c in held)
        finally:
            for c in held:
                c.close()
        server.settle()
        rss_after = server.rss_kib()
        figures("slow-headers", held=HELD, still_open=still_open, requests=PROBES, errors=errors,
                p50_ms=f"{p50:.2f}", p99_ms=f"{p99:.2f}", max_ms=f"{latencies[-1]:.2f}",
                rss_before_kib=rss_before, rss_held_kib=rss_held, rss_after_kib=rss_after)
        require(errors == 0, f"{errors} of {PROBES} requests failed")
        server.check_alive()
