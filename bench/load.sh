#!/usr/bin/env bash
# The load scenarios: the real binary and our own nginx instance, which serves static copies of
# the binary's own response bodies, side by side under wrk on loopback. It must run inside a
# private network namespace (scripts/bench does that), so :8080 belongs to this run alone.
# Writes a "cpus" note and one tab-separated line per scenario to the file named by $1.
set -euo pipefail

out=$1
here=$(cd "$(dirname "$0")" && pwd)
binary=${MAPPER_BINARY:?MAPPER_BINARY must name the release binary}
seconds=${BENCH_SECONDS:-5}
warmup=${BENCH_WARMUP:-1}
conns=${BENCH_CONNECTIONS:-64}
s6_seconds=${BENCH_S6_SECONDS:-120}
ours=8080
theirs=8081

# --- CPUs: the server and nginx share the first cores, the load generator gets others.
expand_cpus() {
  local IFS=, part
  for part in $1; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")
n=${#cpus[@]}
if ((n >= 8)); then
  nserver=4
elif ((n >= 2)); then
  nserver=$((n / 2))
else
  nserver=1
fi
join() { local IFS=,; echo "$*"; }
server_cpus=$(join "${cpus[@]:0:nserver}")
if ((n >= 2)); then
  nwrk=$((n - nserver > 8 ? 8 : n - nserver))
  wrk_cpus=$(join "${cpus[@]:nserver:nwrk}")
  note="$n cores; server and nginx on CPUs $server_cpus, load generator on CPUs $wrk_cpus"
  ((nserver < 4)) && note+=" (too few cores: only $nserver server cores instead of 4)"
else
  nwrk=1
  wrk_cpus=$server_cpus
  note="1 core: server, nginx and load generator share it (too few cores for a fair measurement)"
fi
printf 'cpus\t%s\n' "$note" >"$out"

launcher=(taskset -c "$server_cpus")
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

# --- nginx: Debian's binary, our config and prefix, the same cores as the server.
mkdir -p "$tmp/www" "$tmp/nginx-temp"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user $(id -un) $(id -gn);"
cat >"$tmp/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes $nserver;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  # Cached descriptors make nginx a stricter ceiling: no open and stat per request.
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  keepalive_requests 100000000;
  types { }
  default_type "text/html; charset=utf-8";
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
  server {
    listen 127.0.0.1:$theirs;
    root $tmp/www;
    index index.html;
    # The static module refuses POST; answering it with the file keeps the POST scenarios
    # comparable, body read and discarded included.
    error_page 405 =200 \$uri;
  }
}
EOF
: >"$tmp/www/index.html"
taskset -c "$server_cpus" nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" \
  2>"$tmp/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_up "$theirs" "$nginx_pid" || fail "nginx did not come up on :$theirs"

# --- One wrk cell of the request set by request_of; sets cell=(rate p50_us p99_us errors).
# With vary set, each request makes that text of the body its own.
wrk_cell() {
  local port=$1 secs=$2
  WRK_METHOD=$method WRK_BODY=$body WRK_CONTENT_TYPE=$content_type WRK_VARY=${vary:-} \
    timeout $((secs + 60)) taskset -c "$wrk_cpus" \
    wrk -t"$nwrk" -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$here/wrk.lua" \
    "http://127.0.0.1:$port$path" >"$tmp/wrk.txt" 2>&1 || fail "wrk failed: $(cat "$tmp/wrk.txt")"
  read -r -a cell < <(awk '/^RESULT/ {printf "%.0f %d %d %d\n", $2 * 1e6 / $3, $5, $6, $7}' \
    "$tmp/wrk.txt")
  ((${#cell[@]} == 4)) || fail "no result from wrk: $(cat "$tmp/wrk.txt")"
}

load() {
  if ((warmup > 0)); then wrk_cell "$1" "$warmup"; fi
  wrk_cell "$1" "$seconds"
}

# Saves the binary's answer as the file nginx serves at the same path; sets bytes.
capture() {
  local file=$1 code
  local args=(-s --max-time 30 -o "$tmp/www/$file" -w '%{http_code}')
  if [[ $method == POST ]]; then args+=(--data-binary "$body"); fi
  code=$(curl "${args[@]}" "http://127.0.0.1:$ours$path") || true
  [[ $code == 200 ]] || fail "$method $path answered '$code'"
  bytes=$(stat -c %s "$tmp/www/$file")
}

# Columns: id, scenario, body bytes, unit, ours, nginx, p50 and p99 ours, p50 and p99 nginx
# (us), server VmHWM (KiB), errors ours, errors nginx, extra.
record() {
  local IFS=$'\t'
  echo "$*" >>"$out"
}

scenario() {
  local id=$1 file=$2 what=${3:-} o t
  request_of "$id"
  capture "$file"
  load "$ours"
  o=("${cell[@]}")
  load "$theirs"
  t=("${cell[@]}")
  record "$id" "$method $path$what" "$bytes" "req/s" "${o[0]}" "${t[0]}" "${o[1]}" "${o[2]}" "${t[1]}" \
    "${t[2]}" "$(hwm_kib)" "${o[3]}" "${t[3]}" "-"
}

# --- S1-S5 on one server, in this order: S4 needs the clients, S5 grows the registry.
start_server
scenario S1 index.html
scenario S2 convert
scenario S3 range " (1,024 rows)"
register_clients
scenario S4 dhcp6 " (1,000 clients x 2 IAIDs)"

request_of S5
load "$ours"
record S5 "$method $path (small body)" 0 "req/s" "${cell[0]}" "-" "${cell[1]}" "${cell[2]}" "-" "-" \
  "$(hwm_kib)" "${cell[3]}" "-" "-"
stop_server

# --- S5 again with the durable registry, in a fresh file on the machine's disk and on tmpfs.
# Its one body is the same client coming back, which refreshes its row; S5-disk-new sends
# another client with every request. SIGHUP afterwards makes the server log its commits and
# clients: registrations per commit.
s5_durable() {
  local id=$1 folder=$2 where=$3 line
  start_server REGISTRY_DB="$folder/registry.db"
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
  record "$id" "$method $path (REGISTRY_DB on $where)" 0 "req/s" "${cell[0]}" "-" \
    "${cell[1]}" "${cell[2]}" "-" "-" "$(hwm_kib)" "${cell[3]}" "-" "commits=$commits clients=$clients"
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

# --- S6: the 16,777,216-row range to a discarding client, against a static file of the same
# size; the server's peak RSS is compared with its own idle value.
start_server RANGE_LIMIT=16777216
sleep 0.2
idle=$(hwm_kib)
request_of S6
code=$(taskset -c "$wrk_cpus" curl -s --max-time "$s6_seconds" -o "$tmp/www/big" -w '%{http_code}' \
  --data-binary "$body" "http://127.0.0.1:$ours$path" || true)
[[ $code == 200 ]] || fail "S6 capture answered '$code'"
bytes=$(stat -c %s "$tmp/www/big")
sync "$tmp/www/big"
# Sets cell=(MB/s "full"|"cut"): 10^6 bytes per second, and whether the time bound ended it.
stream() {
  local result rc=0
  result=$(taskset -c "$wrk_cpus" curl -s --raw --max-time "$s6_seconds" -o /dev/null \
    -w '%{http_code} %{size_download} %{time_total}' "$@") || rc=$?
  ((rc == 0 || rc == 28)) || fail "curl $* failed ($rc)"
  read -r -a cell < <(awk -v rc="$rc" '{printf "%.0f %s\n", $2 / $3 / 1e6, (rc == 28 ? "cut" : "full")}' <<<"$result")
}
stream --data-binary "$body" "http://127.0.0.1:$ours$path"
o=("${cell[@]}")
stream "http://127.0.0.1:$theirs/big"
t=("${cell[@]}")
peak=$(hwm_kib)
record S6 "$method $path (16,777,216 rows)" "$bytes" "MB/s" "${o[0]}" "${t[0]}" "-" "-" "-" "-" \
  "$peak" "-" "-" "growth=$((peak - idle)) idle=$idle transfer=${o[1]}"
stop_server
