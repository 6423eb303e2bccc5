# The race's table from its result lines ("run system a_to_b b_to_a ping_avg ping_max cpu
# hub_cpu retransmits tun_drops rcvbuf_errors", or "run system FAIL reason..."): the median of
# each column over the runs of each system, then the goals as ratios to the best peer. Markdown,
# so that it can go into the README as it is.
#
#   awk -f bench/race/table.awk results.txt

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) {
    t = v[i] + 0
    for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}

function add(sys, col, value) { values[sys, col] = values[sys, col] " " value }

function has(sys) { return (sys, 1) in values }

function m(sys, col) { return median(values[sys, col]) }

function mean_tp(sys) { return (m(sys, 1) + m(sys, 2)) / 2 }

function ratio(a, b) { return b > 0 ? a / b : 0 }

function goal(text, value, target, met, unit) {
  printf "| %s | %.2f%s | %s | %s |\n", text, value, unit, target, met ? "yes" : "**no**"
}

BEGIN {
  split("velmor-direct velmor-relayed fastd nebula nebula-relay openvpn wireguard-go tinc", order, " ")
  label["velmor-direct"] = "Velmor direct (udp)"
  label["velmor-relayed"] = "Velmor relayed (tcp, via coordinator)"
  label["fastd"] = "fastd aes128-gcm"
  label["nebula"] = "nebula direct"
  label["nebula-relay"] = "nebula via relay"
  label["openvpn"] = "OpenVPN p2p"
  label["wireguard-go"] = "wireguard-go"
  label["tinc"] = "tinc"
  split("fastd nebula openvpn wireguard-go tinc", direct_peers, " ")
}

NF >= 3 && $3 == "FAIL" { failed[$2]++; next }
NF == 11 {
  runs[$2]++
  for (c = 1; c <= 9; c++) if ($(c + 2) != "-") add($2, c, $(c + 2))
  next
}
NF == 2 && $2 == "missing" { missing[$1] = 1; next }

END {
  best = ""; best_cpu = ""; best_ping = ""
  for (i in direct_peers) {
    p = direct_peers[i]
    if (!has(p)) continue
    if (best == "" || mean_tp(p) > mean_tp(best)) best = p
    if (best_cpu == "" || m(p, 5) < m(best_cpu, 5)) best_cpu = p
    if (best_ping == "" || m(p, 3) < m(best_ping, 3)) best_ping = p
  }

  print "| system | A→B Mbit/s | B→A Mbit/s | ping avg ms | ping worst ms | CPU-s/GB | hub CPU-s/GB | throughput × best peer | runs |"
  print "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
  for (i = 1; i <= 8; i++) {
    s = order[i]
    if (has(s)) {
      printf "| %s | %.0f | %.0f | %.3f | %.3f | %.2f | %s | %s | %d%s |\n", label[s], m(s, 1), m(s, 2),
        m(s, 3), m(s, 4), m(s, 5), values[s, 6] == "" ? "–" : sprintf("%.2f", m(s, 6)),
        best == "" ? "–" : sprintf("%.2f", ratio(mean_tp(s), mean_tp(best))), runs[s],
        failed[s] ? sprintf(" (%d failed)", failed[s]) : ""
    } else if (failed[s]) {
      printf "| %s | failed | | | | | | | 0 (%d failed) |\n", label[s], failed[s]
    } else if (missing[s]) {
      printf "| %s | not installed | | | | | | | |\n", label[s]
    }
  }

  print ""
  print "| goal | measured | target | met |"
  print "|---|--:|---|---|"
  d = "velmor-direct"; r = "velmor-relayed"
  if (has(d) && best != "") {
    goal("direct throughput ÷ best peer's (" label[best] ")", ratio(mean_tp(d), mean_tp(best)),
      "≥ 3", ratio(mean_tp(d), mean_tp(best)) >= 3, "×")
    goal("direct CPU-s/GB ÷ best peer's (" label[best_cpu] ")", ratio(m(d, 5), m(best_cpu, 5)),
      "≤ 0.5", ratio(m(d, 5), m(best_cpu, 5)) <= 0.5, "×")
    goal("direct ping avg ÷ best peer's (" label[best_ping] ")", ratio(m(d, 3), m(best_ping, 3)),
      "≤ 1", ratio(m(d, 3), m(best_ping, 3)) <= 1, "×")
  }
  if (has(r) && has("nebula-relay"))
    goal("relayed throughput ÷ nebula via relay", ratio(mean_tp(r), mean_tp("nebula-relay")), "≥ 1.5",
      ratio(mean_tp(r), mean_tp("nebula-relay")) >= 1.5, "×")
  for (k = 0; k < 2; k++) {
    s = k ? r : d
    if (!has(s)) continue
    lo = m(s, 1) < m(s, 2) ? m(s, 1) : m(s, 2)
    hi = m(s, 1) < m(s, 2) ? m(s, 2) : m(s, 1)
    goal(label[s] ": slower direction ÷ faster", ratio(lo, hi), "≥ 0.8", ratio(lo, hi) >= 0.8, "")
  }

  print ""
  print "Medians per system of TCP retransmissions (both streams), drops on the tunnel devices'"
  print "transmit queues and UDP receive-buffer errors (both namespaces):"
  print ""
  for (i = 1; i <= 8; i++) {
    s = order[i]
    if (has(s)) printf "- %s: %d retransmissions, %d TUN drops, %d UDP RcvbufErrors\n", label[s],
      m(s, 7), m(s, 8), m(s, 9)
  }
}
