#!/usr/bin/env python3
"""The summary of one benchmark run: one row per measure with a goal or a ratio.

Reads the folder scripts/run-benchmarks fills (programs.tsv, NAME.log and,
for Google Benchmark programs, NAME.json) and writes PREFIX.md and
PREFIX.json, then prints the Markdown.

Measures come from two places:
- a Google Benchmark counter whose name holds "ratio" or "_over_"; its goal is
  the counter "goal_<name>" (or "goal_ratio" beside "ratio") when there is one;
- a printed line carrying a value and its goal, as in "2.10x  goal <= 3x",
  "name: 1.20 (goal <= 1.50)" or "ratio 0.40 (goal at most 0.50)".
A program that exits non-zero or runs past its bound gets a row of its own, and
so does one that printed no measure. The JSON names every miss under "misses"
(a measure past its goal, an error, a bad exit, a time-out, no measure
printed) and counts them under "counts".

A Google Benchmark counter "goal_<name>" is the goal of the counter <name>,
else of the shortest counter ending in "_<name>" (goal_rss_mb of peak_rss_mb),
and goal_ms with no such counter that of the benchmark's own time in ms;
"goal_met" is a goal of its own, met when not 0. Of the aggregates of a
repeated benchmark only the mean and the median are read.
"""
import json
import re
import sys
from pathlib import Path

STANDARD = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
    "aggregate_unit", "error_occurred", "error_message", "label", "bytes_per_second", "items_per_second",
}
LINE = re.compile(
    r"(?P<val>-?[0-9]+(?:\.[0-9]+)?)\s*x?\s*[;,(]?\s*\(?goals?:?\s*"
    r"(?P<op><=|>=|at most|at least|≤|≥)\s*(?P<goal>-?[0-9]+(?:\.[0-9]+)?)")


def fmt(v):
    if v is None:
        return "—"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, float):
        return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"
    return str(v)


def met(value, op, goal):
    if value is None or goal is None:
        return None
    return value >= goal if op in (">=", "at least", "≥") else value <= goal


TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}


def goal_rows(program, b):
    """(measure, value, goal, op) of one benchmark entry of the JSON."""
    name = b.get("name", "?")
    counters = {k: float(v) for k, v in b.items()
                if k not in STANDARD and isinstance(v, (int, float)) and not isinstance(v, bool)}
    goals = {k[len("goal_"):]: v for k, v in counters.items() if k.startswith("goal_") and k != "goal_met"}
    values = {k: v for k, v in counters.items() if not k.startswith("goal")}
    out, paired = [], set()
    for what, goal in goals.items():
        key = what if what in values else min((k for k in values if k.endswith("_" + what)), key=len, default=None)
        if key is not None:
            out.append((f"{name} {key}", values[key], goal, "<="))
            paired.add(key)
        elif what == "ms" and isinstance(b.get("real_time"), (int, float)) and b.get("time_unit") in TO_MS:
            out.append((f"{name} ms", float(b["real_time"]) * TO_MS[b["time_unit"]], goal, "<="))
    # A ratio without a goal is still shown.
    for key, value in values.items():
        if key not in paired and ("ratio" in key or "_over_" in key):
            out.append((f"{name} {key}", value, None, "<="))
    if "goal_met" in counters:
        out.append((f"{name} goal_met", counters["goal_met"], 1.0, ">="))
    return out


def from_json(program, path):
    rows = []
    try:
        doc = json.loads(path.read_text())
    except (OSError, ValueError):
        return rows
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("mean", "median"):
            continue
        if b.get("error_occurred"):
            rows.append({"program": program, "measure": b.get("name", "?"), "value": None, "goal": None,
                         "met": False, "note": b.get("error_message", "error")})
            continue
        for measure, value, goal, op in goal_rows(program, b):
            rows.append({"program": program, "measure": measure, "value": value,
                         "goal": None if goal is None else f"{op} {fmt(goal)}", "met": met(value, op, goal),
                         "note": ""})
    return rows


