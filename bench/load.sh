#!/usr/bin/env bash
# The load scenarios: the real binary beside three servers of the binary's own answers, under
# wrk on loopback: our nginx serving the bodies as static files with sendfile on and with it
# off, and the copy floor, which sends the whole response from memory with one send(). Cells run
# in rounds, the servers in a different order each round, so a change in the machine's load
# falls on all of them alike. It must run inside a private network namespace (scripts/bench does
# that), so :8080 belongs to this run alone. Writes a "cpus" note and one tab-separated line per
# scenario to the file named by $1.
set -euo pipefail

out=$1
here=$(cd "$(dirname "$0")" && pwd)
binary=${MAPPER_BINARY:?MAPPER_BINARY must name the release binary}
seconds=${BENCH_SECONDS:-3}
warmup=${BENCH_WARMUP:-1}
conns=${BENCH_CONNECTIONS:-64}
s6_seconds=${BENCH_S6_SECONDS:-120}
rounds=${BENCH_ROUNDS:-3}
floor_binary=${FLOOR_BINARY:?FLOOR_BINARY must name the copy-floor server}
ours=8080
theirs=8081  # nginx, sendfile on
floor=8082
unsent=8083  # nginx, sendfile off
written=8084  # the copy floor writing the range page anew per answer (S3)

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
split_cpus
printf 'cpus\t%s\n' "$note" >"$out"
launcher=(taskset -c "$server_cpus")
start_nginx

# --- The copy floor on port $1, given the arguments that follow; sets launched to its PID.
launch_floor() {
  local port=$1
  shift
  taskset -c "$server_cpus" "$floor_binary" "$@" 2>"$tmp/floor-$port.err" &
  launched=$!
  pids+=("$launched")
  wait_up "$port" "$launched" || fail "the copy floor did not come up on :$port"
}

# The copy floor, answering with $tmp/floor.resp as capture left it: the whole response, or for
# a stream the head and first 256 KiB of the body, $1 being then the body's size.
start_floor() {
  launch_floor "$floor" "$floor" "$tmp/floor.resp" "$@"
  floor_pid=$launched
}

# The generating floor: the copy floor writing the range page of the addresses $1..$2 anew for
# every answer, checked at its start to give $tmp/floor.resp exactly. What it spends beyond the
# plain floor is the least any generator of the page must.
start_written() {
  launch_floor "$written" --generate-range "$1" "$2" "$written" "$tmp/floor.resp"
  written_pid=$launched
}

