# The table of `make bench`: the micro-benchmarks' CSV and load.sh's lines, with the targets
# marked PASS or MISS. Run with -F'\t' and -v machine=TEXT.
function ms(us) { return us == "-" || us == "" ? "-" : sprintf("%.2f", us / 1000) }
function mib(kib) { return sprintf("%.1f MiB", kib / 1024) }
function verdict(ok) { return ok ? "PASS" : "MISS" }
# "min median max" of a ratio, shown as "median (min-max)"; its median alone.
function spread(text,   v) { if (text == "-") return "-"; split(text, v, " "); return sprintf("%.2f (%.2f-%.2f)", v[2], v[1], v[3]) }
function mid(text,   v) { split(text, v, " "); return v[2] + 0 }
# Google Benchmark CSV: name,iterations,real_time,cpu_time,time_unit,...,error_occurred
FILENAME ~ /csv$/ && FNR > 1 && $0 ~ /,/ {
  n = split($0, f, ",")
  name = f[1]; gsub(/"/, "", name); sub(/^BM_/, "", name)
  scale = f[5] == "us" ? 1e3 : f[5] == "ms" ? 1e6 : f[5] == "s" ? 1e9 : 1
  ns = f[3] * scale
  # A benchmark that counts rows is shown per row; the others per call.
  if (f[7] != "") shown = sprintf("%.1f ns/row", 1e9 / f[7])
  else if (ns >= 1e6) shown = sprintf("%.2f ms", ns / 1e6)
  else if (ns >= 1e4) shown = sprintf("%.1f us", ns / 1e3)
  else shown = sprintf("%.1f ns", ns)
  # The one micro-benchmark with a target: a range row, which S3 and S6 repeat.
  target = name == "renderRangeRow" ? sprintf("<= 10 ns/row %s", verdict(1e9 / f[7] <= 10)) : ""
  micro[++nmicro] = sprintf("| %s | | %s | | | | | | | | | | %s |", name, shown, target)
  if (f[9] == "true") micro[nmicro] = sprintf("| %s | | error: %s | | | | | | | | | | | |", name, f[10])
  next
}
FILENAME ~ /csv$/ { next }
$1 == "cpus" { cpus = $2; next }
{
  id = $1; row[id] = $0; order[++nload] = id
  ours[id] = $5; theirs[id] = $6; p99o[id] = $12; p99t[id] = $14
}
END {
  print "machine: " machine
  print "pinning: " cpus
  print ""
  print "| item | body bytes | ours | nginx sendfile on / off | copy floor | ours / nginx | ours / floor | p50 ms ours / nginx / floor | p99 ms ours / nginx / floor | CPU us per answer ours / floor | page faults, writes per answer | server peak RSS | targets |"
  print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  for (i = 1; i <= nmicro; i++) print micro[i]
  want["S1"] = 0.9; want["S2"] = 0.9; want["S3"] = 0.6; want["S4"] = 0.3; want["S5"] = 0.7; want["S6"] = 0.9
  floorWant["S3"] = 0.85; floorWant["S4"] = 0.85; floorWant["S6"] = 0.85
  for (i = 1; i <= nload; i++) {
    id = order[i]; split(row[id], c, "\t")
    unit = c[4]
    # The floor writing the range page per answer: its figures in our columns, set against
    # the plain floor; whether it reaches the 0.85 that S3 is asked for, and ours against it.
    if (id == "S3-gen") {
      printf "| %s %s | %s | %s %s | - | %s %s | - | %s | %s / - / %s | %s / - / %s | %s / %s | %s, - | - | floor >= 0.85 %s; ours at %s of it |\n", \
        id, c[2], c[3], c[5], unit, c[8], unit, spread(c[10]), ms(c[11]), ms(c[15]), \
        ms(c[12]), ms(c[16]), c[20], c[21], c[22], verdict(mid(c[10]) >= 0.85), spread(c[9])
      continue
    }
    base = id == "S5" ? theirs["S1"] : theirs[id]
    base99 = id == "S5" ? p99t["S1"] : p99t[id]
    ratio = id == "S5" ? (base > 0 ? ours[id] / base : 0) : mid(c[9])
    shownRatio = id == "S5" ? sprintf("%.2f of S1 nginx", ratio) : spread(c[9])
    t = sprintf("ratio >= %.1f%s %s", want[id], id == "S5" ? " of S1 nginx" : "", verdict(ratio >= want[id]))
    if (id in floorWant) t = t sprintf("; floor >= %.2f %s", floorWant[id], verdict(mid(c[10]) >= floorWant[id]))
    if (id == "S3") t = t sprintf("; faults < 0.1 per answer %s", verdict(c[22] < 0.1))
    if (id != "S6") t = t sprintf("; p99 <= 2x nginx %s", verdict(p99o[id] <= 2 * base99))
    # S5 with REGISTRY_DB: its rate against S5 in memory, and how many registrations shared
    # each commit.
    if (id ~ /^S5-/) {
      split(c[24], kv, /[ =]/)  # commits=N registrations=N clients=N
      per = kv[2] > 0 ? kv[4] / kv[2] : 0
      ratio = ours["S5"] > 0 ? ours[id] / ours["S5"] : 0
      shownRatio = sprintf("%.2f of S5", ratio)
      t = sprintf("ratio of S5 in memory; %.1f registrations per commit", per)
      if (id == "S5-tmpfs") t = t sprintf("; ratio >= 0.5 %s", verdict(ratio >= 0.5))
      else t = t sprintf(" >= 16 %s", verdict(per >= 16))
    }
    errs = c[18] + (c[19] == "-" ? 0 : c[19])
    if (errs > 0) t = t sprintf("; %d error answers (ours %s, others %s): MISS", errs, c[18], c[19])
    rss = mib(c[17])
    cpu = c[20] == "-" ? "-" : sprintf("%s / %s", c[20], c[21])
    if (id == "S6") {
      split(c[24], kv, /[ =]/)  # growth=N idle=N transfer=full|cut
      t = t sprintf("; RSS growth %s < 16 MiB %s", mib(kv[2]), verdict(kv[2] < 16384))
      if (kv[6] == "cut") t = t " (transfer cut by BENCH_S6_SECONDS)"
      rss = rss " (idle " mib(kv[4]) ")"
      cpu = sprintf("%.0f / %.0f ms per transfer", c[20] / 1000, c[21] / 1000)
    }
    nginx = c[6] == "-" ? "-" : c[6] " / " c[7] " " unit
    floorRate = c[8] == "-" ? "-" : c[8] " " unit
    printf "| %s %s | %s | %s %s | %s | %s | %s | %s | %s / %s / %s | %s / %s / %s | %s | %s, %s | %s | %s |\n", \
      id, c[2], c[3], c[5], unit, nginx, floorRate, shownRatio, spread(c[10]), \
      ms(c[11]), ms(c[13]), ms(c[15]), ms(c[12]), ms(c[14]), ms(c[16]), cpu, c[22], c[23], rss, t
  }
}
