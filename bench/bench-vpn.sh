#!/usr/bin/env bash
# VPN driver on loopback against a real v2ray server: connect latency (median of 5), a 200 MB
# download through our configuration divided by a minimal hand-written one (target >= 0.95) and by
# the direct download, and the CPU time of stats polling per minute.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bin/bench_vpn" "${1:-20}"
