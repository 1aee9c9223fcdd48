"""Many connections from a few addresses, each address a peer of its own on loopback
(127.0.0.2, 127.0.0.3, …), against the shares and caps that keep every other client served:

  peer-share:   149 slow readers of /dhcp6 from one address, each with a 1 MiB head of the
                shortest fields, leave another address's registrations answered 204;
  peer-caps:    2,500 idle connections from one address, then from eight more, against a
                server allowed 2,000 descriptors: GET / from another address is served while
                one address is at its cap, refused at once (not left waiting) while all are
                in use, and served again once they close; the descriptors stay within the cap;
  peer-storm:   after 16,000 connections from 16 addresses closed, the process is back within
                64 MiB of its idle RSS;
  peer-streams: 2,000 views that never read of a DHCPv6 page of over 64 MiB take less than
                512 MiB of RSS and kernel TCP memory together, and RSS is back
                within 64 MiB once they close."""

import select
import socket
import time

from bounds import REAL_PART, REAL_PARTS, read_head, register_spread, registration
from harness import (HOST, PORT, Connection, Server, abort, connect, figures, post,
                     raise_own_file_limit, require, tcp_memory_kib)

MIB = 1 << 20
IP_FREEBIND = 15  # binds an address the host does not hold, as in a network routed to lo
REGISTERING = "127.0.0.9"
PROBE = "127.0.0.3"


def peer(n):
    return f"127.0.0.{n}"


def registering_answer(body):
    c = Connection(10, REGISTERING)
    try:
        c.send(post("/register", body, "application/json", close=True))
        return c.response("POST")[0]
    finally:
        c.close()


def slow_reader(source, window=4096):
    """A connection from `source` that reads its answer only as slowly as a socket buffer of
    `window` bytes lets the kernel take it (0: the kernel's default); `source` may be any
    address of an IPv6 network routed to loopback."""
    v6 = ":" in source
    sock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    if window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    sock.settimeout(30)
    sock.bind((source, 0))
    sock.connect(("::1" if v6 else HOST, PORT))
    return sock


def readable(sock, wait=0.0):
    """Whether the server sent something or closed; poll, as there may be over 1,024 sockets."""
    poll = select.poll()
    poll.register(sock, select.POLLIN)
    return bool(poll.poll(wait * 1000))


def answered_503(sock):
    if not readable(sock):
        return False
    try:
        return sock.recv(12, socket.MSG_PEEK).endswith(b"503")
    except OSError:
        return False


SHARE_READERS, SHARE_TRIES, SHARE_SECONDS = 149, 5, 10.0
PAGE_CLIENTS = 20000
SHARE_START = b"GET /dhcp6 HTTP/1.1\r\nHost: stress\r\n"


def padded_head(size):
    """A GET /dhcp6 head of about `size` bytes in one field."""
    pad = max(0, size - len(SHARE_START) - 9)
    return SHARE_START + b"X: " + b"a" * pad + b"\r\n\r\n"


