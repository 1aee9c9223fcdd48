"""The release binary as the stress scenarios see it: started on :8080 with a chosen
environment and file limit, watched through /proc, and spoken to over loopback sockets."""

import http.client
import itertools
import os
import resource
import select
import signal
import socket
import subprocess
import tempfile
import time

HOST, PORT = "127.0.0.1", 8080
PAGE_SIZE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
TICKS = os.sysconf("SC_CLK_TCK")


class Failure(Exception):
    pass


def require(ok, message):
    if not ok:
        raise Failure(message)


def server_environment(settings=None):
    """Exactly the settings a scenario gives, and nothing of the caller's environment: an
    exported REGISTRY_DB would have the scenario's clients written into that file, and a
    LISTEN_FDS or NOTIFY_SOCKET would change how the server starts. PATH is kept, and a
    sanitizer's options, which say where its reports go and configure nothing of the server."""
    env = {"PATH": os.environ.get("PATH", os.defpath)}
    env.update((k, v) for k, v in os.environ.items() if k.endswith("SAN_OPTIONS"))
    env.update(settings or {})
    return env


class Server:
    """The binary for one scenario; a server that dies before it is stopped fails the scenario."""

    def __init__(self, binary, env=None, nofile=None, cpus=None):
        self.binary, self.nofile, self.cpus = binary, nofile, cpus
        self.env = server_environment(env)
        self.log = tempfile.TemporaryFile()

    def __enter__(self):
        limit, cpus = self.nofile, self.cpus

        def confine():
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            if cpus:
                os.sched_setaffinity(0, cpus)  # as taskset does, before its workers start

        self.proc = subprocess.Popen(
            [self.binary], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log, preexec_fn=confine if limit or cpus else None)
        deadline = time.monotonic() + 15
        while True:
            self.check_alive()
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                return self
            except OSError:
                require(time.monotonic() < deadline, "the server did not listen within 15 s")
                time.sleep(0.05)

    def __exit__(self, kind, value, trace):
        died = self.proc.poll()
        if died is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if died is not None and kind is None:
            raise Failure(f"the server exited with status {died}: {self.stderr_tail()}")
        return False

    def check_alive(self):
        code = self.proc.poll()
        require(code is None, f"the server exited with status {code}: {self.stderr_tail()}")

    def stderr_tail(self, size=2000):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-size:]

    def _stat(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        return int(self._stat()[21]) * PAGE_SIZE_KIB

    def peak_rss_kib(self):
        """VmHWM: the most resident memory the process has had."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise Failure("no VmHWM line in /proc/PID/status")

    def cpu_seconds(self):
        fields = self._stat()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def open_files_limit(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise Failure("no open-files line in /proc/PID/limits")

    def settle(self, quiet=0.05, within=30.0):
        """Waits until the server uses less than `quiet` CPU seconds per half second; returns the
        seconds waited, so a server still busy for requests whose clients left shows."""
        start = time.monotonic()
        while True:
            before = self.cpu_seconds()
            time.sleep(0.5)
            if self.cpu_seconds() - before < quiet:
                return time.monotonic() - start
            require(time.monotonic() - start < within, f"the server kept busy for {within:.0f} s")


def raise_own_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connect(timeout=10.0, source=None):
    """A connection to the server; from `source` (127.0.0.2, …) it stands for another peer."""
    sock = socket.create_connection((HOST, PORT), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def loopback_sources():
    """Loopback addresses 127.1.0.1, 127.1.0.2, … in turn, each a client of its own to the
    server, so with a share of the registry of its own."""
    for n in itertools.count():
        yield f"127.1.{n // 250}.{1 + n % 250}"


def abort(sock):
    """Closes with a reset instead of a FIN, as a client that vanishes does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


class _Reader:
    """One buffered reader shared by every response on a connection, so pipelined responses
    are parsed in turn; http.client would otherwise close it after each body."""

    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def makefile(self, *args, **kwargs):
        return self

    def close(self):
        pass

    def __getattr__(self, name):
        return getattr(self.file, name)


class Connection:
    """A raw connection: bytes go out exactly as given, responses are parsed by http.client."""

    def __init__(self, timeout=10.0, source=None):
        self.sock = connect(timeout, source)
        self.reader = _Reader(self.sock)

    def send(self, data):
        self.sock.sendall(data)

    def response(self, method="GET"):
        """(status, lower-cased headers, body, whether the server will close)."""
        r = http.client.HTTPResponse(self.reader, method=method)
        r.begin()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body, r.will_close

    def closed_by_server(self, wait=5.0):
        """True when the server ends the connection (FIN or reset) within `wait` seconds."""
        poll = select.poll()
        poll.register(self.sock, select.POLLIN)
        if not poll.poll(wait * 1000):
            return False
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def get(path, timeout=10.0):
    c = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def post(path, body, content_type="application/x-www-form-urlencoded", length=None, close=False):
    """The bytes of a POST request; `length` may claim more body than `body` holds."""
    length = len(body) if length is None else length
    return (f"POST {path} HTTP/1.1\r\nHost: stress\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n" + ("Connection: close\r\n" if close else "") +
            "\r\n").encode() + body


def tcp_memory_kib():
    """What the kernel holds for TCP sockets, from /proc/net/sockstat (in pages there)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * PAGE_SIZE_KIB
    raise Failure("no TCP line in /proc/net/sockstat")


def figures(name, **values):
    print(f"{name}: " + " ".join(f"{k}={v}" for k, v in values.items()), flush=True)
