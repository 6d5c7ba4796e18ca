#!/usr/bin/env bash
# Whole-device mode against the system-proxy mode, driven by `qarnctl connect` (the application's
# driver) in the two-namespace lab of tools/netns-lab.sh (root), through one real v2ray server
# and one link: 200 MB curl downloads in each mode taking turns over 5 rounds, the order flipping
# every round (target: whole-device / system-proxy >= 0.9, median of per-round ratios); start to
# CONNECTED in each mode (target: whole-device <= system-proxy + 200 ms, medians); the client
# side's CPU per GB in each mode (qarnctl, the core, the root helper and curl), and what the rules
# add; a soak of 100 connect/disconnect cycles in whole-device mode in one client process
# (bench_tunnel_soak), then its open fds, child processes and memory growth, and the namespace's
# nftables tables, policy rules, network devices and processes against before. Per-application
# routing: an excluded program against no tunnel, a tunnelled one with the exclusion loaded
# against whole-device mode without it, and the time from a change on the settings page to the
# change in force for a running program (bench_routing_change: applications, and sites, which
# replace the core). What cannot be measured is said and fails the run; no figure is made up.
#   bench-tunnel.sh --soak-with-outages   the soak alone, with a server outage in every tenth
#                                         cycle that the client must recover from by itself
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QARNCTL="$ROOT/build/bin/qarnctl"
SOAK="$ROOT/build/bin/bench_tunnel_soak"
CHANGE="$ROOT/build/bin/bench_routing_change"
LAB="$ROOT/tools/netns-lab.sh"
TARGET="$ROOT/build/tests/qarn-lab-target"
SIZE=$((200 * 1024 * 1024))
ROUNDS=5
CYCLES=100
TARGET_ADDR=203.0.113.10
SERVER_ADDR=198.51.100.1
FIGURES=("whole-device / system-proxy throughput" "connect whole-device minus system-proxy ms"
    "CPU added by the rules per GB ms" "excluded application / no tunnel throughput"
    "tunnelled with an exclusion / whole-device throughput"
    "settings change to rules in force, applications ms"
    "settings change to rules in force, sites ms" "soak")
OUTAGES=0
if [ "${1:-}" = "--soak-with-outages" ]; then
    OUTAGES=1
    FIGURES=("soak")
fi
failed=0

if [ "$OUTAGES" -eq 1 ]; then
    echo "# Soak of $CYCLES whole-device connect/disconnect cycles in one client process in a namespace"
    echo "# lab; every tenth (and the warm-up) with the server's link down until the client's recovery"
    echo "# says no signal and restarts the core, then back until the tunnel carries again."
else
    echo "# Whole-device mode and system-proxy mode through qarnctl connect in a namespace lab, same"
    echo "# core server and link; ${SIZE} byte downloads with curl, $ROUNDS rounds taking turns; soak of"
    echo "# $CYCLES cycles in one client process."
fi

not_measured() {
    echo "$1: not measured ($2)"
    failed=1
}

why=""
[ "$(id -u)" -eq 0 ] || why="needs root for network namespaces and nftables"
[ -n "$why" ] || [ -f "$LAB" ] || why="the namespace lab (tools/netns-lab.sh) is not in this tree"
[ -n "$why" ] || [ -x "$TARGET" ] || why="qarn-lab-target is not built"
[ -n "$why" ] || [ -x "$QARNCTL" ] || why="qarnctl is not built"
for tool in ip nft curl v2ray python3; do
    [ -n "$why" ] || command -v "$tool" >/dev/null || why="$tool is not installed"
done
if [ -n "$why" ]; then
    for figure in "${FIGURES[@]}"; do not_measured "$figure" "$why"; done
    exit 1
fi

