#!/usr/bin/env bash
# Run by behind-proxy.sh: the service on :8080 behind nginx, and everything an administrator
# fetches through the proxy must be what the service itself sends: the three pages, a
# registration, both downloads and a range of 100,000 rows, streamed. Behind it the service
# knows each client by its own address, refuses a registration posted by another site's page,
# and takes registrations on the plain-HTTP port too.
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

env -i RANGE_LIMIT=100000 DHCP_SERVER=srv1 DHCP_DOMAIN=lan TRUSTED_PROXIES=127.0.0.1 \
  "$binary" >"$work/out" 2>"$work/err" &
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

# A client of its own address (127.0.0.5), which the service logs, whatever the client claims.
through forged --interface 127.0.0.5 -H 'X-Forwarded-For: 203.0.113.9' \
  -H 'Content-Type: application/json' --data-binary 'not json' "$proxied/register"
head -n 1 "$work/forged.head" | grep -q ' 400' || fail "forged: $(head -n 1 "$work/forged.head")"
for _ in $(seq 100); do
  grep -q 'Registrierung abgelehnt (400 ungültiges JSON) von 127.0.0.5$' "$work/err" && break
  sleep 0.05
done
grep -q 'Registrierung abgelehnt (400 ungültiges JSON) von 127.0.0.5$' "$work/err" &&
  echo "ok   the client's own address logged" || fail "log: $(tail -n 1 "$work/err")"

# A page of another site posting through a visitor's browser is refused and stores nothing;
# the service's own origin, over https or plain HTTP, registers.
evil='{"hostname":"EVIL1","duids":["00-01"],"iaids":[1]}'
n=0
for origin in http://evil.example null http://mapper.test https://mapper.test:8443; do
  n=$((n + 1))
  through "cross$n" -H "Origin: $origin" -H 'Content-Type: text/plain' \
    --data-binary "$evil" "$proxied/register"
  head -n 1 "$work/cross$n.head" | grep -q ' 403' || fail "cross-site $origin: $(head -n 1 "$work/cross$n.head")"
done
through own -H 'Origin: https://mapper.test' -H 'Content-Type: application/json' \
  --data-binary "${client/PC1015/PC1016}" "$proxied/register"
head -n 1 "$work/own.head" | grep -q ' 204' || fail "own origin: $(head -n 1 "$work/own.head")"
through plain -H 'Origin: http://mapper.test' -H 'Content-Type: application/json' \
  --data-binary "${client/PC1015/PC1017}" http://mapper.test/register
head -n 1 "$work/plain.head" | grep -q ' 204' || fail "plain HTTP: $(head -n 1 "$work/plain.head")"
through after "$proxied/dhcp6"
grep -q EVIL1 "$work/after.proxied" && fail "cross-site: EVIL1 was stored"
grep -q PC1016 "$work/after.proxied" && grep -q PC1017 "$work/after.proxied" &&
  echo "ok   cross-site refused, own origin and plain HTTP registered" ||
  fail "registrations missing from the page"

# Everything else on plain HTTP goes to https on the configured name, method kept.
through redirect -H 'Host: evil.example' http://mapper.test/dhcp6?x=1
head -n 1 "$work/redirect.head" | grep -q ' 308' || fail "redirect: $(head -n 1 "$work/redirect.head")"
grep -qi '^location: https://mapper.test/dhcp6?x=1' "$work/redirect.head" &&
  echo "ok   plain HTTP redirected to the configured name" ||
  fail "redirect: $(grep -i '^location' "$work/redirect.head")"

((failures == 0))