# CPU time (utime + stime, in clock ticks) and page faults (minor + major) of a process and all
# its threads so far: what perf stat counts as task-clock and page-faults.
usage() { awk '{print $14 + $15, $10 + $12}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

load() {
  if ((warmup > 0)); then wrk_cell "$1" "$warmup"; fi
  wrk_cell "$1" "$seconds"
}

# Saves the binary's answer as the file nginx serves at the same path, and as the copy floor's
# answer: head and body, or for a streamed one its head and first 256 KiB of body. Sets
# bytes (the body's).
capture() {
  local file=$1 code
  local args=(-s --max-time "${2:-30}" -D "$tmp/head" -o "$tmp/www/$file" -w '%{http_code}')
  if [[ $method == POST ]]; then args+=(--data-binary "$body"); fi
  code=$(taskset -c "$wrk_cpus" curl "${args[@]}" "http://127.0.0.1:$ours$path") || true
  [[ $code == 200 ]] || fail "$method $path answered '$code'"
  bytes=$(stat -c %s "$tmp/www/$file")
  if grep -qi '^transfer-encoding: chunked' "$tmp/head"; then
    { cat "$tmp/head"; head -c $((256 * 1024)) "$tmp/www/$file"; } >"$tmp/floor.resp"
  else
    cat "$tmp/head" "$tmp/www/$file" >"$tmp/floor.resp"
  fi
}

# The sendmsg/writev calls the second of two answers on one kept-alive connection took (the
# first may meet a send buffer not grown yet); "-" without strace.
writes_per_answer() {
  command -v strace >/dev/null || { echo -; return; }
  local args=(-s --max-time 30 -o /dev/null -o /dev/null) tracer
  if [[ $method == POST ]]; then args+=(--data-binary "$body"); fi
  strace -f -qq -e trace=recvfrom,recvmsg,read,sendmsg,sendto,writev,write -p "$server_pid" \
    -o "$tmp/strace.txt" &
  tracer=$!
  sleep 0.5
  curl "${args[@]}" "http://127.0.0.1:$ours$path" "http://127.0.0.1:$ours$path" || true
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  # A read that returns bytes starts a request; the writes after it are its answer's.
  awk '/ (recvfrom|recvmsg|read)\(.*= [1-9][0-9]*$/ {n = 0; next}
       / (sendmsg|sendto|writev|write)\(.*= [0-9]+$/ {n++}
       END {print n + 0}' "$tmp/strace.txt"
}

per_answer() { awk -v c="$1" -v n="$2" -v t="$ticks" 'BEGIN {printf "%.1f", (n > 0 ? c / t * 1e6 / n : 0)}'; }

# Columns: id, scenario, body bytes, unit, then the medians over rounds of ours, nginx (sendfile
# on), nginx (sendfile off) and the floor; ours/nginx and ours/floor of each round's pair as
# "min median max"; medians of p50 and p99 (us) of ours, nginx and the floor; server VmHWM
# (KiB); errors of ours and of the others; our and the floor's CPU per answer (us); our page
# faults per answer; our writes per answer; extra.
record() {
  local IFS=$'\t'
  echo "$*" >>"$out"
}

# The servers' ports by name, in the order of the first round.
names=(ours theirs unsent floor)
declare -A rate p50 p99 errs cpu faults

# Measures server number $1 of names with the client command that follows (which is given
# that number); adds our and the floor's CPU time and faults, and the figures the client left
# in cell, to the scenario's sums.
measure() {
  local index=$1 name=${names[$1]} before after pid=
  shift
  case $name in ours) pid=$server_pid ;; floor) pid=$floor_pid ;; written) pid=$written_pid ;; esac
  [[ -n $pid ]] && read -r -a before < <(usage "$pid")
  "$@" "$index"
  if [[ -n $pid ]]; then
    read -r -a after < <(usage "$pid")
    cpu[$name]=$((${cpu[$name]:-0} + after[0] - before[0]))
    faults[$name]=$((${faults[$name]:-0} + after[1] - before[1]))
  fi
  rate[$name]+=" ${cell[0]}" p50[$name]+=" ${cell[1]:--}" p99[$name]+=" ${cell[2]:--}"
  errs[$name]=$((${errs[$name]:-0} + ${cell[3]:-0}))
}

# Every round runs each server once, starting one server later than the round before.
in_rounds() {
  local r k
  rate=() p50=() p99=() errs=() cpu=() faults=()
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#names[@]}; k++)); do measure $(((r + k) % ${#names[@]})) "$@"; done
  done
}
wrk_at() {
  local port=${!names[$1]}
  wrk_cell "$port" "$seconds"
}


