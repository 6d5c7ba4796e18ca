#!/usr/bin/env bash
# Resident memory a user lives with: the program on the home tab after signing up through the
# captcha page (against qarn-service), once the page has closed, divided by the target of 160 MB,
# beside the same program on the sign-in screen; then the same after an hour's worth of live
# speed updates (3600, drawn as fast as they come), divided by the first figure, so that a slow
# growth shows. Beside them, in separate runs: the home tab of a program that signed in without
# ever opening the captcha page, and the smallest Qt Quick window drawing one item (what this
# machine's renderer costs any window).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QARN_SERVICE="$ROOT/build/bin/qarn-service"

"$ROOT/build/bin/minimal_window" --one-item &
pid=$!
sleep 4
kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
kill "$pid"
wait "$pid" 2>/dev/null || true
awk -v kb="$kb" 'BEGIN { printf "minimal_one_item_window_rss_mb: %.3f\n", kb / 1024 }'

"$ROOT/build/bin/bench_memory" --sign-in
exec "$ROOT/build/bin/bench_memory" "${1:-3600}"
