#!/usr/bin/env bash
# Puts the tunnel's bandwidth estimates on a shaped loopback beside iperf3's
# figures on the same shaping. Run by hand; nothing is gated on it.
# Each measurement runs in a network namespace of its own (unshare -rn) with
# loopback up at MTU 1500 (at 65536 the 4 kb bucket drops large segments and
# TCP stalls) and a 400 kbit/s token bucket on it.
# Usage: tools/bandwidth_shaped_compare.sh [build directory, default build]
set -euo pipefail

build=${1:-build}
test_binary="$build/bin/tunnel_socket_bandwidth_shaped_test"
shaping="tc qdisc replace dev lo root tbf rate 400kbit burst 4kb latency 100ms"
setup="ip link set lo up && ip link set lo mtu 1500"

command -v iperf3 >/dev/null || { echo "iperf3 is missing (scripts/install-deps)" >&2; exit 1; }
[ -x "$test_binary" ] || { echo "$test_binary is missing: build it first" >&2; exit 1; }

# iperf3 -J: the receiver's figure of one 5 s run, in bit/s.
iperf_run() {
  local direction=$1
  unshare -rn bash -c "
    $setup && $shaping
    iperf3 -s -B 127.0.0.1 >/dev/null 2>&1 &
    server=\$!
    for attempt in \$(seq 20); do
      timeout 30 iperf3 -c 127.0.0.1 -t 5 $direction -J > /tmp/iperf3_shaped.\$\$ 2>/dev/null && break
      sleep 0.2  # the server is not listening yet
    done
    kill \$server
    cat /tmp/iperf3_shaped.\$\$; rm -f /tmp/iperf3_shaped.\$\$" |
    python3 -c '
import json, sys
end = json.load(sys.stdin)["end"]
figures = [end["sum_received"]] + ([end["sum_received_bidir_reverse"]] if "sum_received_bidir_reverse" in end else [])
print(" ".join(str(int(figure["bits_per_second"])) for figure in figures))'
}

tunnel=$(unshare -rn env TB_BANDWIDTH_NAMESPACE=1 "$test_binary" \
           --gtest_filter=TunnelBandwidthShaped.inside_namespace | grep -E '^(UNSHAPED|SHAPED) ')
upload=$(iperf_run "")
download=$(iperf_run "-R")
# Both ways at once, as the two bursts of the tunnel's test overlap.
both=($(iperf_run "--bidir"))

echo "$tunnel"
echo "IPERF3 shaped client->server=$upload server->client=$download (bit/s, TCP, 5 s each)"
echo "IPERF3 shaped both ways at once: client->server=${both[0]} server->client=${both[1]:-?}"
