#!/usr/bin/env bash
# Speed-test accuracy: the engine's download and upload rates against a loopback peer paced at
# 2, 10 and 40 MB/s, divided by the true rate and by curl's figure for the same peer (1.000 is
# exact; medians of 3 rounds, engine and curl taking turns); then the same through the VPN tunnel
# while connected to qarn-service's core (speed_tunnel_* figures).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QARN_SERVICE="$ROOT/build/bin/qarn-service" exec "$ROOT/build/bin/bench_speed" 2 10 40
