#!/usr/bin/env bash
# Resident memory a user lives with: the program on the home tab after signing up through the
# captcha page (against qarn-service), once the web engine's page is gone, divided by the target
# of 160 MB, beside the same program on the sign-in screen before the web engine ever started;
# then the same after an hour's worth of live speed updates (3600, drawn as fast as
# they come), divided by the first figure, so that a slow growth shows.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QARN_SERVICE="$ROOT/build/bin/qarn-service" exec "$ROOT/build/bin/bench_memory" "${1:-3600}"
