"""64 keep-alive connections over the page routes for 30 s while 8 clients register: every
answer is the right one, every registration is listed exactly once, and memory stays flat."""

import collections
import http.client
import json
import random
import re
import threading
import time

from harness import HOST, PORT, Server, figures, get, require

CONNECTIONS, REGISTRANTS, SECONDS, WARM_UP = 64, 8, 30.0, 5.0
REGISTRATIONS_EACH = 250  # spread over the run, so /dhcp6 stays a page a browser would load
RSS_GROWTH_LIMIT_KIB = 24 * 1024
PREFIX = "fd12:3456:789A:BCDE::"


def embedded(a, b):
    return f"{PREFIX}ac10:{(a << 8 | b):x}"


def single_convert(rng):
    a, b = rng.randrange(256), rng.randrange(256)
    if rng.random() < 0.5:
        return "GET", f"/convert?ipv4=172.16.{a}.{b}", None, 200, embedded(a, b)
    return "POST", "/convert", f"ipv4=172.16.{a}.{b}", 200, embedded(a, b)


def range_table(rng):
    first = rng.randrange(200)
    body = f"start=10.1.2.{first}&end=10.1.2.{first + 40}"
    return "POST", "/range", body, 200, f"Add reservedip 10.1.2.{first + 40} "


# (weight, request maker); a maker gives method, path, form body, status, text the body holds.
ROUTES = (
    (4, single_convert),
    (3, range_table),
    (2, lambda rng: ("GET", "/", None, 200, "Aktives Präfix")),
    (1, lambda rng: ("GET", f"/no/such/{rng.randrange(1000)}", None, 200, "Umrechnen")),
    (1, lambda rng: ("GET", "/range", None, 200, "Konvertieren")),
    (1, lambda rng: ("HEAD", "/", None, 200, "")),
    (1, lambda rng: ("GET", "/dhcp6", None, 200, "DUID-Registrierung")),
)
MAKERS = [maker for weight, maker in ROUTES for _ in range(weight)]
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = self.errors = 0
        self.first_errors = []

    def count(self, error=None):
        with self.lock:
            self.requests += 1
            if error:
                self.errors += 1
                if len(self.first_errors) < 5:
                    self.first_errors.append(error)


def browse(seed, stop, tally):
    rng = random.Random(seed)
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    while not stop.is_set():
        method, path, body, status, text = rng.choice(MAKERS)(rng)
        try:
            conn.request(method, path, body=body, headers=FORM if body else {})
            r = conn.getresponse()
            page = r.read().decode("utf-8", "replace")
            ok = r.status == status and text in page
            tally.count(None if ok else f"{method} {path}: {r.status}, {text!r} missing")
        except (OSError, http.client.HTTPException) as e:
            tally.count(f"{method} {path}: {e!r}")
            conn.close()
    conn.close()


def register(client, stop, tally, accepted):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    pause = SECONDS / REGISTRATIONS_EACH
    for seq in range(REGISTRATIONS_EACH):
        if stop.is_set():
            break
        iaid = client * 100000 + seq
        body = json.dumps({"hostname": f"PC{client:02d}{seq:04d}",
                           "duids": [f"00-01-00-01-{client:02X}-{seq:08X}"], "iaids": [iaid]})
        try:
            conn.request("POST", "/register", body=body, headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            if r.status == 204:
                accepted.append(iaid)
            tally.count(None if r.status == 204 else f"register {iaid}: {r.status}")
        except (OSError, http.client.HTTPException) as e:
            tally.count(f"register {iaid}: {e!r}")
            conn.close()
        stop.wait(pause)
    conn.close()


def scenario(binary):
    with Server(binary) as server:
        rss_before = server.rss_kib()
        tally, accepted, stop = Tally(), [], threading.Event()
        threads = [threading.Thread(target=browse, args=(n, stop, tally)) for n in range(CONNECTIONS)]
        threads += [threading.Thread(target=register, args=(n, stop, tally, accepted))
                    for n in range(REGISTRANTS)]
        for t in threads:
            t.start()
        time.sleep(WARM_UP)
        rss_warm = server.rss_kib()
        time.sleep(SECONDS - WARM_UP)
        stop.set()
        for t in threads:
            t.join()
        server.settle()
        rss_after = server.rss_kib()

        status, page = get("/dhcp6", timeout=60)
        listed = collections.Counter(int(n) for n in re.findall(rb"-Iaid (\d+) ", page))
        wanted = collections.Counter(accepted)
        found = sum(1 for iaid in wanted if listed[iaid] == 1)
        figures("load", requests=tally.requests, errors=tally.errors,
                registrations=len(accepted), found=found, rss_before_kib=rss_before,
                rss_warm_kib=rss_warm, rss_after_kib=rss_after)
        require(tally.errors == 0, f"{tally.errors} failed requests, first: {tally.first_errors}")
        require(status == 200, f"GET /dhcp6 answered {status}")
        require(listed == wanted, f"{len(accepted)} registrations accepted, {found} listed exactly "
                                  f"once, {sum(listed.values())} rows in all")
        require(rss_after - rss_warm < RSS_GROWTH_LIMIT_KIB,
                f"RSS grew by {rss_after - rss_warm} KiB after warm-up")
        server.check_alive()
