#!/usr/bin/env bash
# VPN driver on loopback against real v2ray servers: connect latency (median of 5); 200 MB
# downloads through our configuration, a minimal hand-written one, ours without and with the
# traffic counters, and directly, taking turns over 5 rounds (ratios are medians of per-round ratios;
# target for ours over minimal >= 0.95), over plain TCP (VLESS) and TLS (Trojan); the client
# core's CPU per MB; the CPU time of sampling speeds per minute.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bin/bench_vpn" "${1:-20}"
