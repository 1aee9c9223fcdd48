# The growth scenarios' tables, from growth.sh's lines, with the targets marked PASS or MISS,
# and the slopes: what 1,000 more clients cost between the smallest and the largest N.
function verdict(ok) { return ok ? "PASS" : "MISS" }
function kib(v) { return sprintf("%.1f KB", v / 1000) }
function mib(k) { return sprintf("%.1f MiB", k / 1024) }
# "min median max" as "median (min-max)"; its median alone.
function spread(text,   v) { split(text, v, " "); return v[1] == v[3] ? sprintf("%.2f", v[2]) : sprintf("%.2f (%.2f-%.2f)", v[2], v[1], v[3]) }
function mid(text,   v) { split(text, v, " "); return v[2] + 0 }
# 300000 as 300,000.
function count(n,   text) {
  text = sprintf("%d", n)
  while (text ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", text)
  return text
}
function slope(name, n, v) {
  if (!(name in lowN) || n < lowN[name]) { lowN[name] = n; low[name] = v }
  if (!(name in highN) || n > highN[name]) { highN[name] = n; high[name] = v }
  if (!(name in seenSlope)) { seenSlope[name] = 1; slopes[++nslopes] = name }
}
# The tables in the order shown: each a header, its alignment row, and the lines add() gives it.
function table(name, header, alignment) { number[name] = ++ntables; head[ntables] = header; align[ntables] = alignment }
function add(name, line,   t) { t = number[name]; row[t, ++lines[t]] = line }
BEGIN {
  FS = "\t"
  table("fill", "| N | fill | start (launch to first answer) | RSS at start | file |", "|---:|---:|---:|---:|---:|")
  table("view", "| N | output | body bytes | first view after a registration, ms | repeated view, ms | nginx, ms | repeated / first | 8 readers, views/s ours / nginx | ours / nginx | targets |", \
    "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
  table("burst", "| N | disk bytes per refresh | per new client | refresh / new | refreshes/s | new clients/s | answered, and rows the file gained | targets |", \
    "|---:|---:|---:|---:|---:|---:|---|---|")
  table("hup", "| N | SIGHUP re-read, ms | registration max, ms | registration p99, ms | GET / max, ms | RSS before / after one / after all SIGHUPs | after one / before | probes | targets |", \
    "|---:|---:|---:|---:|---:|---:|---:|---|---|")
  table("sweep", "| N | start without expiry on the swept file, ms | start with the sweep, ms | difference, ms | removed | registration max after the start, ms | p99 | GET / max, ms | targets |", \
    "|---:|---:|---:|---:|---:|---:|---:|---:|---|")
}
$1 == "cpus" { cpus = $2; next }
$1 == "file_system" { disk = $2; next }
$1 == "fill" {
  add("fill", sprintf("| %s | %.1f s | %.0f ms | %s | %s |", count($2), $3 / 1000, $4, mib($5), mib($6)))
  slope("start, ms", $2, $4); slope("RSS at start, MiB", $2, $5 / 1024)
  next
}
$1 == "view" {
  ok = $6 <= $5 / 4
  add("view", sprintf("| %s | %s | %s | %s | %s | %s | %.2f | %s / %s | %s | repeated <= 1/4 of first %s |", \
    count($2), $3, count($4), $5, $6, $7, $5 > 0 ? $6 / $5 : 0, count($8), count($9), spread($10), verdict(ok)))
  slope($3 " first view, ms", $2, $5); slope($3 " repeated view, ms", $2, $6)
  slope($3 " body, bytes", $2, $4)
  next
}
$1 == "burst" {
  t = sprintf("refresh bytes <= 2x new %s; refresh rate >= new %s", verdict($3 <= 2 * $4), verdict($5 >= $6))
  add("burst", sprintf("| %s | %s | %s | %.2f | %s | %s | %s | %s |", count($2), kib($3), kib($4), \
    $4 > 0 ? $3 / $4 : 0, count($5), count($6), $7, t))
  slope("bytes per refresh", $2, $3); slope("refreshes/s", $2, $5)
  next
}
$1 == "hup" {
  t = sprintf("registration max <= 150 ms %s; GET / max <= 50 ms %s; RSS <= 1.2x %s", \
    verdict(mid($4) <= 150), verdict(mid($6) <= 50), verdict($8 <= 1.2 * $7))
  add("hup", sprintf("| %s | %s | %s | %s | %s | %s / %s / %s | %.2f | %s | %s |", count($2), $3, \
    spread($4), $5, spread($6), mib($7), mib($8), mib($9), $7 > 0 ? $8 / $7 : 0, $10, t))
  slope("re-read, ms", $2, $3); slope("registration max during SIGHUP, ms", $2, mid($4))
  slope("GET / max during SIGHUP, ms", $2, mid($6)); slope("RSS growth over one SIGHUP, MiB", $2, ($8 - $7) / 1024)
  next
}
$1 == "sweep" {
  t = sprintf("registration max <= 150 ms %s; GET / max <= 50 ms %s", verdict($6 != "-" && $6 <= 150), \
    verdict($8 != "-" && $8 <= 50))
  add("sweep", sprintf("| %s | %.0f | %.0f | %.0f | %s | %s | %s | %s | %s |", count($2), $3, $4, $4 - $3, \
    count($5), $6, $7, $8, t))
  slope("start with the sweep less without, ms", $2, $4 - $3)
  next
}
END {
  print "machine: " cpus
  print "registrations file on: " disk
  for (t = 1; t <= ntables; t++) {
    print ""
    print head[t]
    print align[t]
    for (k = 1; k <= lines[t]; k++) print row[t, k]
  }
  print ""
  print "| per 1,000 more clients | between N | slope |"
  print "|---|---|---:|"
  for (i = 1; i <= nslopes; i++) {
    name = slopes[i]
    if (highN[name] == lowN[name]) continue
    printf "| %s | %s and %s | %.3f |\n", name, count(lowN[name]), count(highN[name]), \
      (high[name] - low[name]) / ((highN[name] - lowN[name]) / 1000)
  }
}