def from_log(program, path):
    rows = []
    try:
        lines = path.read_text(errors="replace").splitlines()
    except OSError:
        return rows
    for i, line in enumerate(lines):
        m = LINE.search(line)
        if not m:
            continue
        label = line[: m.start("val")].strip(" :;,")
        label = re.sub(r"\s+", " ", label)
        if (not label or label.lower().startswith("ratio")) and i >= 2:
            head = re.split(r"\s{2,}| p50 ", lines[i - 2].strip())[0]
            label = (head + " " + label).strip()
        value, goal, op = float(m.group("val")), float(m.group("goal")), m.group("op")
        rows.append({"program": program, "measure": label or "(unnamed)", "value": value,
                     "goal": f"{op} {fmt(goal)}", "met": met(value, op, goal), "note": ""})
    return rows


def summarise(folder):
    """(programs, rows, misses, counts) of one run's folder."""
    limit_note = "ran past its time bound"
    programs, rows = [], []
    tsv = folder / "programs.tsv"
    for line in tsv.read_text().splitlines() if tsv.exists() else []:
        name, rc, ms = line.split("\t")
        rc = int(rc)
        programs.append({"program": name, "exit": rc, "seconds": round(int(ms) / 1000.0, 1)})
        found = from_json(name, folder / f"{name}.json") + from_log(name, folder / f"{name}.log")
        if rc != 0:
            note = limit_note if rc in (124, 137) else f"exit {rc}"
            rows.append({"program": name, "measure": "(program)", "value": None, "goal": None, "met": False,
                         "note": note})
        elif not found:
            # Every program has a row: one that printed no measure misses.
            rows.append({"program": name, "measure": "(program)", "value": None, "goal": None, "met": False,
                         "note": "no measure printed"})
        rows.extend(found)
    misses = []
    for r in rows:
        if r["met"] is not False:
            continue
        why = r["note"] or (f"{fmt(r['value'])}, goal {r['goal']}" if r["value"] is not None else "missed")
        misses.append({"program": r["program"], "measure": r["measure"], "why": why})
    counts = {
        "programs": len(programs),
        "failed": sum(1 for p in programs if p["exit"] != 0),
        "timed_out": sum(1 for p in programs if p["exit"] in (124, 137)),
        "silent": sum(1 for r in rows if r["note"] == "no measure printed"),
        "measures": sum(1 for r in rows if r["measure"] != "(program)"),
        "measures_missed": sum(1 for r in rows if r["met"] is False and r["measure"] != "(program)"),
        "misses": len(misses),
    }
    return programs, rows, misses, counts


def main():
    folder, prefix = Path(sys.argv[1]), sys.argv[2]
    programs, rows, misses, counts = summarise(folder)
    total = sum(p["seconds"] for p in programs)
    # The run's own wall time: below the programs' sum when they ran side by side.
    try:
        wall = int((folder / "wall_ms").read_text().strip()) / 1000.0
    except (OSError, ValueError):
        wall = None
    md = ["# Benchmark run", "",
          f"{counts['programs']} programs in {total / 60:.1f} min"
          + (f" ({wall / 60:.1f} min wall)" if wall is not None and abs(wall - total) >= 60 else "")
          + f"; {counts['failed']} did not finish well, {counts['silent']} printed no measure; "
          f"{counts['measures_missed']} of {counts['measures']} measures missed their goal.", "",
          "| program | measure | goal | ratio | met |", "|---|---|---|---|---|"]
    for r in rows:
        value = fmt(r["value"]) if r["value"] is not None else r["note"] or "—"
        md.append(f"| {r['program']} | {r['measure'].replace('|', '/')} | {r['goal'] or '—'} | {value} | "
                  f"{fmt(r['met'])} |")
    md += ["", "| program | exit | seconds |", "|---|---|---|"]
    md += [f"| {p['program']} | {p['exit']} | {p['seconds']} |" for p in programs]
    if misses:
        md += ["", "## Misses", ""] + [f"- {m['program']}: {m['measure']}: {m['why']}" for m in misses]
    text = "\n".join(md) + "\n"
    Path(prefix + ".md").write_text(text)
    doc = {"counts": counts, "misses": misses, "programs": programs, "measures": rows}
    if wall is not None:
        doc["wall_seconds"] = round(wall, 1)
    Path(prefix + ".json").write_text(json.dumps(doc, indent=1) + "\n")
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
