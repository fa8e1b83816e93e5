#!/usr/bin/env bash
# The window's read and decision figures of one run, side by side, each
# against its own floor measured in that run:
#   the cached thread index against GET /api/product on the same server, one
#   request at a time (<= 2x) and at 64 connections (p99 <= 2x, requests per
#   second >= 0.5x); GET /api/day (<= 2x its floor); POST /api/agenda/observe
#   (<= 1.5x); the month view (<= 2x); GET /api/product p99 at 64 connections
#   against nginx serving a file of the same size (<= 1.5x); a thread whose
#   chat holds 5,000 messages among 200 threads against 500 (index and detail
#   <= 1.2x each); the decision of POST /api/agency/decide (<= 1.5x), with
#   the whole route and its execution pass's commits beside it.
# Usage: window-figures.sh <build dir> [seconds per wrk load]
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
programs=(thread_index_bench day_view_bench day_in_use_bench calendar_view_bench agency_decide_bench)
for p in "${programs[@]}"; do
  [ -x "$build/bench/$p" ] || { echo "window_figures: $build/bench/$p is not built"; exit 1; }
done
for p in "${programs[@]}"; do
  echo "== $p"
  set +e
  "$build/bench/$p" --benchmark_out="$out/$p.json" --benchmark_out_format=json 2>&1 | tee "$out/$p.log"
  set -e
done
echo "== run-wrk.sh"
"$here/run-wrk.sh" "$build" "$secs" 2>&1 | tee "$out/wrk.log" || true
python3 - "$out" <<'PY'
import json, os, re, sys
out = sys.argv[1]

def runs(program):
    path = os.path.join(out, program + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    return {b["name"].split("/")[0]: b for b in data.get("benchmarks", [])}

rows = []
def row(figure, value, goal, passed, note=""):
    rows.append((figure, value, goal, "met" if passed else "missed", note))

def counter(b, key):
    return b.get(key) if b else None

def judged(figure, program, bench, key, goal, at_most=True, note_keys=()):
    b = runs(program).get(bench)
    v = counter(b, key)
    if v is None:
        # A missed goal skips the benchmark with a message that leads with the figure.
        msg = b.get("error_message", "not run") if b else "not run"
        m = re.search(r"(\d+(?:\.\d+)?)x", msg)
        row(figure, "%.2fx" % float(m.group(1)) if m else "none", goal_text(goal, at_most), False, msg)
        return
    note = ", ".join("%s %.3g" % (k, b[k]) for k in note_keys if k in b)
    row(figure, "%.2fx" % v, goal_text(goal, at_most), v <= goal if at_most else v >= goal, note)

def goal_text(goal, at_most):
    return ("<= " if at_most else ">= ") + ("%g" % goal) + "x"

judged("cached thread index / GET /api/product, one at a time", "thread_index_bench", "BM_CachedIndexAgainstProduct",
       "ratio", 2, note_keys=("median_ms_cached", "median_ms_product"))
judged("cached thread index / GET /api/product, p99 at 64 connections", "thread_index_bench",
       "BM_CachedIndexAt64Connections", "p99_ratio", 2, note_keys=("index_p99_ms", "product_p99_ms"))
judged("cached thread index / GET /api/product, requests per second at 64 connections", "thread_index_bench",
       "BM_CachedIndexAt64Connections", "rps_ratio", 0.5, at_most=False,
       note_keys=("index_per_second", "product_per_second"))
judged("GET /api/day / its floor", "day_view_bench", "BM_DayAgainstFloor", "ratio", 2, note_keys=("day_ms",))
judged("POST /api/agenda/observe / its floor", "day_in_use_bench", "BM_ObserveRoute", "ratio", 1.5,
       note_keys=("route_ms", "floor_ms"))
cal = runs("calendar_view_bench")
m, f = cal.get("BM_MonthView"), cal.get("BM_MonthViewFloor")
if m and f and not m.get("error_occurred") and not f.get("error_occurred"):
    r = m["real_time"] / f["real_time"]
    row("month view / its floor", "%.2fx" % r, "<= 2x", r <= 2,
        "%.3g against %.3g %s" % (m["real_time"], f["real_time"], m.get("time_unit", "")))
else:
    row("month view / its floor", "none", "<= 2x", False, "not run")
wrk = open(os.path.join(out, "wrk.log")).read()
g = re.search(r"/api/product p99 vs nginx serving its (\d+)-byte answer as a file: ratio (\S+)", wrk)
if g and g.group(2) != "none":
    r = float(g.group(2))
    row("GET /api/product p99 / nginx, a file of the same size, 64 connections", "%.2fx" % r, "<= 1.5x", r <= 1.5,
        "%s bytes" % g.group(1))
else:
    row("GET /api/product p99 / nginx, a file of the same size, 64 connections", "none", "<= 1.5x", False,
        "wrk or nginx missing" if "skip:" in wrk else "not measured")
judged("uncached thread index, a chat of 5,000 among 200 threads / 500", "thread_index_bench",
       "BM_UncachedIndexWithAChatOf5000Against500", "ratio", 1.2, note_keys=("ms_5000", "ms_500"))
judged("thread detail, a chat of 5,000 / 500", "thread_index_bench", "BM_DetailWithAChatOf5000Against500", "ratio",
       1.2, note_keys=("ms_5000", "ms_500"))
judged("POST /api/agency/decide: the decision / its floor", "agency_decide_bench", "BM_DecideApproveAgainstBareUpdate",
       "ratio", 1.5, note_keys=("route_ratio", "decision_commits", "execution_commits"))

w = max(len(r[0]) for r in rows)
print()
print("window_figures: %-*s  %-8s %-8s %-7s %s" % (w, "figure", "value", "goal", "", "figures"))
for r in rows:
    print("window_figures: %-*s  %-8s %-8s %-7s %s" % (w, r[0], r[1], r[2], r[3], r[4]))
missed = sum(1 for r in rows if r[3] != "met")
print("window_figures: %d of %d goals met" % (len(rows) - missed, len(rows)))
PY
