#!/usr/bin/env bash
# Connected home tab at the default window size (420 × 860): CPU per second with the button's dot
# network and the background animating, divided by the same page frozen but redrawn every frame
# (target ≤ 1.5); frame time and CPU per frame of both.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bin/bench_home" "${1:-5}"
