#!/usr/bin/env bash
# Start-up and idle cost of the interface: time to the first rendered frame of QarnVPN against a
# minimal Qt Quick window (median of 5 each, alternating), CPU with the page background moving
# against frozen, resident memory at the splash screen, and what loading the web engine at start
# would add to the minimal window's first frame and memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bin"
python3 - "$BIN" <<'PY'
import os, re, socket, statistics, subprocess, sys, tempfile, time

bin_dir = sys.argv[1]
# A service that accepts and never answers keeps the client on its splash screen.
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(16)
port = silent.getsockname()[1]
data = tempfile.mkdtemp(prefix="qarn-bench-")
env = dict(os.environ,
           QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true",
           QARN_API_BASE=f"http://127.0.0.1:{port}", QARN_DATA_DIR=data)
# The render loop logs one pass when the window is exposed, before anything is drawn ("frame
# rendered in 0ms, sync=0, render=0, swap=0"); the first frame on screen is the first pass that
# drew and swapped.
frame = re.compile(rb"frame rendered in (\d+)ms, sync=(\d+), render=(\d+), swap=(\d+)")

def first_frame(cmd):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for line in p.stderr:
            drawn = frame.search(line)
            if drawn and any(int(g) > 0 for g in drawn.groups()):
                return (time.monotonic() - start) * 1000, p
        raise RuntimeError(f"{cmd[0]} ended without a frame")
    except Exception:
        p.kill(); p.wait(); raise

def stop(p):
    p.terminate()
    try: p.wait(5)
    except subprocess.TimeoutExpired: p.kill(); p.wait()

app, minimal = [os.path.join(bin_dir, "QarnVPN")], [os.path.join(bin_dir, "minimal_window")]
controls = [os.path.join(bin_dir, "minimal_controls_window")]
one_item = [os.path.join(bin_dir, "minimal_window"), "--one-item"]
web = [os.path.join(bin_dir, "minimal_web_engine_window")]
for cmd in (app, minimal, controls, one_item, web):  # warm the disk cache once for each
    first_frame(cmd)[1].kill()

def rss_mb(p):
    with open(f"/proc/{p.pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS")).split()[1]) / 1024

a, m, c, o, w, rss, rss_m, rss_w = [], [], [], [], [], [], [], []
for _ in range(5):
    ms, p = first_frame(minimal); m.append(ms)
    time.sleep(2); rss_m.append(rss_mb(p)); stop(p)
    ms, p = first_frame(web); w.append(ms)
    time.sleep(2); rss_w.append(rss_mb(p)); stop(p)
    ms, p = first_frame(one_item); o.append(ms); stop(p)
    ms, p = first_frame(controls); c.append(ms); stop(p)
    ms, p = first_frame(app); a.append(ms)
    time.sleep(2)  # still on the splash: the service never answers
    rss.append(rss_mb(p))
    stop(p)
ma, mm, mc, mo, mw = (statistics.median(x) for x in (a, m, c, o, w))
print("# Time from process start to the first rendered frame, median of 5 (alternating runs)")
print(f"first_frame_qarnvpn_ms: {ma:.0f}")
print(f"first_frame_minimal_ms: {mm:.0f}")
print(f"first_frame_ratio: {ma / mm:.2f} (target <= 1.20)")
print("# The same for an empty Material-style Controls window: the floor of any Controls program")
print(f"first_frame_controls_floor_ms: {mc:.0f}")
print(f"first_frame_controls_floor_ratio: {mc / mm:.2f}")
print("# The same window drawing one small QML rectangle: the floor of any window with content")
print(f"first_frame_one_item_floor_ms: {mo:.0f}")
print(f"first_frame_one_item_floor_ratio: {mo / mm:.2f}")
print(f"splash_rss_mb: {statistics.median(rss):.0f}")
print("# What the program saves by not loading the web engine at start: the bare window with the")
print("# web engine linked, initialised and imported (no page), against the bare window, 2 s after")
print("# the first frame for the memory")
print(f"first_frame_web_engine_window_ms: {mw:.0f}")
print(f"first_frame_web_engine_extra_ms: {mw - mm:.0f}")
print(f"first_frame_web_engine_ratio: {mw / mm:.2f}")
print(f"minimal_rss_mb: {statistics.median(rss_m):.0f}")
print(f"web_engine_window_rss_mb: {statistics.median(rss_w):.0f}")
print(f"web_engine_extra_rss_mb: {statistics.median(rss_w) - statistics.median(rss_m):.0f}")
PY
"$BIN/bench_background" 5
