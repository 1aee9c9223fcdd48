#!/usr/bin/env bash
# Run by behind-proxy.sh: the service on :8080 behind nginx, and everything an administrator
# fetches through the proxy must be what the service itself sends: the three pages, a
# registration, both downloads and a range of 100,000 rows, streamed.
set -euo pipefail

binary=${MAPPER_BINARY:?MAPPER_BINARY names the service binary}
work=$(mktemp -d /tmp/mapper-through-proxy-XXXXXX)
service_pid=
cleanup() {
  [[ -z $service_pid ]] || kill "$service_pid" 2>/dev/null || true
  [[ -z $service_pid ]] || wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

env -i RANGE_LIMIT=100000 DHCP_SERVER=srv1 DHCP_DOMAIN=lan "$binary" >"$work/out" 2>"$work/err" &
service_pid=$!
direct=http://127.0.0.1:8080
proxied=https://mapper.test
for _ in $(seq 200); do
  curl -s -o /dev/null "$direct/" && break
  sleep 0.05
done

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# Fetches through the proxy; the status line and the headers go to $work/<name>.head.
through() {
  local name=$1
  shift
  curl -sS --cacert "$MAPPER_CERT" -D "$work/$name.head" \
    -o "$work/$name.proxied" "$@"
}
direct() {
  local name=$1 path=$2
  shift 2
  curl -sS -o "$work/$name.direct" "$@" "$direct$path"
}
# The same bytes both ways, and the status the proxy passed on.
same() {
  local name=$1 path=$2 status=$3
  shift 3
  through "$name" "$@" "$proxied$path" || {
    fail "$name: no answer through the proxy"
    return
  }
  direct "$name" "$path" "$@"
  head -n 1 "$work/$name.head" | grep -q " $status" || fail "$name: $(head -n 1 "$work/$name.head")"
  cmp -s "$work/$name.proxied" "$work/$name.direct" || fail "$name: the proxy changed the body"
  echo "ok   $name ($(stat -c %s "$work/$name.proxied") bytes)"
}

client='{"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]}'
through register -H 'Content-Type: application/json' --data-binary "$client" "$proxied/register"
if head -n 1 "$work/register.head" | grep -q ' 204'; then echo "ok   register"; else fail "register"; fi

same single / 200
same convert '/convert?ipv4=172.16.0.10' 200
same range-form /range 200
same dhcp6 /dhcp6 200
same script /dhcp6.ps1 200
same csv /dhcp6.csv 200
# 10.0.0.0 + 99,999 = 10.1.134.159
same range /range 200 --data-binary 'start=10.0.0.0&end=10.1.134.159'
grep -q '<td>10.1.134.159</td>' "$work/range.proxied" || fail "range: the last row is missing"
grep -q 'PC1015' "$work/dhcp6.proxied" || fail "dhcp6: the registered client is missing"
grep -qi '^content-disposition: attachment; filename="dhcp6-reservierungen.ps1"' "$work/script.head" ||
  fail "script: no download name"
same refused /register 405
grep -qi '^allow: POST' "$work/refused.head" || fail "refused: no Allow header"

((failures == 0))
