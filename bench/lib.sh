# Shared by load.sh and profile.sh: our processes by PID, the temporary prefix, starting and
# stopping the binary, the registrations the DHCPv6 scenario needs and the scenarios' requests.
# Callers set `binary`, `ours` (the port) and `launcher` (the command the binary runs under,
# e.g. taskset).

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

# Starts the binary with the settings' defaults plus the assignments given.
start_server() {
  env -u ULA_PREFIX -u DNS1 -u DNS2 -u FORM_DEFAULT_IP -u DHCP_SCOPE -u DHCP_SERVER \
    -u DHCP_NAME_PREFIX -u DHCP_DOMAIN -u RANGE_LIMIT -u REGISTER_TOKEN "$@" \
    "${launcher[@]}" "$binary" >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_up "$ours" "$server_pid" || fail "the server did not come up on :$ours"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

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
