# Shared by load.sh, growth.sh and profile.sh: our processes by PID, the temporary prefix,
# starting and stopping the binary, the cores of the servers and of the load, nginx, wrk cells,
# the registrations the DHCPv6 scenario needs, the scenarios' requests and the rounds' figures.
# Callers set `here` (this folder), `binary`, `ours` (the port) and `launcher` (the command the
# binary runs under, e.g. taskset); for nginx `theirs` and `unsent` (its ports), for wrk `conns`.

# --- Our processes, by PID, and the temporary prefix; all gone on exit.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mapper-bench.XXXXXX")
pids=()
scratch=()  # further folders of ours, outside the prefix
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp" "${scratch[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "bench: $*" >&2
  for log in "$tmp"/*.err "$tmp"/nginx-error.log; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

wait_up() {
  local port=$1 pid=$2 i
  for i in $(seq "${WAIT_TRIES:-100}"); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && return 0
    sleep 0.05
  done
  return 1
}

# Starts the binary with the settings' defaults plus the assignments given, and nothing else of
# the caller's environment: an exported REGISTRY_DB, say, or a systemd socket or notify
# variable, would change what is measured.
# With log_pipe set, its log reaches the file through a pipe, as it reaches the journal, so
# that the disk bytes the process writes are its registrations file's alone.
start_server() {
  if [[ -n ${log_pipe:-} ]]; then
    env -i PATH="$PATH" "$@" "${launcher[@]}" "$binary" >"$tmp/server.out" \
      2> >(exec cat >"$tmp/server.err") &
  else
    env -i PATH="$PATH" "$@" "${launcher[@]}" "$binary" >"$tmp/server.out" 2>"$tmp/server.err" &
  fi
  server_pid=$!
  pids+=("$server_pid")
  wait_up "$ours" "$server_pid" || fail "the server did not come up on :$ours"
}

# Ends a process this run started, once it has gone.
stop_pid() {
  kill "$1"
  wait "$1" 2>/dev/null || true
}
stop_server() { stop_pid "$server_pid"; }

# --- CPUs: the server and nginx share the first cores, the load generator gets others (at most
# 8, or those BENCH_CLIENT_CPUS lists, on a machine shared with other work). Sets server_cpus,
# nserver, wrk_cpus, nwrk and note.
expand_cpus() {
  local IFS=, part
  for part in $1; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
join() { local IFS=,; echo "$*"; }
split_cpus() {
  local cpus n clients
  mapfile -t cpus < <(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")
  n=${#cpus[@]}
  if ((n >= 8)); then
    nserver=4
  elif ((n >= 2)); then
    nserver=$((n / 2))
  else
    nserver=1
  fi
  server_cpus=$(join "${cpus[@]:0:nserver}")
  if [[ -n ${BENCH_CLIENT_CPUS:-} ]]; then
    mapfile -t clients < <(expand_cpus "$BENCH_CLIENT_CPUS")
    nwrk=${#clients[@]}
    wrk_cpus=$(join "${clients[@]}")
    note="$n cores; server and nginx on CPUs $server_cpus, load generator on CPUs $wrk_cpus (BENCH_CLIENT_CPUS)"
  elif ((n >= 2)); then
    nwrk=$((n - nserver > 8 ? 8 : n - nserver))
    wrk_cpus=$(join "${cpus[@]:nserver:nwrk}")
    note="$n cores; server and nginx on CPUs $server_cpus, load generator on CPUs $wrk_cpus"
  else
    nwrk=1
    wrk_cpus=$server_cpus
    note="1 core: server, nginx and load generator share it (too few cores for a fair measurement)"
    return 0
  fi
  if ((nserver < 4)); then note+=" (too few cores: only $nserver server cores instead of 4)"; fi
}

# --- nginx: Debian's binary, our config and prefix, the same cores as the server, serving
# $tmp/www. One server block sends the files with sendfile, the other reads them into buffers
# of a flush's size and writes those, as a generator of the same bytes would.
start_nginx() {
  local user_line=""
  mkdir -p "$tmp/www" "$tmp/nginx-temp"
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
  root $tmp/www;
  index index.html;
  # The static module refuses POST; answering it with the file keeps the POST scenarios
  # comparable, body read and discarded included.
  error_page 405 =200 \$uri;
  server {
    listen 127.0.0.1:$theirs;
    sendfile on;
  }
  server {
    listen 127.0.0.1:$unsent;
    sendfile off;
    output_buffers 2 256k;
  }
}
EOF
  : >"$tmp/www/index.html"
  taskset -c "$server_cpus" nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" \
    2>"$tmp/nginx.err" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_up "$theirs" "$nginx_pid" || fail "nginx did not come up on :$theirs"
}

# --- One wrk cell of the request set by request_of; sets cell=(rate p50_us p99_us errors
# requests). With vary set, each request makes that text of the body its own; with bodies set,
# each wrk thread sends the lines of its own part of that file in turn (split_bodies); with
# forwarded set, each wrk thread's requests come through 127.0.0.1 as a proxy from that many
# clients in turn.
wrk_cell() {
  local port=$1 secs=$2
  WRK_METHOD=$method WRK_BODY=$body WRK_CONTENT_TYPE=$content_type WRK_VARY=${vary:-} \
    WRK_BODIES=${bodies:-} WRK_FORWARDED=${forwarded:-} \
    timeout $((secs + 60)) taskset -c "$wrk_cpus" \
    wrk -t"$nwrk" -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$here/wrk.lua" \
    "http://127.0.0.1:$port$path" >"$tmp/wrk.txt" 2>&1 || fail "wrk failed: $(cat "$tmp/wrk.txt")"
  read -r -a cell < <(awk '/^RESULT/ {printf "%.0f %d %d %d %d\n", $2 * 1e6 / $3, $5, $6, $7, $2}' \
    "$tmp/wrk.txt")
  ((${#cell[@]} == 5)) || fail "no result from wrk: $(cat "$tmp/wrk.txt")"
}

# Deals the lines of file $1 out to one file per wrk thread, $1.00, $1.01, ..., which wrk.lua
# reads with WRK_BODIES=$1.
split_bodies() { split -n "r/$nwrk" -d -a 2 "$1" "$1."; }

# --- The rounds' figures: the numbers given as "min median max", their median, a / b.
spread() {
  printf '%s\n' "$@" | sort -g |
    awk '{v[NR] = $1} END {if (v[1] == "-") {print "- - -"; exit}; print v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR]}'
}
median() { spread "$@" | awk '{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }

hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status"; }

# 1,000 clients with two IAIDs each, hostnames that derive valid addresses, in shuffled
# order so the page's sort has work to do; one curl run over one kept-alive connection.
register_clients() {
  awk -v url="http://127.0.0.1:$ours/register" 'BEGIN {
    srand(7); split("PC pc Pc pC", case_, " ")
    for (i = 0; i < 1000; i++) order[i] = i
    for (i = 999; i > 0; i--) { j = int(rand() * (i + 1)); t = order[i]; order[i] = order[j]; order[j] = t }
    for (k = 0; k < 1000; k++) {
      i = order[k]
      if (k > 0) print "next"
      print "url = " url
      print "header = \"Content-Type: application/json\""
      printf "data = {\"hostname\":\"%s%02d%02d\",\"duids\":[\"00-01-00-01-2A-3B-4C-5D-00-15-5D-%02X-%02X-%02X\"],\"iaids\":[%d,%d]}\n", \
        case_[i % 4 + 1], 10 + int(i / 50), 10 + i % 50, int(i / 256) % 256, i % 256, k % 256, 2 * i + 1, 2 * i + 2
      print "output = /dev/null"
      print "write-out = %{http_code},"
    }
  }' >"$tmp/register.curl"
  local codes
  codes=$(curl -s --max-time 60 -K "$tmp/register.curl")
  [[ $(grep -o 204 <<<"$codes" | wc -l) -eq 1000 ]] || fail "registering 1,000 clients: $codes"
}


# Sets path, method and body (and content_type) of a scenario's request.
request_of() {
  content_type=application/x-www-form-urlencoded
  case $1 in
    S1) path=/ method=GET body="" ;;
    S2) path=/convert method=POST body="ipv4=172.16.0.10" ;;
    S3) path=/range method=POST body="start=10.0.0.0&end=10.0.3.255" ;;
    S4) path=/dhcp6 method=GET body="" ;;
    S5)
      path=/register method=POST content_type=application/json
      body='{"hostname":"PC4242","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]}'
      ;;
    S6) path=/range method=POST body="start=0.0.0.0&end=0.255.255.255" ;;
    *) fail "no scenario $1" ;;
  esac
}

# Sets first and last, the addresses of a range scenario's request body.
range_bounds() {
  first=${body#start=}
  first=${first%%&*}
  last=${body#*&end=}
}
