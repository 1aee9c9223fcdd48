"""Runs the stress scenarios against the release binary, each with a fresh server on :8080
(so run this in a network namespace of its own, as scripts/check does).

    python3 tests/stress/run.py BINARY [SCENARIO ...]
"""

import sys
import time
import traceback

import bounds
import clients
import disconnect
import fd_limit
import load
import malformed
import peers
import repeats
import slow_headers
from harness import Failure

SCENARIOS = {
    "malformed": malformed.scenario,
    "load": load.scenario,
    "slow-headers": slow_headers.scenario,
    "fd-limit": fd_limit.scenario,
    "disconnect": disconnect.scenario,
    "repeats": repeats.scenario,
    **bounds.SCENARIOS,
    **peers.SCENARIOS,
    **clients.SCENARIOS,
}


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    binary, names = argv[1], argv[2:] or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenarios {unknown}; known: {list(SCENARIOS)}")
    passed = failed = 0
    for name in names:
        start = time.monotonic()
        try:
            SCENARIOS[name](binary)
            passed += 1
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)", flush=True)
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}", flush=True)
        except Exception:
            failed += 1
            print(f"FAIL {name}: the scenario itself broke", flush=True)
            traceback.print_exc()
    print(f"stress: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
