"""A corpus of malformed and awkward input against the real binary: each case gets its
documented status and connection behaviour, and the server answers normally afterwards."""

import socket
import time

from harness import Connection, Server, figures, get, require

FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"
JSON = b"Content-Type: application/json\r\n"
HEAD_LIMIT = (1 << 20) + 4096


def request(method, target, headers=b"", body=b"", version=b"HTTP/1.1", length=True):
    if body and length:
        headers += b"Content-Length: %d\r\n" % len(body)
    return method + b" " + target + b" " + version + b"\r\nHost: stress\r\n" + headers + b"\r\n" + body


def chunked(path, chunks):
    return request(b"POST", path, FORM + b"Transfer-Encoding: chunked\r\n", chunks, length=False)


GET = request(b"GET", b"/")
CONVERT = request(b"POST", b"/convert", FORM, b"ipv4=172.16.0.10")

# name, bytes to send (a list: one write each), whether to half-close after sending,
# the statuses expected in order, whether the server then closes, text the last body holds.
CASES = (
    ("truncated request line", b"GET /conv", True, [400], True, ""),
    ("truncated headers", b"GET / HTTP/1.1\r\nHost: stress\r\nAccept: te", True, [400], True, ""),
    ("truncated form body", request(b"POST", b"/convert", FORM + b"Content-Length: 40\r\n",
                                    b"ipv4=1"), True, [400], True, ""),
    ("truncated JSON body", request(b"POST", b"/register", JSON + b"Content-Length: 90\r\n",
                                    b'{"hostname":'), True, [400], True, ""),
    ("huge header", request(b"GET", b"/", b"X-Big: " + b"a" * HEAD_LIMIT + b"\r\n"), False,
     [431], True, ""),
    ("many headers", request(b"GET", b"/", b"X-Many: 0123456789abcdef\r\n" * 50000), False,
     [431], True, ""),
    ("headers just under the limit", request(b"GET", b"/", b"".join(
        b"X-Big%d: %s\r\n" % (i, b"a" * 64000) for i in range(16))), False, [200], False, "Umrechnen"),
    # The limit is the whole head's, so one field may take nearly all of it.
    ("one field of 1 MiB", request(b"GET", b"/", b"X-Big: " + b"a" * (1 << 20) + b"\r\n"), False,
     [200], False, "Umrechnen"),
    ("invalid chunk size", chunked(b"/convert", b"zz\r\nipv4=1\r\n0\r\n\r\n"), False, [400], True, ""),
    ("chunk without its CRLF", chunked(b"/convert", b"4\r\nipv4XX0\r\n\r\n"), False, [400], True, ""),
    ("valid chunked form", chunked(b"/convert", b"5\r\nipv4=\r\na\r\n172.16.0.1\r\n0\r\n\r\n"),
     False, [200], False, "ac10:1"),
    ("unsupported transfer coding", request(b"POST", b"/register", b"Transfer-Encoding: gzip\r\n",
                                            b"x", length=False), False, [501], True, ""),
    ("transfer coding with length", request(b"POST", b"/register",
                                            b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                                            b"0\r\n\r\n", length=False), False, [400], True, ""),
    ("two content lengths", request(b"POST", b"/convert", FORM + b"Content-Length: 1\r\n"
                                    b"Content-Length: 2\r\n", b"ab", length=False), False, [400],
     True, ""),
    ("NUL in a header value", request(b"GET", b"/", b"X-A: a\x00b\r\n"), False, [400], True, ""),
    ("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: stress\r\n\r\n", False, [400], True, ""),
    ("escaped NUL in the path", request(b"GET", b"/a%00b"), False, [200], False, "Umrechnen"),
    ("invalid UTF-8 in the path", request(b"GET", b"/%ff%fe/%c3"), False, [200], False, "Umrechnen"),
    ("invalid UTF-8 in a form", request(b"POST", b"/convert", FORM, b"ipv4=%ff\xfe1.2.3.4"),
     False, [200], False, "ist keine gültige IPv4-Adresse"),
    ("invalid UTF-8 in a JSON string", request(b"POST", b"/register", JSON,
                                               b'{"hostname":"PC\xff\xfe","iaids":[1]}'),
     False, [204], False, ""),
    ("invalid UTF-8 outside JSON strings", request(b"POST", b"/register", JSON, b'{\xff:1}'),
     False, [400], False, "ungültiges JSON"),
    ("form over 10 MiB", request(b"POST", b"/convert", FORM + b"Content-Length: 11534336\r\n"),
     False, [200], True, "Ungültiges Formular"),
    ("one-byte writes", [bytes([b]) for b in CONVERT], False, [200], False, "ac10:a"),
    ("pipelined requests", GET + CONVERT + request(b"GET", b"/range"), False, [200, 200, 200],
     False, "Konvertieren"),
    ("pipelined up to a close", GET + request(b"GET", b"/", b"Connection: close\r\n") + GET,
     False, [200, 200], True, ""),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", False, [505], True, ""),
    ("HTTP/3.0 request", request(b"GET", b"/", version=b"HTTP/3.0"), False, [505], True, ""),
    ("malformed version", request(b"GET", b"/", version=b"HTTP/01.1"), False, [400], True, ""),
    ("bare LF line endings", b"GET / HTTP/1.1\nHost: stress\n\n", False, [400], True, ""),
    ("bad method", request(b"G@T", b"/"), False, [400], True, ""),
    ("target without slash", request(b"GET", b"foo"), False, [400], True, ""),
    ("bad escape in the target", request(b"GET", b"/%zz"), False, [400], True, ""),
    ("unknown expectation", request(b"GET", b"/", b"Expect: tea\r\n"), False, [417], True, ""),
    ("OPTIONS *", request(b"OPTIONS", b"*"), False, [200], False, ""),
    ("HTTP/1.0 without keep-alive", request(b"GET", b"/range", version=b"HTTP/1.0"), False, [200],
     True, "Konvertieren"),
    ("unclean path", request(b"GET", b"/a/../range?x=1"), False, [301], False, "Moved Permanently"),
)


