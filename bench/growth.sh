#!/usr/bin/env bash
# The growth scenarios: what the registry's size costs. For each N of BENCH_GROWTH_CLIENTS
# (default 1,000, 100,000 and 300,000) a registrations file is filled with N clients
# (clients.awk, written into the file the service itself created), and the binary serves it from
# the disk with four workers on the server cores:
#   view  the first view of /dhcp6, /dhcp6.ps1 and /dhcp6.csv after one registration and the
#         views after it with nothing changed, one at a time, and 8 readers of the repeated view
#         for a cell, each beside nginx serving the same bytes from a file;
#   burst bursts of 20,000 clients coming back (every stored client once, in shuffled order,
#         before any comes again) and of 20,000 new clients: disk bytes written per registration
#         (/proc/PID/io write_bytes around the burst) and registrations per second;
#   hup   on a server of its own started on the filled file, registrations (two clients in a row
#         each) and GET / (one) while SIGHUP reads the file
#         again: their slowest answers, and the RSS before and after;
#   sweep the same file with half its clients last seen 100 days ago, started with
#         REGISTRY_EXPIRE_DAYS=90: the start against one without expiry, and registrations and
#         GET / right after it.
# Like load.sh it must run inside a private network namespace. Writes a "cpus" and a
# "file_system" note and one tab-separated line per figure to the file named by $1.
set -euo pipefail

out=$1
here=$(cd "$(dirname "$0")" && pwd)
binary=${MAPPER_BINARY:?MAPPER_BINARY must name the release binary}
read -r -a counts <<<"${BENCH_GROWTH_CLIENTS:-1000 100000 300000}"
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
burst=${BENCH_GROWTH_BURST:-20000}  # registrations per burst
burst_seconds=2                     # the most a burst may take
conns=${BENCH_CONNECTIONS:-64}
readers=8
ours=8080
theirs=8081  # nginx, sendfile on
unsent=8083  # nginx, sendfile off (unused here, but its server block listens)
# A start reads every stored client: 300,000 take seconds, not the 5 s wait_up allows by default.
WAIT_TRIES=1200
# The log through a pipe, as to the journal: the disk bytes of the server are then its file's.
log_pipe=1

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
split_cpus
launcher=(taskset -c "$server_cpus")
start_nginx
disk=$(mktemp -d "$(realpath "${BENCH_DISK_DIR:-$here/../build}")/growth.XXXXXX")
scratch+=("$disk")
{
  printf 'cpus\t%s\n' "$note"
  printf 'file_system\t%s (%s)\n' "$(df --output=fstype "$disk" | tail -n 1)" "$disk"
} >"$out"

record() {
  local IFS=$'\t'
  echo "$*" >>"$out"
}
now_ns() { date +%s%N; }
ms_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN {printf "%.1f", (b - a) / 1e6}'; }
client() { taskset -c "$wrk_cpus" "$@"; }

# Client numbers of the bodies each part of a run posts, far from the stored 0..N-1, so none
# is a stored client coming back.
singles=10000000 probes=20000000 news=30000000
bodies_of() { awk -v first="$1" -v count="$2" -v as=body -f "$here/clients.awk"; }

# Fills file $2 with clients 0..$1-1: the service creates the file, so its schema is the one
# the binary writes, then one transaction inserts them. Even clients were last seen 100 days
# ago, odd ones 2 days ago: both long enough for a refresh to be one that must be written.
fill() {
  local n=$1 db=$2
  start_server REGISTRY_DB="$db"
  stop_server
  awk -v first=0 -v count="$n" -v as=sql -f "$here/clients.awk" \
    -v seen="$(date -u -d '-2 days' +%Y-%m-%dT%H:%M:%S.000Z)" \
    -v old="$(date -u -d '-100 days' +%Y-%m-%dT%H:%M:%S.000Z)" | sqlite3 "$db"
}

# One GET of $2 from the port $1, its body thrown away; prints its seconds. With $3, the body
# must have that many bytes.
fetch() {
  local answer
  read -r -a answer < <(client curl -s -o /dev/null --max-time 120 \
    -w '%{http_code} %{size_download} %{time_total}\n' "http://127.0.0.1:$1$2" || true)
  [[ ${answer[0]:-} == 200 ]] || fail "GET $2 from :$1 answered '${answer[*]}'"
  [[ -z ${3:-} || ${answer[1]} == "$3" ]] || fail "GET $2 from :$1 sent ${answer[1]} bytes, not $3"
  echo "${answer[2]}"
}

