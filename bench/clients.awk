# The clients of the growth scenarios: client number i, for i from `first` on, `count` of them,
# always the same for the same i, so a body posted later is exactly what was stored earlier.
# Each has a hostname as Windows gives them (DESKTOP- and seven letters or digits, a site's
# PC-BER-01234, or an old PC1015 whose name gives 172.16.10.15), one or two DUIDs, one to three
# IAIDs (most PCs have the one adapter: one in six two, one in six three), and every fourth sends the IPv4 address of each adapter. Its source is its first
# adapter's address, so no source holds more than its one client.
#
#   awk -v first=0 -v count=1000 -v as=sql  -v seen=T -v old=T -f clients.awk  (INSERT statements)
#   awk -v first=0 -v count=1000 -v as=body -f clients.awk                     (JSON bodies)
#
# As sql, even clients were last seen at `old` and odd ones at `seen` (UTC texts as the service
# writes them).

# A fixed scramble of (i, salt): numbers below 2^31, every step exact in a double.
function scramble(i, salt,   h) {
  h = (i * 48271 + salt * 69621 + 11) % 2147483647
  h = (h * 48271) % 2147483647
  return (h * 16807) % 2147483647
}
function octets(i, adapter) {
  return sprintf("10.%d.%d.%d", 64 + 16 * adapter + int(i / 65536) % 16, int(i / 256) % 256, i % 256)
}
function hostname(i,   kind, h, name, k) {
  kind = scramble(i, 1) % 10
  if (kind < 4) {
    h = scramble(i, 2)
    name = "DESKTOP-"
    for (k = 0; k < 7; k++) {
      name = name substr(alphabet, h % 36 + 1, 1)
      h = int(h / 36)
      if (k == 3) h = scramble(i, 3)
    }
    return name
  }
  if (kind < 9)
    return sprintf("%s-%s-%05d", type[scramble(i, 2) % 3 + 1], site[scramble(i, 3) % 8 + 1], i % 100000)
  return sprintf("PC%d%d", 10 + scramble(i, 2) % 90, 1 + scramble(i, 3) % 254)
}
function mac(i, second) {
  return sprintf("%02X-15-5D-%02X-%02X-%02X", second ? 2 : 0, int(i / 65536) % 256, int(i / 256) % 256, i % 256)
}
function json_texts(n, v,   out, k) {
  out = "["
  for (k = 1; k <= n; k++) out = out (k > 1 ? "," : "") "\"" v[k] "\""
  return out "]"
}
BEGIN {
  alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
  split("PC NB WS", type, " ")
  split("BER HAM MUC FRA KOE STR DUS LEI", site, " ")
  if (as == "sql") print "BEGIN;"
  for (i = first; i < first + count; i++) {
    split("", duid); split("", ipv4)
    t = scramble(i, 4)
    duid[1] = sprintf("00-01-00-01-%02X-%02X-%02X-%02X-%s", int(t / 16777216) % 256, int(t / 65536) % 256, int(t / 256) % 256, t % 256, mac(i, 0))
    nduids = scramble(i, 5) % 4 == 0 ? 2 : 1
    if (nduids == 2) duid[2] = "00-03-00-01-" mac(i, 1)
    r = scramble(i, 6) % 6
    niaids = r == 0 ? 3 : r == 1 ? 2 : 1
    iaids = "["
    for (a = 0; a < niaids; a++) {
      iaids = iaids (a > 0 ? "," : "") (100000000 + scramble(i, 7 + a) % 400000000)
      ipv4[a + 1] = octets(i, a)
    }
    iaids = iaids "]"
    sends = scramble(i, 10) % 4 == 0
    name = hostname(i)
    if (as == "sql") {
      printf "INSERT INTO registrations (hostname, duids, iaids, ipv4s, source, accepted, last_seen) VALUES ('%s', '%s', '%s', '%s', '%s', '%s', '%s');\n", \
        name, json_texts(nduids, duid), iaids, sends ? json_texts(niaids, ipv4) : "[]", octets(i, 0), old, i % 2 ? seen : old
    } else {
      printf "{\"hostname\":\"%s\",\"duids\":%s,\"iaids\":%s%s}\n", name, json_texts(nduids, duid), iaids, \
        sends ? ",\"ipv4s\":" json_texts(niaids, ipv4) : ""
    }
  }
  if (as == "sql") print "COMMIT;"
}