NAME="qarnbench$$"
C="$NAME-c"
S="$NAME-s"
WORK=$(mktemp -d /tmp/qarn-bench-tunnel.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    bash "$LAB" down "$NAME" >/dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! bash "$LAB" up "$NAME" >"$WORK/lab.log" 2>&1; then
    for figure in "${FIGURES[@]}"; do not_measured "$figure" "netns-lab.sh up failed"; done
    exit 1
fi
ip netns exec "$S" "$TARGET" >"$WORK/target.log" 2>&1 &
pids+=($!)

# A VLESS server in the server namespace on a port that is free there.
port=$(ip netns exec "$S" python3 -c "
import socket; s = socket.socket(); s.bind(('$SERVER_ADDR', 0)); print(s.getsockname()[1])")
uuid=$(cat /proc/sys/kernel/random/uuid)
cat >"$WORK/server.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$SERVER_ADDR", "port": $port, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
ip netns exec "$S" v2ray -config "$WORK/server.json" >"$WORK/server.log" 2>&1 &
pids+=($!)
LINK="vless://$uuid@$SERVER_ADDR:$port?encryption=none&type=tcp#bench"
for _ in $(seq 100); do
    grep -q listening "$WORK/target.log" 2>/dev/null &&
        ip netns exec "$C" bash -c "exec 3<>/dev/tcp/$SERVER_ADDR/$port" 2>/dev/null && break
    sleep 0.1
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# CPU time in ms of a process and its live children (the core, the root helper).
tree_cpu_ms() {
    local pid=$1 total=0 p
    for p in "$pid" $(ps -o pid= --ppid "$pid"); do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
    done
    echo $((total * 1000 / $(getconf CLK_TCK)))
}

# Starts qarnctl connect in the client namespace (entered for the network only: `ip netns exec`
# mounts a sysfs of its own, without the cgroup hierarchy the helper matches applications in);
# extra arguments go to qarnctl. Sets SESSION_PID, SESSION_MS (start to
# CONNECTED) and SESSION_SOCKS, or SESSION_ERROR.
session_start() {
    local mode=$1 start
    shift
    SESSION_ERROR=""
    rm -f "$WORK/out" "$WORK/err"
    start=$(now_ms)
    nsenter --net="/run/netns/$C" env QARN_DATA_DIR="$WORK/data" "$QARNCTL" connect "$LINK" \
        --mode "$mode" "$@" >"$WORK/out" 2>"$WORK/err" &
    SESSION_PID=$!
    for _ in $(seq 2000); do
        grep -q '^state: CONNECTED' "$WORK/out" 2>/dev/null && break
        kill -0 "$SESSION_PID" 2>/dev/null || break
        sleep 0.01
    done
    SESSION_MS=$(($(now_ms) - start))
    if ! grep -q '^state: CONNECTED' "$WORK/out" 2>/dev/null; then
        SESSION_ERROR="no CONNECTED in $mode mode: $(tail -1 "$WORK/err")"
    elif grep -q 'whole-device mode unavailable' "$WORK/err"; then
        SESSION_ERROR="whole-device mode could not be had: $(grep 'whole-device' "$WORK/err" | head -1)"
    elif [ "$mode" = full ] && [ -z "$(ip netns exec "$C" nft list tables)" ]; then
        # A driver that ignores the mode would pass the proxy mode's figures off as its own.
        SESSION_ERROR="whole-device mode did not take effect (no nftables table while connected)"
    fi
    SESSION_SOCKS=$(sed -n 's/^proxy: socks5 127.0.0.1:\([0-9]*\),.*/\1/p' "$WORK/out")
    [ -n "$SESSION_ERROR" ] || [ -n "$SESSION_SOCKS" ] ||
        SESSION_ERROR="qarnctl named no local proxy"
}

session_stop() {
    kill -TERM "$SESSION_PID" 2>/dev/null
    wait "$SESSION_PID"
}

# Bytes per second of one download, or nothing when it failed; by the curl given second, if any.
download() {
    local socks=$1 curl=${2:-curl} args=(-s -o /dev/null --max-time 120 -w '%{size_download} %{speed_download}')
    if [ -n "$socks" ]; then args+=(--socks5 "127.0.0.1:$socks"); else args+=(--noproxy '*'); fi
    nsenter --net="/run/netns/$C" "$curl" "${args[@]}" "http://$TARGET_ADDR/bytes/$SIZE" |
        awk -v size="$SIZE" '$1 == size { print $2 }'
}

# One download in one mode: "rate cpu_ms_per_gb", or nothing on failure.
measure() {
    local mode=$1 rate socks="" before after curl_cpu
    session_start "$mode"
    if [ -n "$SESSION_ERROR" ]; then
        session_stop
        echo "error $SESSION_ERROR"
        return
    fi
    [ "$mode" = proxy ] && socks=$SESSION_SOCKS
    before=$(tree_cpu_ms "$SESSION_PID")
    local t0 t1
    # curl's time reaches this shell's children's time once it has been waited for.
    t0=$(awk '{ sub(/.*\) /, ""); print $14 + $15 }' /proc/$BASHPID/stat)
    rate=$(download "$socks")
    t1=$(awk '{ sub(/.*\) /, ""); print $14 + $15 }' /proc/$BASHPID/stat)
    after=$(tree_cpu_ms "$SESSION_PID")
    session_stop
    [ -n "$rate" ] || { echo "error curl failed in $mode mode"; return; }
    curl_cpu=$(((t1 - t0) * 1000 / $(getconf CLK_TCK)))
    awk -v r="$rate" -v c="$((after - before + curl_cpu))" -v s="$SIZE" \
        'BEGIN { printf "%s %.0f\n", r, c / (s / 1073741824) }'
}

if [ "$OUTAGES" -eq 0 ]; then
# Throughput and CPU, taking turns.
: >"$WORK/ratios"
: >"$WORK/full"
: >"$WORK/proxy"
error=""
for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then order="full proxy"; else order="proxy full"; fi
    for mode in $order; do
        result=$(measure "$mode")
        case "$result" in error*) error=${result#error }; break 2 ;; esac
        echo "$result" >>"$WORK/$mode"
    done
    paste -d' ' <(tail -1 "$WORK/full") <(tail -1 "$WORK/proxy") |
        awk '{ printf "%.4f\n", $1 / $3 }' >>"$WORK/ratios"
done
if [ -n "$error" ]; then
    not_measured "whole-device / system-proxy throughput" "$error"
    not_measured "CPU added by the rules per GB ms" "$error"
else
    echo "throughput whole-device MB/s: $(cut -d' ' -f1 "$WORK/full" | median | awk '{ printf "%.1f", $1 / 1048576 }')"
    echo "throughput system-proxy MB/s: $(cut -d' ' -f1 "$WORK/proxy" | median | awk '{ printf "%.1f", $1 / 1048576 }')"
    echo "whole-device / system-proxy throughput (target >= 0.9): $(median <"$WORK/ratios")"
    full_cpu=$(cut -d' ' -f2 "$WORK/full" | median)
    proxy_cpu=$(cut -d' ' -f2 "$WORK/proxy" | median)
    echo "client CPU per GB whole-device ms: $full_cpu"
    echo "client CPU per GB system-proxy ms: $proxy_cpu"
    echo "CPU added by the rules per GB ms: $((full_cpu - proxy_cpu))"
fi

# Per-application routing: a copy of curl excluded from the tunnel against no tunnel at all
# (target >= 0.95), and curl through the tunnel with that exclusion loaded against whole-device
# mode without it (target >= 0.97); taking turns as above.
EXCLUDED="$WORK/curl-excluded"
cp "$(command -v curl)" "$EXCLUDED"
: >"$WORK/excluded-ratios"
: >"$WORK/tunnelled-ratios"
error=""
linked=0
for round in $(seq "$ROUNDS"); do
    plain=$(download "")
    session_start full --except "$EXCLUDED"
    [ -z "$SESSION_ERROR" ] || { session_stop; error=$SESSION_ERROR; break; }
    # Where the helper cannot mark the excluded program's sockets, the route device stays away.
    ip netns exec "$C" ip link show dev qarn0 >/dev/null 2>&1 && linked=$((linked + 1))
    # The helper finds a new process of a selected program within half a second; a connection
    # it opened before that keeps the tunnel. So the copy waits for its address on its input.
    excluded=$( (sleep 1.5; echo "url = \"http://$TARGET_ADDR/bytes/$SIZE\"") |
        nsenter --net="/run/netns/$C" "$EXCLUDED" -K - -s -o /dev/null --max-time 120 --noproxy '*' \
            -w '%{size_download} %{speed_download}' | awk -v size="$SIZE" '$1 == size { print $2 }')
    tunnelled=$(download "")
    session_stop
    session_start full
    [ -z "$SESSION_ERROR" ] || { session_stop; error=$SESSION_ERROR; break; }
    whole=$(download "")
    session_stop
    [ -n "$plain" ] && [ -n "$excluded" ] && [ -n "$tunnelled" ] && [ -n "$whole" ] ||
        { error="a download failed"; break; }
    awk -v a="$excluded" -v b="$plain" 'BEGIN { printf "%.4f\n", a / b }' >>"$WORK/excluded-ratios"
    awk -v a="$tunnelled" -v b="$whole" 'BEGIN { printf "%.4f\n", a / b }' >>"$WORK/tunnelled-ratios"
done
if [ -n "$error" ]; then
    not_measured "excluded application / no tunnel throughput" "$error"
    not_measured "tunnelled with an exclusion / whole-device throughput" "$error"
else
    echo "excluded application / no tunnel throughput (target >= 0.95): $(median <"$WORK/excluded-ratios")"
    echo "tunnelled with an exclusion / whole-device throughput (target >= 0.97): $(median <"$WORK/tunnelled-ratios")"
    echo "rounds with the route device up beside the exclusion: $linked of $ROUNDS"
fi

# From a change on the settings page to the change in force for a running program: through the
# application's controller, entered for the network only (the helper finds programs in the
# machine's cgroup hierarchy); recovery's check that a replaced core carries asks the target.
if [ ! -x "$CHANGE" ]; then
    not_measured "settings change to rules in force, applications ms" "bench_routing_change is not built"
    not_measured "settings change to rules in force, sites ms" "bench_routing_change is not built"
else
    nsenter --net="/run/netns/$C" env QARN_DATA_DIR="$WORK/change-data" \
        QARN_PROBE_URL="http://$TARGET_ADDR/" "$CHANGE" "$LINK" "$ROUNDS" 2>"$WORK/change.log" ||
        failed=1
fi

# Start to CONNECTED, taking turns.
: >"$WORK/ms-full"
: >"$WORK/ms-proxy"
error=""
for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then order="full proxy"; else order="proxy full"; fi
    for mode in $order; do
        session_start "$mode"
        session_stop
        [ -z "$SESSION_ERROR" ] || { error=$SESSION_ERROR; break 2; }
        echo "$SESSION_MS" >>"$WORK/ms-$mode"
    done
done
if [ -n "$error" ]; then
    not_measured "connect whole-device minus system-proxy ms" "$error"
else
    full_ms=$(median <"$WORK/ms-full")
    proxy_ms=$(median <"$WORK/ms-proxy")
    echo "connect whole-device ms: $full_ms"
    echo "connect system-proxy ms: $proxy_ms"
    echo "connect whole-device minus system-proxy ms (target <= 200): $((full_ms - proxy_ms))"
fi

fi

# The soak, and what the namespace holds before and after it.
footprint() {
    echo "$(ip netns exec "$C" nft list tables | wc -l) $(($(ip -n "$C" -4 rule | wc -l) + $(ip -n "$C" -6 rule | wc -l))) $(ip netns pids "$C" | wc -l) $(ip -n "$C" -o link | wc -l)"
}
read -r tables_before rules_before procs_before links_before <<<"$(footprint)"
if [ ! -x "$SOAK" ]; then
    not_measured "soak" "bench_tunnel_soak is not built"
else
    soak_args=("$LINK" "$CYCLES")
    [ "$OUTAGES" -eq 0 ] || soak_args+=("$S")
    ip netns exec "$C" env QARN_DATA_DIR="$WORK/data" "$SOAK" "${soak_args[@]}" || failed=1
    read -r tables_after rules_after procs_after links_after <<<"$(footprint)"
    for pair in "nftables tables:$tables_before:$tables_after" "policy rules:$rules_before:$rules_after" \
        "network devices:$links_before:$links_after" "namespace processes:$procs_before:$procs_after"; do
        IFS=: read -r what before after <<<"$pair"
        verdict=""
        [ "$before" = "$after" ] || { verdict=" (FAILED)"; failed=1; }
        echo "soak $what before/after: $before/$after$verdict"
    done
fi
exit $failed
