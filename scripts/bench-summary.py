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
so does one that printed no measure.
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


def from_json(program, path):
    rows = []
    try:
        doc = json.loads(path.read_text())
    except (OSError, ValueError):
        return rows
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            rows.append({"program": program, "measure": b.get("name", "?"), "value": None, "goal": None,
                         "met": False, "note": b.get("error_message", "error")})
            continue
        for key, value in b.items():
            if key in STANDARD or key.startswith("goal") or not isinstance(value, (int, float)):
                continue
            if "ratio" not in key and "_over_" not in key:
                continue
            goal = b.get("goal_" + key, b.get("goal_ratio") if key == "ratio" else None)
            rows.append({"program": program, "measure": f"{b.get('name', '?')} {key}", "value": float(value),
                         "goal": goal, "met": met(float(value), "<=", goal), "note": ""})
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


def main():
    folder, prefix = Path(sys.argv[1]), sys.argv[2]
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
            # Every program has a row: one that printed no ratio says so.
            rows.append({"program": name, "measure": "(program)", "value": None, "goal": None, "met": None,
                         "note": "no ratio or goal printed"})
        rows.extend(found)
    for r in rows:
        if isinstance(r["goal"], (int, float)):
            r["goal"] = f"<= {fmt(float(r['goal']))}"
    total = sum(p["seconds"] for p in programs)
    # The run's own wall time: below the programs' sum when they ran side by side.
    try:
        wall = int((folder / "wall_ms").read_text().strip()) / 1000.0
    except (OSError, ValueError):
        wall = None
    failed = [p["program"] for p in programs if p["exit"] != 0]
    missed = [r for r in rows if r["met"] is False and r["measure"] != "(program)"]
    md = ["# Benchmark run", "",
          f"{len(programs)} programs in {total / 60:.1f} min"
          + (f" ({wall / 60:.1f} min wall)" if wall is not None and abs(wall - total) >= 60 else "")
          + f"; {len(failed)} did not finish well; "
          f"{len(missed)} measures missed their goal.", "",
          "| program | measure | goal | ratio | met |", "|---|---|---|---|---|"]
    for r in rows:
        value = fmt(r["value"]) if r["value"] is not None else r["note"] or "—"
        md.append(f"| {r['program']} | {r['measure'].replace('|', '/')} | {r['goal'] or '—'} | {value} | "
                  f"{fmt(r['met'])} |")
    md += ["", "| program | exit | seconds |", "|---|---|---|"]
    md += [f"| {p['program']} | {p['exit']} | {p['seconds']} |" for p in programs]
    text = "\n".join(md) + "\n"
    Path(prefix + ".md").write_text(text)
    doc = {"programs": programs, "measures": rows}
    if wall is not None:
        doc["wall_seconds"] = round(wall, 1)
    Path(prefix + ".json").write_text(json.dumps(doc, indent=1) + "\n")
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
