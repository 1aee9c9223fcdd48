#!/usr/bin/env bash
# Runs a command with nginx in front of port 8080 as deploy/nginx-ipv6-mapper.conf sets it up,
# with a self-signed certificate for the name mapper.test, in network and mount namespaces of
# its own: ports 443 and 8080 are ours alone, and mapper.test is 127.0.0.1 in an /etc/hosts that
# only the command sees. The command starts the service itself and reaches the proxy as
# https://mapper.test (and http://mapper.test). It gets
#   MAPPER_CERT       the certificate, for curl's --cacert
#   NODE_EXTRA_CA_CERTS  the same, for node
#   MAPPER_CERT_SPKI  its key's SHA-256, for Chromium's --ignore-certificate-errors-spki-list
# Exit 77 (skipped) where it cannot run: no root, no namespaces, no nginx or openssl.
#
#   tests/proxy/behind-proxy.sh <command> [arguments...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "proxy test skipped: $*"
  exit 77
}

if [[ -z ${MAPPER_PROXY_NAMESPACE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || skip "nginx on port 443 in a namespace of its own needs root"
  unshare -nm true 2>/dev/null || skip "this machine does not allow unshare -nm"
  for tool in nginx openssl ip; do
    command -v "$tool" >/dev/null || skip "$tool missing (scripts/install-deps --test)"
  done
  exec env MAPPER_PROXY_NAMESPACE=1 unshare -nm bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/mapper-proxy-XXXXXX)
nginx_pid=
cleanup() {
  [[ -z $nginx_pid ]] || kill "$nginx_pid" 2>/dev/null || true
  [[ -z $nginx_pid ]] || wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat /etc/hosts >"$work/hosts"
echo '127.0.0.1 mapper.test' >>"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mapper.test \
  -addext 'subjectAltName=DNS:mapper.test' \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log" ||
  {
    cat "$work/openssl.log"
    exit 1
  }
spki=$(openssl x509 -in "$work/cert.pem" -noout -pubkey | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)

# The site as shipped, with the test's name and certificate; the rest is what nginx.conf would
# hold.
sed -e "s|/etc/ssl/certs/ipv6-mapper.pem|$work/cert.pem|" \
  -e "s|server_name mapper.example.lan;|server_name mapper.test;|" \
  -e "s|/etc/ssl/private/ipv6-mapper.key|$work/key.pem|" \
  "$root/deploy/nginx-ipv6-mapper.conf" >"$work/site.conf"
mkdir -p "$work/temp"
cat >"$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log warn;
events {}
http {
    access_log off;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    include /etc/nginx/mime.types;
    include $work/site.conf;
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do
  ss -ltn 'sport = :443' | grep -q LISTEN && break
  kill -0 "$nginx_pid" 2>/dev/null || {
    cat "$work/error.log"
    exit 1
  }
  sleep 0.05
done

status=0
MAPPER_CERT=$work/cert.pem NODE_EXTRA_CA_CERTS=$work/cert.pem MAPPER_CERT_SPKI=$spki "$@" || status=$?
if ((status != 0)) && [[ -s $work/error.log ]]; then
  echo "--- nginx error log"
  cat "$work/error.log"
fi
exit "$status"