# 1 MiB of the shortest fields (counted with their index, about 13.5 MiB each), then ever
# smaller pads, as an attacker fills what is left of whatever bound holds them.
SHARE_HEADS = ([SHARE_START + b"a:\r\n" * ((MIB - len(SHARE_START)) // 4) + b"\r\n"] +
               [padded_head(size) for size in (MIB, 128 << 10, 16 << 10, 2048, 256, 0)])


def hold_slow_readers(sources, most):
    """Slow readers of /dhcp6, from each of `sources` in turn, each with the largest head of
    SHARE_HEADS still let in, until `most` are held or the smallest head is refused; (held
    sockets, heads refused)."""
    held, refused = [], 0
    for head in SHARE_HEADS:
        while len(held) < most:
            sock = slow_reader(sources[(len(held) + refused) % len(sources)])
            try:
                sock.sendall(head)
                ok = readable(sock, 10) and sock.recv(12, socket.MSG_PEEK).endswith(b"200")
            except OSError:
                ok = False
            if not ok:
                refused += 1
                abort(sock)
                break
            held.append(sock)
    return held, refused


def share_case(binary):
    have = raise_own_file_limit(SHARE_READERS + 100)
    require(have > SHARE_READERS + 50, f"this process may open only {have} files")
    with Server(binary) as server:
        one = registration("PC1015", ["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"], [1, 2])
        registered, _ = register_spread(post("/register", one, "application/json"), 60, 4,
                                        PAGE_CLIENTS)
        readers, _ = hold_slow_readers([peer(2)], SHARE_READERS)
        try:
            answers = []
            for _ in range(SHARE_TRIES):
                answers.append(registering_answer(one))
                time.sleep(SHARE_SECONDS / SHARE_TRIES)
        finally:
            for sock in readers:
                abort(sock)
        figures("peer-share", registered=registered, slow_readers=len(readers),
                registering_answers=",".join(map(str, answers)))
        server.check_alive()
        require(answers == [204] * SHARE_TRIES,
                f"registrations from another address answered {answers}")


CAPS_FILES, CAPS_IDLE, CAPS_OTHERS, CAPS_EACH = 2000, 2500, 8, 250
REQUEST_ROOT = b"GET / HTTP/1.1\r\nHost: stress\r\n\r\n"


def probe(source):
    """(status or None, milliseconds): GET / on a new connection; None when the server
    closed it unanswered."""
    start = time.perf_counter()
    c = None
    try:
        c = Connection(5, source)
        c.send(REQUEST_ROOT)
        status = c.response()[0]
    except (OSError, Exception):  # closed unanswered: http.client's RemoteDisconnected
        status = None
    finally:
        if c:
            c.close()
    return status, (time.perf_counter() - start) * 1000


def kept(socks):
    """The connections the server has not closed."""
    return sum(not readable(s) for s in socks)


def idle_connections(source, count):
    socks = []
    for _ in range(count):
        try:
            socks.append(connect(5, source))
        except OSError:
            break
    return socks


def caps_case(binary):
    have = raise_own_file_limit(CAPS_IDLE + CAPS_OTHERS * CAPS_EACH + 200)
    require(have >= CAPS_IDLE + CAPS_OTHERS * CAPS_EACH + 100,
            f"this process may open only {have} files")
    with Server(binary, nofile=(CAPS_FILES, CAPS_FILES)) as server:
        socks = []
        try:
            socks += idle_connections(peer(2), CAPS_IDLE)
            time.sleep(1)
            one_kept = kept(socks)
            one_probes = [probe(PROBE) for _ in range(20)]
            for n in range(CAPS_OTHERS):
                socks += idle_connections(peer(4 + n), CAPS_EACH)
            time.sleep(1)
            all_kept, descriptors = kept(socks), server.open_descriptors()
            full_probe = probe(PROBE)
            cpu_start = server.cpu_seconds()
            time.sleep(2)
            cpu_share = (server.cpu_seconds() - cpu_start) / 2
        finally:
            for sock in socks:
                sock.close()
        time.sleep(1)
        after = probe(PROBE)
        worst = max(ms for _, ms in one_probes)
        figures("peer-caps", files=CAPS_FILES, idle_from_one=CAPS_IDLE, kept_from_one=one_kept,
                probe_statuses=",".join(sorted({str(s) for s, _ in one_probes})),
                probe_max_ms=f"{worst:.1f}", opened=len(socks), kept_in_all=all_kept,
                server_descriptors=descriptors, probe_at_full=full_probe[0],
                probe_at_full_ms=f"{full_probe[1]:.1f}", cpu_share_full=f"{cpu_share:.3f}",
                probe_after=after[0], probe_after_ms=f"{after[1]:.1f}")
        server.check_alive()
        require(all(s == 200 for s, _ in one_probes) and worst < 1000,
                f"GET / from another address with one at its cap: {one_probes}")
        require(one_kept < CAPS_IDLE // 4, f"one address kept {one_kept} connections")
        # The reserve of 64 also holds the service's own descriptors (standard streams, the
        # listening socket, the stop signals' thread), which leaves more than half of it free
        # to accept and close with, however few workers there are.
        require(descriptors <= CAPS_FILES - 32, f"{descriptors} descriptors of {CAPS_FILES}")
        require(full_probe[1] < 1000, f"a new client at the cap waited {full_probe[1]:.0f} ms")
        require(cpu_share < 0.2, f"the server used {cpu_share:.0%} of a core at the cap")
        require(after[0] == 200, f"GET / after they closed: {after}")


STORM_PEERS, STORM_EACH, STORM_LIMIT_KIB = 16, 1000, 64 * 1024


def storm_case(binary):
    have = raise_own_file_limit(STORM_PEERS * STORM_EACH + 200)
    each = min(STORM_EACH, (have - 200) // STORM_PEERS)
    with Server(binary) as server:
        time.sleep(0.5)
        idle = server.rss_kib()
        socks = []
        try:
            for n in range(STORM_PEERS):
                for _ in range(each):
                    sock = connect(10, peer(2 + n))
                    sock.sendall(REQUEST_ROOT)
                    socks.append(sock)
            answered = sum(read_head(sock).startswith(b"HTTP/1.1 200") for sock in socks)
            loaded = server.rss_kib()
        finally:
            for sock in socks:
                sock.close()
        server.settle()
        time.sleep(1)
        after = server.rss_kib()
        figures("peer-storm", connections=len(socks), answered=answered, rss_idle_kib=idle,
                rss_open_kib=loaded, rss_after_kib=after, hwm_kib=server.peak_rss_kib())
        server.check_alive()
        require(answered == len(socks), f"only {answered} of {len(socks)} answered")
        require(after - idle < STORM_LIMIT_KIB,
                f"RSS {after} KiB after the storm, {idle} KiB idle")


VIEWS, VIEW_PEERS, GROWTH_LIMIT_KIB, RETURN_LIMIT_KIB = 2000, 4, 512 * 1024, 64 * 1024
GET_DHCP6 = b"GET /dhcp6 HTTP/1.1\r\nHost: stress\r\n\r\n"


def streams_case(binary):
    raise_own_file_limit(VIEWS + 200)
    with Server(binary) as server:
        # The rows of four real-sized clients of 100,000 IAIDs.
        parts = 4 * REAL_PARTS
        registered, _ = register_spread(post("/register", REAL_PART, "application/json"), 60, 1,
                                        parts)
        require(registered == parts, f"only {registered} of the {parts} large parts taken")
        warm = connect(30)
        warm.sendall(GET_DHCP6)
        read_head(warm)
        abort(warm)
        server.settle()
        rss, tcp = server.rss_kib(), tcp_memory_kib()
        socks = []
        try:
            for n in range(VIEWS):
                sock = slow_reader(peer(2 + n % VIEW_PEERS))
                sock.sendall(GET_DHCP6)
                socks.append(sock)
            server.settle()
            rss_held, tcp_held = server.rss_kib(), tcp_memory_kib()
            refused = sum(answered_503(s) for s in socks)
        finally:
            for sock in socks:
                abort(sock)
        server.settle()
        time.sleep(1)
        rss_after = server.rss_kib()
        growth = (rss_held - rss) + (tcp_held - tcp)
        figures("peer-streams", views=VIEWS, refused_503=refused, rss_kib=rss,
                rss_held_kib=rss_held, tcp_kib=tcp, tcp_held_kib=tcp_held,
                growth_mib=f"{growth / 1024:.0f}", rss_after_kib=rss_after)
        server.check_alive()
        require(growth < GROWTH_LIMIT_KIB, f"RSS and TCP memory grew by {growth // 1024} MiB")
        require(rss_after - rss < RETURN_LIMIT_KIB,
                f"RSS {rss_after} KiB after the views closed, {rss} KiB before")


SCENARIOS = {
    "peer-share": share_case,
    "peer-caps": caps_case,
    "peer-storm": storm_case,
    "peer-streams": streams_case,
}
