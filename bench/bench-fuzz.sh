#!/usr/bin/env bash
# Fuzzes the share-link converter and the decoding of service answers with libFuzzer for a bounded
# time each (FUZZ_SECONDS, default 60). A crash is copied into tests/fuzz/corpus/<target>/ as a
# regression case (tst_fuzz_regressions replays it in every test run) and fails the benchmark.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
BUILD="$ROOT/build-fuzz"

# clang 16: clang 14 lacks the builtin behind libstdc++ 12's std::source_location.
if ! command -v clang++-16 >/dev/null || [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
    echo "installing clang 16 and its fuzzer runtime" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >&2
fi
[ -f "$BUILD/CMakeCache.txt" ] || (cd "$ROOT" && cmake --preset fuzz) >&2
cmake --build "$BUILD" --target fuzz_link fuzz_api_answer >&2

echo "# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, ${SECONDS_EACH} s per target,"
echo "# starting from the kept corpus (tests/fuzz/corpus). Compared with: no crash expected (0)."
failed=0
for target in link api_answer; do
    work="$BUILD/corpus/$target"
    crashes="$BUILD/crashes/$target"
    mkdir -p "$work" "$crashes"
    cp -n "$ROOT/tests/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
    log="$BUILD/fuzz-$target.log"
    set +e
    "$BUILD/bin/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$crashes/" -print_final_stats=1 "$work" >"$log" 2>&1
    rc=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    found=0
    for crash in "$crashes"/*; do
        [ -e "$crash" ] || continue
        found=$((found + 1))
        cp "$crash" "$ROOT/tests/fuzz/corpus/$target/regression-$(sha1sum "$crash" | cut -c1-12)"
        rm -f "$crash"
    done
    # No executions and no crash: the fuzzer never ran, so there is nothing to report as ok.
    if [ "$found" -eq 0 ] && ! [ "${runs:-0}" -gt 0 ] 2>/dev/null; then
        echo "$target: not measured, the fuzzer did not run (exit $rc, $log)"
        failed=1
        tail -40 "$log" >&2
        continue
    fi
    verdict=ok
    if [ "$found" -ne 0 ]; then verdict=FAIL; elif [ "$rc" -ne 0 ]; then verdict="FAIL, fuzzer exit $rc"; fi
    echo "$target executions: ${runs:-0} (${rate:-0}/s, corpus $(ls "$work" | wc -l) inputs)"
    echo "$target crashes: $found (ratio to expected 0: $verdict)"
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
        failed=1
        tail -40 "$log" >&2
    fi
done
exit $failed
