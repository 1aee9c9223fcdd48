"""The client as shares and caps count it: an IPv4 address, or an IPv6 /64 whatever address of
it a host picks (run in a network namespace of one's own: the IPv6 scenarios route the /64s
fd00:1::/64 and fd00:2::/64 to loopback):

  client-net:      slow readers of /dhcp6 with 1 MiB heads of the shortest fields, from 64
                   addresses of one /64, are refused past one share, the server holds less than
                   128 MiB more, and a client of another /64 still registers;
  client-nets:     the same from 64 IPv4 addresses keeps RSS under the bound plus 64 MiB, and
                   every registration of a further client is answered 204;
  client-idle-cap: 8 addresses x 2,048 kept-alive connections fill the cap, and a further client
                   registers and loads GET / within 1 s;
  client-streams:  400 views of a large /dhcp6.ps1 that never read, from one client, leave
                   another client's /dhcp6.ps1 served whole;
  client-kept:     100 views of the kept /dhcp6 page that never read raise the kernel's TCP
                   memory by less than 100 MiB."""

import re
import socket
import subprocess
import time

from bounds import ADDRESSED_PART, REAL_PARTS, read_head, register_spread, registration
from harness import (Connection, Server, abort, connect, figures, post,
                     raise_own_file_limit, require, tcp_memory_kib)
from peers import PAGE_CLIENTS, hold_slow_readers, readable, slow_reader

ONE = registration("PC1015", ["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"], [1, 2])
NET, OTHER_NET = "fd00:1::", "fd00:2::"


def route_nets():
    for net in (NET, OTHER_NET):
        subprocess.run(["ip", "-6", "route", "replace", "local", f"{net}/64", "dev", "lo"],
                       check=True, capture_output=True)


def registers(source):
    sock = slow_reader(source, 0)
    try:
        sock.sendall(post("/register", ONE, "application/json", close=True))
        return int(read_head(sock).split()[1])
    except (OSError, IndexError, ValueError):
        return None
    finally:
        sock.close()


def readers_case(binary, name, sources, registering, growth_limit_kib, most=600):
    raise_own_file_limit(most + 200)
    with Server(binary) as server:
        register_spread(post("/register", ONE, "application/json"), 60, 4, PAGE_CLIENTS)
        server.settle()
        rss = server.rss_kib()
        held, refused = hold_slow_readers(sources, most)
        try:
            server.settle()
            grown = server.rss_kib() - rss
            answers = [registers(registering) for _ in range(5)]
        finally:
            for sock in held:
                abort(sock)
        figures(name, sources=len(sources), readers_held=len(held), refused=refused,
                rss_growth_mib=f"{grown / 1024:.0f}", registering=",".join(map(str, answers)))
        server.check_alive()
        require(grown < growth_limit_kib, f"RSS grew by {grown // 1024} MiB")
        require(answers == [204] * 5, f"the further client's registrations: {answers}")


def net_case(binary):
    route_nets()
    readers_case(binary, "client-net", [f"{NET}{n:x}:{n:x}" for n in range(1, 65)], OTHER_NET + "1",
                 128 * 1024)


def nets_case(binary):
    readers_case(binary, "client-nets", [f"127.0.1.{n}" for n in range(1, 65)], "127.0.2.1",
                 (256 + 64) * 1024)


IDLE_PEERS, IDLE_EACH = 8, 2048
GET_ROOT = b"GET / HTTP/1.1\r\nHost: stress\r\n\r\n"


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, (time.perf_counter() - start) * 1000


def get_root(source):
    c = Connection(5, source)
    try:
        c.send(GET_ROOT)
        return c.response()[0]
    except Exception:  # closed unanswered
        return None
    finally:
        c.close()


