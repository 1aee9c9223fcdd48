#!/usr/bin/env bash
# Profiles the server with `perf record -e cpu-clock -g` while one scenario's request is sent
# for a bounded time, then prints the rate, the CPU time per answer, where it went (user space
# against the kernel) and the functions with the largest shares of their own. cpu-clock
# samples, unlike the hardware counters, work in virtual machines too. With "floor" it
# profiles the copy floor instead, answering with the bytes the server sent, so the two can be
# set side by side; with "written" (S3) the copy floor writing those bytes anew per answer.
#
#   bench/profile.sh S3 [seconds] [floor|written]   (default 10 s; MAPPER_BINARY and
#                                                    FLOOR_BINARY override the binaries)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${BENCH_NETNS:-} ]]; then
  # A private network namespace, so :8080 is ours alone.
  exec env BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

id=${1:?usage: bench/profile.sh S1..S6 [seconds] [floor|written]}
seconds=${2:-10}
subject=${3:-server}
binary=${MAPPER_BINARY:-$here/../build/release/ipv6-mapper}
floor_binary=${FLOOR_BINARY:-$here/../build/bench/bench/copy-floor}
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
profiled=$server_pid
if [[ $subject == floor || $subject == written ]]; then
  # The floor on the server's port and cores, answering with the server's own bytes.
  args=(-s --max-time 120 -D "$tmp/head" -o "$tmp/body")
  [[ $method == POST ]] && args+=(--data-binary "$body")
  curl "${args[@]}" "http://127.0.0.1:$ours$path"
  stop_server
  stream=()
  if grep -qi '^transfer-encoding: chunked' "$tmp/head"; then
    { cat "$tmp/head"; head -c $((256 * 1024)) "$tmp/body"; } >"$tmp/floor.resp"
    stream=("$(stat -c %s "$tmp/body")")
  else
    cat "$tmp/head" "$tmp/body" >"$tmp/floor.resp"
  fi
  rm -f "$tmp/body"
  mode=()
  if [[ $subject == written ]]; then
    [[ $id == S3 ]] || fail "only S3's range page is written by the floor"
    range_bounds
    mode=(--generate-range "$first" "$last")
  fi
  "${launcher[@]}" "$floor_binary" "${mode[@]}" "$ours" "$tmp/floor.resp" "${stream[@]}" &
  server_pid=$!
  pids+=("$server_pid")
  wait_up "$ours" "$server_pid" || fail "the copy floor did not come up on :$ours"
  profiled=$server_pid
fi
read -r cpu_before < <(awk '{print $14 + $15}' "/proc/$profiled/stat")
perf record -q -e cpu-clock -g -p "$profiled" -o "$tmp/perf.data" -- sleep "$seconds" 2>/dev/null &
perf_pid=$!
pids+=("$perf_pid")
if [[ $id == S6 ]]; then
  taskset -c 4-7 curl -s --raw --max-time "$seconds" -o /dev/null --data-binary "$body" \
    -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$ours$path" >"$tmp/result" || true
  read -r got took <"$tmp/result"
  answers=$(awk -v b="$got" -v s=$((256 * 1024)) 'BEGIN {print b / s}')
  awk -v b="$got" -v t="$took" 'BEGIN {printf "profile: %.0f MB/s; answers below are 256 KiB chunks\n", b / t / 1e6}'
else
  WRK_METHOD=$method WRK_BODY=$body WRK_CONTENT_TYPE=$content_type \
    taskset -c 4-11 wrk -t8 -c64 -d"${seconds}s" --timeout 30s -s "$here/wrk.lua" \
    "http://127.0.0.1:$ours$path" >"$tmp/result"
  awk '/^RESULT/ {printf "profile: %.0f requests/s, %d errors\n", $2 * 1e6 / $3, $7}' "$tmp/result"
  answers=$(awk '/^RESULT/ {print $2}' "$tmp/result")
fi
read -r cpu_after < <(awk '{print $14 + $15}' "/proc/$profiled/stat")
wait "$perf_pid" || true
awk -v c=$((cpu_after - cpu_before)) -v t="$(getconf CLK_TCK)" -v n="$answers" \
  'BEGIN {if (n > 0) printf "profile: %.1f us of CPU per answer\n", c / t * 1e6 / n}'
stop_server

# The CPU per answer split up: the kernel by the system call it ran under (the loopback
# delivery to the peer runs inside the sender's call), user space by what its own functions do.
echo "--- per answer (us of CPU)"
{
  perf report -i "$tmp/perf.data" --stdio --children --sort sym -g none 2>/dev/null |
    awk '$1 ~ /%$/ && $3 == "[k]" {print "k", $1, $4}'
  perf report -i "$tmp/perf.data" --stdio --no-children --sort dso,sym -g none 2>/dev/null |
    awk '$1 ~ /%$/ {print "s", $1, $2, $4}'
} | awk -v c=$((cpu_after - cpu_before)) -v t="$(getconf CLK_TCK)" -v n="$answers" '
  BEGIN { per = n > 0 ? c / t * 1e6 / n / 100 : 0 }
  $1 == "k" && $3 ~ /^__x64_sys_(sendmsg|sendto|writev|write)$/ { send += $2 }
  $1 == "k" && $3 ~ /^__x64_sys_(recvfrom|recvmsg|read)$/ { recv += $2 }
  $1 == "k" && $3 ~ /^__x64_sys_epoll_wait$|^__x64_sys_epoll_pwait$/ { wait += $2 }
  $1 == "s" && $3 == "[kernel.kallsyms]" { kernel += $2; next }
  $1 == "s" {
    name = $4
    if (name ~ /RangeRows|RangePage|Dhcp6Rows|escape/) rows += $2
    else if (name ~ /^(malloc|_int_malloc|_int_free|cfree|free|operator|__libc_malloc|__libc_free|malloc_consolidate)/) alloc += $2
    else if (name ~ /^boost::asio|^std::__n4861::coroutine|awaitable/) asio += $2
    else if (name ~ /^(__libc_|__GI___|__vdso|pthread_|__pthread)/) libc += $2
    else user += $2
  }
  END {
    sub_ = kernel - send - recv - wait
    printf "kernel: send %.1f, receive %.1f, epoll_wait and wakeups %.1f, other %.1f\n", send * per, recv * per, wait * per, sub_ * per
    printf "user: rows %.1f, allocation %.1f, Asio and coroutines %.1f, libc calls and locks %.1f, the rest %.1f\n", rows * per, alloc * per, asio * per, libc * per, user * per
    printf "total %.1f\n", 100 * per
  }'
echo "--- user space and kernel"
perf report -i "$tmp/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -8 || true
echo "--- functions"
perf report -i "$tmp/perf.data" --stdio --no-children --sort sym 2>/dev/null | grep -E '^ +[0-9]' | head -30 || true