# Registers the next new client of the singles, through 127.0.0.1 as its proxy.
single=0
register_one() {
  local code
  code=$(bodies_of $((singles + single)) 1 | client curl -s -o /dev/null --max-time 30 \
    -w '%{http_code}' -H 'Content-Type: application/json' -H "X-Forwarded-For: 10.250.0.$((single % 250 + 1))" \
    --data-binary @- "http://127.0.0.1:$ours/register") || true
  single=$((single + 1))
  [[ $code == 204 ]] || fail "a registration answered '$code'"
}

ms() { awk -v s="$1" 'BEGIN {printf "%.2f", s * 1000}'; }

# --- view: per round one registration, then the first view, three views of the same state
# and three of nginx's copy, one at a time; after the rounds, cells of 8 readers of the repeated
# view against nginx, in alternating order. nginx serves each N's copies under a folder of their
# own: it keeps the descriptors of the files it served.
views() {
  local n=$1 path copy bytes r first repeated nginx fetched rates_ours rates_nginx to_nginx
  mkdir -p "$tmp/www/$n"
  for path in /dhcp6 /dhcp6.ps1 /dhcp6.csv; do
    copy=/$n$path
    client curl -s --max-time 120 -o "$tmp/www$copy" "http://127.0.0.1:$ours$path" ||
      fail "capturing $path"
    bytes=$(stat -c %s "$tmp/www$copy")
    first=() repeated=() nginx=()
    for ((r = 0; r < rounds; r++)); do
      register_one
      first+=("$(fetch "$ours" "$path")")
      fetched=()
      for _ in 1 2 3; do fetched+=("$(fetch "$ours" "$path")"); done
      repeated+=("$(median "${fetched[@]}")")
      fetched=()
      for _ in 1 2 3; do fetched+=("$(fetch "$theirs" "$copy" "$bytes")"); done
      nginx+=("$(median "${fetched[@]}")")
    done
    method=GET body="" content_type="" rates_ours=() rates_nginx=() to_nginx=()
    local saved=$conns
    conns=$readers
    for ((r = 0; r < rounds; r++)); do
      if ((r % 2)); then
        path=$copy wrk_cell "$theirs" "$seconds"; rates_nginx+=("${cell[0]}")
        wrk_cell "$ours" "$seconds"; rates_ours+=("${cell[0]}")
      else
        wrk_cell "$ours" "$seconds"; rates_ours+=("${cell[0]}")
        path=$copy wrk_cell "$theirs" "$seconds"; rates_nginx+=("${cell[0]}")
      fi
      ((cell[3] == 0)) || fail "$path: ${cell[3]} errors among 8 readers"
      to_nginx+=("$(ratio "${rates_ours[r]}" "${rates_nginx[r]}")")
    done
    conns=$saved
    record view "$n" "$path" "$bytes" "$(ms "$(median "${first[@]}")")" \
      "$(ms "$(median "${repeated[@]}")")" "$(ms "$(median "${nginx[@]}")")" \
      "$(median "${rates_ours[@]}")" "$(median "${rates_nginx[@]}")" "$(spread "${to_nginx[@]}")"
  done
}

# --- burst: bursts of wrk on $conns connections, each request another client through
# 127.0.0.1 as its proxy.
write_bytes() { awk '/^write_bytes/ {print $2}' "/proc/$server_pid/io"; }
# The rows of the file, read beside the running server as an administrator would.
rows() { sqlite3 -readonly "$db" 'SELECT count(*) FROM registrations'; }

# Sets burst_bytes (per registration taken), burst_rate (registrations taken per second, from
# the first request to the last answer), burst_answers (taken) and burst_refused (503, a full
# registry) of one burst of the bodies in file $1, each posted once within at most
# burst_seconds.
one_burst() {
  local before after result
  bodies=$1 method=POST path=/register content_type=application/json forwarded=512
  body=$(head -n 1 "$1.00")
  before=$(write_bytes)
  wrk_cell "$ours" "$burst_seconds"
  after=$(write_bytes)
  bodies="" forwarded=""
  read -r -a result < <(awk '/^RESULT/ {print $7, $8, $9, $10}' "$tmp/wrk.txt")
  # errors answered refused span_us
  ((result[0] == result[2])) || fail "a burst of $1 had ${result[0]} errors, ${result[2]} of them 503"
  burst_refused=${result[2]}
  burst_answers=$((result[1] - result[2]))
  burst_bytes=$(awk -v b=$((after - before)) -v n="$burst_answers" 'BEGIN {printf "%.0f", (n > 0 ? b / n : 0)}')
  burst_rate=$(awk -v n="$burst_answers" -v us="${result[3]}" 'BEGIN {printf "%.0f", (us > 0 ? n * 1e6 / us : 0)}')
}