def idle_cap_case(binary):
    have = raise_own_file_limit(IDLE_PEERS * IDLE_EACH + 300)
    require(have >= IDLE_PEERS * IDLE_EACH + 200, f"this process may open only {have} files")
    with Server(binary) as server:
        socks = []
        try:
            for n in range(IDLE_PEERS):
                for _ in range(IDLE_EACH):
                    try:
                        sock = connect(10, f"127.0.3.{n + 1}")
                        sock.sendall(GET_ROOT)
                        read_head(sock)
                        socks.append(sock)
                    except OSError:
                        break
            kept_before = sum(not readable(s) for s in socks)
            registered, register_ms = timed(lambda: registers("127.0.4.1"))
            loaded, get_ms = timed(lambda: get_root("127.0.4.2"))
            time.sleep(7)  # longer than the idle time of a crowded server
            kept_after = sum(not readable(s) for s in socks)
        finally:
            for sock in socks:
                sock.close()
        figures("client-idle-cap", opened=len(socks), kept_before=kept_before,
                register=registered, register_ms=f"{register_ms:.0f}", get_root=loaded,
                get_root_ms=f"{get_ms:.0f}", kept_after_7s=kept_after)
        server.check_alive()
        require(registered == 204 and register_ms < 1000, f"registered {registered}")
        require(loaded == 200 and get_ms < 1000, f"GET / answered {loaded}")


STREAM_VIEWS = 400
GET_SCRIPT = b"GET /dhcp6.ps1 HTTP/1.1\r\nHost: stress\r\nConnection: close\r\n\r\n"


def script_bytes(source):
    """(status, bytes, whether it ended) of the whole /dhcp6.ps1, read as fast as it comes."""
    sock = slow_reader(source, 0)
    try:
        sock.sendall(GET_SCRIPT)
        data = bytearray()
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
        whole = len(body) == int(length[1]) if length else data.endswith(b"0\r\n\r\n")
        return int(data.split(maxsplit=2)[1]), len(data), whole
    except (OSError, IndexError, ValueError):
        return None, 0, False
    finally:
        sock.close()


def streams_case(binary):
    raise_own_file_limit(STREAM_VIEWS + 200)
    with Server(binary) as server:
        parts = 4 * REAL_PARTS
        registered, _ = register_spread(post("/register", ADDRESSED_PART, "application/json"),
                                        60, 1, parts)
        require(registered == parts, f"only {registered} of the {parts} large parts taken")
        socks = []
        try:
            for _ in range(STREAM_VIEWS):
                sock = slow_reader("127.0.5.1")
                sock.sendall(GET_SCRIPT)
                socks.append(sock)
            server.settle()
            refused = sum(readable(s) and s.recv(12, socket.MSG_PEEK).endswith(b"503")
                          for s in socks)
            admin = script_bytes("127.0.5.2")
        finally:
            for sock in socks:
                abort(sock)
        figures("client-streams", views=STREAM_VIEWS, refused_503=refused,
                admin_status=admin[0], admin_bytes=admin[1], admin_whole=admin[2])
        server.check_alive()
        require(admin[0] == 200 and admin[2], f"the administrator's /dhcp6.ps1: {admin}")


KEPT_VIEWS, KEPT_LIMIT_KIB = 100, 100 * 1024
GET_PAGE = b"GET /dhcp6 HTTP/1.1\r\nHost: stress\r\n\r\n"


def kept_case(binary):
    raise_own_file_limit(KEPT_VIEWS + 200)
    with Server(binary) as server:
        register_spread(post("/register", ONE, "application/json"), 60, 4, PAGE_CLIENTS)
        warm = connect(30)
        warm.sendall(GET_PAGE)
        read_head(warm)
        abort(warm)
        server.settle()
        tcp = tcp_memory_kib()
        socks = []
        try:
            for n in range(KEPT_VIEWS):
                sock = slow_reader(f"127.0.6.{1 + n % 8}", 0)
                sock.sendall(GET_PAGE)
                socks.append(sock)
            server.settle()
            time.sleep(1)
            grown = tcp_memory_kib() - tcp
        finally:
            for sock in socks:
                abort(sock)
        figures("client-kept", views=KEPT_VIEWS, tcp_growth_mib=f"{grown / 1024:.0f}")
        server.check_alive()
        require(grown < KEPT_LIMIT_KIB, f"the kernel's TCP memory grew by {grown // 1024} MiB")


SCENARIOS = {
    "client-net": net_case,
    "client-nets": nets_case,
    "client-idle-cap": idle_cap_case,
    "client-streams": streams_case,
    "client-kept": kept_case,
}
