#!/usr/bin/env bash
# Connected home tab at the default window size (420 × 860): CPU per second with the button's dot
# network and the background animating, divided by the same page frozen (idle, and redrawn every
# frame); CPU per frame animating over frozen-redrawn (target ≤ 1.5); frame times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bin/bench_home" "${1:-5}"
