#!/usr/bin/env bash
# Profiles the server with `perf record -e cpu-clock` while one scenario's request is sent for
# a bounded time, then prints where its CPU went: user space against the kernel, and the
# functions with the largest shares of their own. cpu-clock samples, unlike the hardware
# counters, work in virtual machines too.
#
#   bench/profile.sh S3 [seconds]     (default 10 s; MAPPER_BINARY overrides the binary)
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
command -v perf >/dev/null || { echo "profile: perf is missing (apt-get install linux-perf)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
# The server on four cores and the load generator on others, as in `make bench`.
launcher=(taskset -c 0-3)

settings=()
[[ $id == S6 ]] && settings=(RANGE_LIMIT=16777216)
start_server "${settings[@]}"
[[ $id == S4 ]] && register_clients
request_of "$id"
perf record -q -e cpu-clock -p "$server_pid" -o "$tmp/perf.data" -- sleep "$seconds" 2>/dev/null &
perf_pid=$!
pids+=("$perf_pid")
if [[ $id == S6 ]]; then
  taskset -c 4-7 curl -s --raw --max-time "$seconds" -o /dev/null --data-binary "$body" \
    "http://127.0.0.1:$ours$path" || true
else
  WRK_METHOD=$method WRK_BODY=$body WRK_CONTENT_TYPE=$content_type \
    taskset -c 4-11 wrk -t8 -c64 -d"${seconds}s" --timeout 30s -s "$here/wrk.lua" \
    "http://127.0.0.1:$ours$path" |
    awk '/^RESULT/ {printf "profile: %.0f requests/s, %d errors\n", $2 * 1e6 / $3, $7}'
fi
wait "$perf_pid" || true
stop_server

echo "--- user space and kernel"
perf report -i "$tmp/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -8
echo "--- functions"
perf report -i "$tmp/perf.data" --stdio --no-children --sort sym 2>/dev/null | grep -E '^ +[0-9]' | head -30
