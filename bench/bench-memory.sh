#!/usr/bin/env bash
# Resident memory a user lives with: the program on the home tab after signing up through the
# captcha page (against qarn-service), once the page has closed, beside the same program on the
# sign-in screen; then the same after an hour's worth of live speed updates (3600, drawn as fast
# as they come), divided by the first figure, so that a slow growth shows. The floor is the
# smallest Qt Quick window drawing one item, at the same size on the same renderer in the same
# session (what this machine's renderer and toolkit cost any window); each home figure is also
# divided by it (goal: at most 1.3). Beside them, in a separate run: the home tab of a program
# that signed in without ever opening the captcha page. The `_anon_` figures are the part of a
# figure that is not mapped from files (heap, the renderer's buffers and compiled shaders).
#
# Every program here finds Qt's shader cache as a second start of the program would: the floor
# is read from its second start (the first fills the cache), and the home tab is measured after
# the sign-in run has drawn the same screens.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QARN_SERVICE="$ROOT/build/bin/qarn-service"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Prints VmRSS and RssAnon of a process in kB.
memory_kb() { awk '/^VmRSS:|^RssAnon:/ {printf "%s ", $2}' "/proc/$1/status"; }

floor_kb=""
for start in warm-up measured; do
    "$ROOT/build/bin/minimal_window" --one-item &
    pid=$!
    sleep 6
    [ "$start" = measured ] && floor_kb=$(memory_kb "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
read -r floor anon <<<"$floor_kb"
awk -v kb="$floor" -v anon="$anon" 'BEGIN {
    printf "minimal_one_item_window_rss_mb: %.3f\n", kb / 1024
    printf "minimal_one_item_window_rss_anon_mb: %.3f\n", anon / 1024 }'

"$ROOT/build/bin/bench_memory" --sign-in >"$out"
"$ROOT/build/bin/bench_memory" "${1:-3600}" >>"$out"
cat "$out"
# Each home figure against the floor.
awk -v floor="$floor" '/^home_after_(signin|signup|hour)_rss_mb:/ {
    name = $1; sub(/_rss_mb:$/, "", name)
    printf "%s_vs_one_item_window: %.3f\n", name, $2 * 1024 / floor }' "$out"