def run_case(writes, half_close, statuses, closes, text):
    """None when the server behaved as expected, else what it did."""
    c = Connection(timeout=15)
    try:
        try:
            for data in writes if isinstance(writes, list) else [writes]:
                c.send(data)
                if isinstance(writes, list):
                    time.sleep(0.001)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a server refusing a huge head may close before reading all of it
        if half_close:
            c.sock.shutdown(socket.SHUT_WR)
        got, body = [], b""
        for _ in statuses:
            status, _, body, _ = c.response(method="GET")
            got.append(status)
        if got != statuses:
            return f"statuses {got}, wanted {statuses}"
        if text.encode() not in body:
            return f"body lacks {text!r}: {body[:200]!r}"
        closed = c.closed_by_server(wait=2 if closes else 0.5)
        if closed != closes:
            return "the server closed the connection" if closed else "the connection stayed open"
        return None
    except Exception as e:  # a reset or a garbled answer is the server's fault here
        return f"{type(e).__name__}: {e}"
    finally:
        c.close()


def scenario(binary):
    with Server(binary) as server:
        rss_before = server.rss_kib()
        failures = []
        for name, writes, half_close, statuses, closes, text in CASES:
            problem = run_case(writes, half_close, statuses, closes, text)
            if problem:
                failures.append(f"{name}: {problem}")
            server.check_alive()
        status = get("/")[0]
        figures("malformed", requests=len(CASES), errors=len(failures),
                rss_before_kib=rss_before, rss_after_kib=server.rss_kib())
        for failure in failures:
            print(f"  {failure}")
        require(not failures, f"{len(failures)} of {len(CASES)} cases behaved otherwise")
        require(status == 200, f"GET / answered {status} after the corpus")
