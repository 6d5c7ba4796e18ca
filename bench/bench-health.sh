#!/usr/bin/env bash
# Connection health against a real v2ray server on loopback, system-proxy mode: seconds from the
# server going silent to "no signal", from its return (and from a restart at once, as after a
# network change or a resume) to the first answer through the tunnel, and the gap of a server
# switch while connected, medians of 3 rounds; what the health checks cost an idle tunnel per
# hour (bytes, client CPU seconds). Goals: no signal within 10 s, traffic within 3 s of a return
# (2 s of a resume), under 100 KB and 1 s an hour. Then (root: a namespace lab) the soak of the
# tunnel benchmark with a server outage in every tenth cycle: nothing may be left behind.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
failed=0
"$ROOT/build/bin/bench_health" "${1:-3}" || failed=1
if [ "$(id -u)" -eq 0 ]; then
    bash "$ROOT/bench/bench-tunnel.sh" --soak-with-outages || failed=1
else
    echo "soak: not measured (needs root for network namespaces and nftables)"
    failed=1
fi
exit $failed