# Refreshes first, all of them, then new clients: a refresh's cost is the table's size's, and
# new clients would grow it. Each round posts $burst bodies of its own: the next slice of the
# stored clients, shuffled (from the first again once all came back, when N is smaller than the
# rounds' bursts), and new clients not sent before. A round of new clients that met a full
# registry is the last: its figures are those of the registrations taken.
bursts() {
  local n=$1 r back_bytes=() back_rate=() new_bytes=() new_rate=() back_sent=0 new_sent=0
  local rows0 rows1 rows2 refused=0 copies
  bodies_of 0 "$n" | shuf --random-source=<(yes) >"$tmp/shuffled"
  copies=$(((burst * rounds + n - 1) / n))
  for ((r = 0; r < copies; r++)); do cat "$tmp/shuffled"; done >"$tmp/stored"
  rows0=$(rows)
  for ((r = 0; r < rounds; r++)); do
    sed -n "$((r * burst + 1)),$(((r + 1) * burst))p" "$tmp/stored" >"$tmp/back"
    split_bodies "$tmp/back"
    one_burst "$tmp/back"
    back_bytes+=("$burst_bytes") back_rate+=("$burst_rate") back_sent=$((back_sent + burst_answers))
    refused=$((refused + burst_refused))
  done
  rows1=$(rows)
  for ((r = 0; r < rounds && refused == 0; r++)); do
    bodies_of $((news + r * burst)) "$burst" >"$tmp/new"
    split_bodies "$tmp/new"
    one_burst "$tmp/new"
    new_bytes+=("$burst_bytes") new_rate+=("$burst_rate") new_sent=$((new_sent + burst_answers))
    refused=$((refused + burst_refused))
  done
  rows2=$(rows)
  # What the file gained tells refreshes from new clients: a refresh adds no row.
  record burst "$n" "$(median "${back_bytes[@]}")" "$(median "${new_bytes[@]:-0}")" \
    "$(median "${back_rate[@]}")" "$(median "${new_rate[@]:-0}")" \
    "refreshes $back_sent ($((back_sent < n ? back_sent : n)) the first since the fill), rows added $((rows1 - rows0)); new $new_sent, rows added $((rows2 - rows1)); refused (registry full) $refused"
  rm -f "$tmp"/shuffled "$tmp"/stored "$tmp"/back* "$tmp"/new*
}

# --- hup and sweep: probes that post or fetch one request after another on one connection,
# each answer's status and seconds a line of $tmp/probe-NAME.out, until stopped.
probe_offset=0
start_probes() {
  local name
  for name in reg1 reg2; do
    bodies_of $((probes + probe_offset)) 20000 | awk -v url="http://127.0.0.1:$ours/register" \
      -v base=$((probe_offset)) '{
        if (NR > 1) print "next"
        print "url = " url
        print "header = \"Content-Type: application/json\""
        printf "header = \"X-Forwarded-For: 10.251.%d.%d\"\n", int((base + NR) / 250) % 250, (base + NR) % 250 + 1
        print "data = " $0
        print "output = /dev/null"
        print "write-out = \"%{http_code} %{time_total}\\n\""
      }' >"$tmp/probe-$name.curl"
    probe_offset=$((probe_offset + 20000))
  done
  awk -v url="http://127.0.0.1:$ours/" 'BEGIN {
    for (k = 0; k < 100000; k++) {
      if (k > 0) print "next"
      print "url = " url
      print "output = /dev/null"
      print "write-out = \"%{http_code} %{time_total}\\n\""
    }
  }' >"$tmp/probe-get.curl"
  probe_pids=()
  for name in reg1 reg2 get; do
    # Each answer's line written as it comes, so that stopping the probe loses none but the last.
    taskset -c "$wrk_cpus" stdbuf -oL curl -s -K "$tmp/probe-$name.curl" >"$tmp/probe-$name.out" \
      2>/dev/null &
    probe_pids+=($!)
    pids+=($!)
  done
}
# Stops the probes; sets probe_early when one had run out of requests before.
stop_probes() {
  local pid
  probe_early=0
  for pid in "${probe_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || probe_early=1
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# The answers of the probes' files given, each but its last line, which the stop may have cut.
answers() {
  local file
  for file; do sed '$d' "$file"; done
}
# "max p99 count refused other" (ms) of the probes' answers in the files given, expecting
# status $1: refused are 503 answers of a full registry, other any other status.
probe_figures() {
  local status=$1 refused other
  shift
  refused=$(answers "$@" | awk -v want="$status" '$1 != want && $1 == 503' | wc -l)
  other=$(answers "$@" | awk -v want="$status" '$1 != want && $1 != 503' | wc -l)
  answers "$@" | awk -v want="$status" '$1 == want {print $2 * 1000}' | sort -g |
    awk -v refused="$refused" -v other="$other" '{v[NR] = $1} END {
      if (NR == 0) { print "- - 0", refused, other; exit }
      printf "%.1f %.1f %d %d %d\n", v[NR], v[int(0.99 * NR + 0.999)], NR, refused, other
    }'
}
logged() { grep -a -c -e "$1" "$tmp/server.err" || true; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }

hups() {
  local n=$1 r start reloads lines reload_ms=() reg_max=() reg_p99=() get_max=() rss0 rss1 rss_last
  local early=0 refused=0 reg get
  for ((r = 0; r < rounds; r++)); do
    reloads=$(logged 'neu gelesen')
    start_probes
    sleep 1
    [[ $r -eq 0 ]] && rss0=$(rss_kib)
    start=$(now_ns)
    kill -HUP "$server_pid"
    for _ in $(seq 12000); do
      lines=$(logged 'neu gelesen')
      ((lines > reloads)) && break
      sleep 0.01
    done
    ((lines > reloads)) || fail "no reload line after SIGHUP"
    reload_ms+=("$(ms_since "$start")")
    sleep 1
    stop_probes
    early=$((early + probe_early))
    read -r -a reg < <(probe_figures 204 "$tmp/probe-reg1.out" "$tmp/probe-reg2.out")
    read -r -a get < <(probe_figures 200 "$tmp/probe-get.out")
    ((reg[4] == 0 && get[3] + get[4] == 0)) ||
      fail "SIGHUP probes: ${reg[4]} registrations and $((get[3] + get[4])) views failed: $(answers "$tmp"/probe-*.out | awk '$1 != 200 && $1 != 204' | sort | uniq -c | head)"
    refused=$((refused + reg[3]))
    reg_max+=("${reg[0]}") reg_p99+=("${reg[1]}") get_max+=("${get[0]}")
    sleep 1
    rss_last=$(rss_kib)
    [[ $r -eq 0 ]] && rss1=$rss_last
  done
  record hup "$n" "$(median "${reload_ms[@]}")" "$(spread "${reg_max[@]}")" \
    "$(median "${reg_p99[@]}")" "$(spread "${get_max[@]}")" "$rss0" "$rss1" "$rss_last" \
    "probes ended early $early, registrations refused (registry full) $refused"
}

# Starts the server with the settings given; sets started_ms, from launch to the first answer.
timed_start() {
  local start
  start=$(now_ns)
  start_server "$@"
  started_ms=$(ms_since "$start")
}

# The sweep at start: the start that removes the stale half, against a start without expiry
# on the file it leaves, which reads the same clients.
sweep() {
  local n=$1 db=$2 swept_ms removed reg get
  timed_start REGISTRY_DB="$db" REGISTRY_EXPIRE_DAYS=90 TRUSTED_PROXIES=127.0.0.1
  swept_ms=$started_ms
  start_probes
  sleep 2
  stop_probes
  removed=$(grep -o '[0-9]* Clients entfernt' "$tmp/server.err" | tr -dc '0-9')
  read -r -a reg < <(probe_figures 204 "$tmp/probe-reg1.out" "$tmp/probe-reg2.out")
  read -r -a get < <(probe_figures 200 "$tmp/probe-get.out")
  stop_server
  timed_start REGISTRY_DB="$db" TRUSTED_PROXIES=127.0.0.1
  stop_server
  record sweep "$n" "$started_ms" "$swept_ms" "${removed:-0}" "${reg[0]}" "${reg[1]}" "${get[0]}" \
    "probes ended early $probe_early, registrations refused (registry full) ${reg[3]}"
}

for n in "${counts[@]}"; do
  echo "bench: growth, $n clients" >&2
  db=$disk/registry-$n.db
  start=$(now_ns)
  fill "$n" "$db"
  fill_ms=$(ms_since "$start")
  cp "$db" "$disk/sweep.db"
  cp "$db" "$disk/hup.db"
  timed_start REGISTRY_DB="$db" TRUSTED_PROXIES=127.0.0.1
  record fill "$n" "$fill_ms" "$started_ms" "$(rss_kib)" "$(du -k "$db" | cut -f1)"
  views "$n"
  rm -rf "${tmp:?}/www/$n"
  bursts "$n"
  stop_server
  rm -f "$db"*
  # The re-reads on a server of their own, from the filled file: the probes' new clients
  # would otherwise fill the registry before the bursts, and the bursts' the probes'.
  db=$disk/hup.db
  timed_start REGISTRY_DB="$db" TRUSTED_PROXIES=127.0.0.1
  hups "$n"
  stop_server
  rm -f "$db"*
  sweep "$n" "$disk/sweep.db"
  rm -f "$disk"/sweep.db*
done