# The scenario's line from the rounds' figures; $5 is how many answers a cell's figure stands
# for: a rate's seconds, or "transfer" for one answer per cell.
record_rounds() {
  local id=$1 scenario=$2 bytes=$3 unit=$4 per=$5 writes=$6 extra=$7 r
  local o t f to_nginx=() to_floor=() answers=0 floor_answers=0
  read -r -a o <<<"${rate[ours]}"
  read -r -a t <<<"${rate[theirs]}"
  read -r -a f <<<"${rate[floor]}"
  for ((r = 0; r < ${#o[@]}; r++)); do
    to_nginx+=("$(ratio "${o[r]}" "${t[r]}")")
    to_floor+=("$(ratio "${o[r]}" "${f[r]}")")
    if [[ $per == transfer ]]; then
      answers=$((answers + 1)) floor_answers=$((floor_answers + 1))
    else
      answers=$((answers + o[r] * per)) floor_answers=$((floor_answers + f[r] * per))
    fi
  done
  record "$id" "$scenario" "$bytes" "$unit" "$(median ${rate[ours]})" "$(median ${rate[theirs]})" \
    "$(median ${rate[unsent]})" "$(median ${rate[floor]})" "$(spread "${to_nginx[@]}")" \
    "$(spread "${to_floor[@]}")" "$(median ${p50[ours]})" "$(median ${p99[ours]})" \
    "$(median ${p50[theirs]})" "$(median ${p99[theirs]})" "$(median ${p50[floor]})" \
    "$(median ${p99[floor]})" "$(hwm_kib)" "${errs[ours]}" \
    "$((errs[theirs] + errs[unsent] + errs[floor]))" "$(per_answer "${cpu[ours]}" "$answers")" \
    "$(per_answer "${cpu[floor]}" "$floor_answers")" \
    "$(ratio "${faults[ours]}" "$answers")" \
    "$writes" "$extra"
}

# The generating floor's line beside S3's, in the same columns: its figures where ours stand,
# ours against it where ours against nginx stand, and it against the plain floor.
record_written() {
  local id=$1 scenario=$2 bytes=$3 r o w f to_written=() to_floor=() answers=0 floor_answers=0
  read -r -a o <<<"${rate[ours]}"
  read -r -a w <<<"${rate[written]}"
  read -r -a f <<<"${rate[floor]}"
  for ((r = 0; r < ${#o[@]}; r++)); do
    to_written+=("$(ratio "${o[r]}" "${w[r]}")")
    to_floor+=("$(ratio "${w[r]}" "${f[r]}")")
    answers=$((answers + w[r] * seconds)) floor_answers=$((floor_answers + f[r] * seconds))
  done
  record "$id" "$scenario" "$bytes" "req/s" "$(median ${rate[written]})" - - \
    "$(median ${rate[floor]})" "$(spread "${to_written[@]}")" "$(spread "${to_floor[@]}")" \
    "$(median ${p50[written]})" "$(median ${p99[written]})" - - "$(median ${p50[floor]})" \
    "$(median ${p99[floor]})" - "${errs[written]}" "${errs[floor]}" \
    "$(per_answer "${cpu[written]}" "$answers")" "$(per_answer "${cpu[floor]}" "$floor_answers")" \
    "$(ratio "${faults[written]}" "$answers")" \
    - -
}

# A cell of ours alone (S5): the same columns, the others' empty.
record_ours() {
  local id=$1 scenario=$2 extra=${3:--}
  record "$id" "$scenario" 0 "req/s" "${cell[0]}" - - - - - "${cell[1]}" "${cell[2]}" - - - - \
    "$(hwm_kib)" "${cell[3]}" - - - - - "$extra"
}

scenario() {
  local id=$1 file=$2 what=${3:-} i first last
  request_of "$id"
  capture "$file"
  start_floor
  if [[ $id == S3 ]]; then
    range_bounds
    start_written "$first" "$last"
    names+=(written)
  fi
  if ((warmup > 0)); then
    for i in "${!names[@]}"; do wrk_cell "${!names[i]}" "$warmup"; done
  fi
  in_rounds wrk_at
  stop_pid "$floor_pid"
  record_rounds "$id" "$method $path$what" "$bytes" "req/s" "$seconds" "$(writes_per_answer)" -
  if [[ $id == S3 ]]; then
    stop_pid "$written_pid"
    record_written S3-gen "$method $path$what, written per answer by the floor" "$bytes"
    names=(ours theirs unsent floor)
  fi
}

# --- S1-S4 on one server, in this order: S4 needs the clients.
start_server
scenario S1 index.html
scenario S2 convert
scenario S3 range " (1,024 rows)"
register_clients
scenario S4 dhcp6 " (1,000 clients x 2 IAIDs)"
stop_server

# --- S5 on a fresh server and without warm-up: the registry in memory keeps every repeat, and
# its budget holds about 750,000 of this body, which a warm-up and a cell on a fast machine
# would fill; what comes after is answered 503 "Registrierung voll" and counted as errors.
# One client may hold only a 64th of that, and wrk sends from 127.0.0.1 alone: every S5 cell
# trusts it as a proxy and names 512 clients per wrk thread in X-Forwarded-For, so the cells
# measure registrations, not one client's refusals.
forwarded=512
start_server TRUSTED_PROXIES=127.0.0.1
request_of S5
wrk_cell "$ours" "$seconds"
record_ours S5 "$method $path (small body)"
stop_server

# --- S5 again with the durable registry, in a fresh file on the machine's disk and on tmpfs.
# Its one body is the same client coming back, which refreshes its row; S5-disk-new sends
# another client with every request. SIGHUP afterwards makes the server log its commits and
# clients: registrations per commit.
s5_durable() {
  local id=$1 folder=$2 where=$3 line commits clients registrations
  start_server REGISTRY_DB="$folder/registry.db" TRUSTED_PROXIES=127.0.0.1
  request_of S5
  [[ $id == *-new ]] && vary=PC4242 where+=", a new client each"
  load "$ours"
  vary=""
  kill -HUP "$server_pid"
  for _ in $(seq 100); do
    line=$(grep -o 'neu gelesen ([0-9]* Commits seit dem Start): [0-9]* Clients' "$tmp/server.err") && break
    sleep 0.05
  done
  [[ -n $line ]] || fail "no reload line after SIGHUP in $folder"
  read -r commits clients < <(tr -dc '0-9 ' <<<"$line" | awk '{print $1, $2}')
  # Every registration answered logs one line, a new client's or a refreshed one's; the clients
  # left in the file count only the new ones.
  registrations=$(grep -c -e ' neuer Client: ' -e ' Client erneut gemeldet: ' "$tmp/server.err")
  record_ours "$id" "$method $path (REGISTRY_DB on $where)" \
    "commits=$commits registrations=$registrations clients=$clients"
  stop_server
}
disk=$(mktemp -d "${BENCH_DISK_DIR:-$here/../build}/registry.XXXXXX")
scratch+=("$disk")
s5_durable S5-disk "$disk" "the disk, $(stat -f -c %T "$disk")"
rm -f "$disk"/registry.db*
s5_durable S5-disk-new "$disk" "the disk, $(stat -f -c %T "$disk")"
shm=${BENCH_TMPFS_DIR:-/dev/shm}
if [[ $(stat -f -c %T "$shm" 2>/dev/null) == tmpfs ]]; then
  shm=$(mktemp -d "$shm/mapper-registry.XXXXXX")
  scratch+=("$shm")
  s5_durable S5-tmpfs "$shm" tmpfs
else
  echo "bench: $shm is no tmpfs, S5 on tmpfs skipped" >&2
fi
forwarded=""

# --- S6: the 16,777,216-row range to a discarding client, against a static file of the same
# size and the floor streaming the same chunks from one buffer; the server's peak RSS is
# compared with its own idle value.
start_server RANGE_LIMIT=16777216
sleep 0.2
idle=$(hwm_kib)
request_of S6
capture big "$s6_seconds"
grep -qi '^transfer-encoding: chunked' "$tmp/head" || fail "S6 was not streamed"
sync "$tmp/www/big"
start_floor "$bytes"
# Sets cell=(MB/s "full"|"cut"): 10^6 bytes per second, and whether the time bound ended it.
stream() {
  local result rc=0
  result=$(taskset -c "$wrk_cpus" curl -s --raw --max-time "$s6_seconds" -o /dev/null \
    -w '%{http_code} %{size_download} %{time_total}' "$@") || rc=$?
  ((rc == 0 || rc == 28)) || fail "curl $* failed ($rc)"
  read -r -a cell < <(awk -v rc="$rc" '{printf "%.0f %s\n", $2 / $3 / 1e6, (rc == 28 ? "cut" : "full")}' <<<"$result")
  [[ ${cell[1]} == cut ]] && transfer=cut
  cell[1]=-
}
transfer=full
stream_at() {
  case ${names[$1]} in
    ours) stream --data-binary "$body" "http://127.0.0.1:$ours$path" ;;
    floor) stream "http://127.0.0.1:$floor/" ;;
    *) stream "http://127.0.0.1:${!names[$1]}/big" ;;
  esac
}
in_rounds stream_at
stop_pid "$floor_pid"
peak=$(hwm_kib)
record_rounds S6 "$method $path (16,777,216 rows)" "$bytes" "MB/s" transfer - \
  "growth=$((peak - idle)) idle=$idle transfer=$transfer"
stop_server
