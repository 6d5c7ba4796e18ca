#!/usr/bin/env bash
# Runs every bench/bench-*.sh (each prints `name: value` lines, side-by-side figures of one run)
# and gathers them in build/bench/report.md. Names given as arguments (`fuzz`, `vpn` …) run only
# those benchmarks. Exits non-zero when a script fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/bench"
mkdir -p "$OUT"
REPORT="$OUT/report.md"
# A partial run keeps the full report and writes its own.
[ $# -gt 0 ] && REPORT="$OUT/report-$(IFS=-; echo "$*").md"
{
    echo "# QarnVPN benchmarks"
    echo
    echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores. Each figure is measured beside what it is"
    echo "compared with, in the same run; ratios are figure ÷ comparison, except target ratios,"
    echo "which divide a figure by a fixed goal."
} >"$REPORT"
failed=0
scripts=("$ROOT"/bench/bench-*.sh)
if [ $# -gt 0 ]; then
    scripts=()
    for name in "$@"; do scripts+=("$ROOT/bench/bench-$name.sh"); done
fi
for script in "${scripts[@]}"; do
    [ -e "$script" ] || { echo "no benchmark $script" >&2; failed=1; continue; }
    name=$(basename "$script" .sh)
    echo "== $name" >&2
    log="$OUT/$name.log"
    if bash "$script" >"$log" 2>"$OUT/$name.err"; then status=ok; else status="FAILED ($?)"; failed=1; fi
    cat "$log"
    {
        echo
        echo "## ${name#bench-} ($status)"
        echo
        # Lines starting with '#' are the script's own explanation.
        grep '^#' "$log" | sed 's/^# \{0,1\}//'
        echo
        echo "| figure | value |"
        echo "|---|---|"
        grep -v '^#' "$log" | grep ':' | sed 's/^\([^:]*\): *\(.*\)$/| \1 | \2 |/'
    } >>"$REPORT"
done
echo "report: $REPORT" >&2
exit $failed
