#!/usr/bin/env bash
# Automatic server choice between pressing Connect and the start of the tunnel: seconds for 2 to
# 200 servers that never answer (the worst case), mixed and answering sets, a warm second press,
# and the target ratio: the slowest run over the fixed 6.5 s target (<= 1 meets it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bin/bench_auto_choice"
