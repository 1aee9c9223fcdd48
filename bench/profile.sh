#!/usr/bin/env bash
# Profiles the binary under callgrind, which counts instructions and so repeats from run to
# run, while one scenario's request is sent for a bounded time; prints the functions with the
# most instructions of their own, then the most inclusive ones.
#
#   bench/profile.sh S4 [seconds]     (default 10 s; MAPPER_BINARY overrides the binary)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${BENCH_NETNS:-} ]]; then
  # A private network namespace, so :8080 is ours alone.
  exec env BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

id=${1:?usage: bench/profile.sh S1..S6 [seconds]}
seconds=${2:-10}
binary=${MAPPER_BINARY:-$here/../build/release/ipv6-mapper}
ours=8080
command -v valgrind >/dev/null || { echo "profile: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
launcher=(valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out")
WAIT_TRIES=600

settings=()
[[ $id == S6 ]] && settings=(RANGE_LIMIT=16777216)
start_server "${settings[@]}"
[[ $id == S4 ]] && register_clients
request_of "$id"
if [[ $id == S6 ]]; then
  curl -s --raw --max-time "$seconds" -o /dev/null --data-binary "$body" \
    "http://127.0.0.1:$ours$path" || true
else
  WRK_METHOD=$method WRK_BODY=$body WRK_CONTENT_TYPE=$content_type \
    wrk -t1 -c2 -d"${seconds}s" --timeout 30s -s "$here/wrk.lua" "http://127.0.0.1:$ours$path" |
    awk '/^RESULT/ {print "profile: " $2 " requests, " $7 " errors"}'
fi
stop_server

callgrind_annotate --inclusive=no "$tmp/callgrind.out" 2>/dev/null | sed -n '1,/^$/d; 1,45p'
echo
echo "--- inclusive"
callgrind_annotate --inclusive=yes "$tmp/callgrind.out" 2>/dev/null | sed -n '1,/^$/d; 1,45p'
