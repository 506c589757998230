#!/usr/bin/env python3
"""Checks a benchmark report against its raw data: recomputes, straight from
the JSON file, the medians and ratios of "Hestrovane beside its floor" and of
the floor targets, and fails where the Markdown says otherwise.

    python3 bench/check_report.py results.md   # reads results.json beside it
"""

import json
import os
import statistics
import sys

# The report's key → the field of one run of the helper's `run` mode.
FIELDS = {"exec → all N workers running, pinned (ms)": "ready_ms",
          "launcher start-up CPU (ms)": "launcher_cpu_to_ready_ms"}
TARGETS = {"exec → all N workers pinned": "ready_ms",
           "launcher start-up CPU": "launcher_cpu_to_ready_ms"}


def ratio_of_medians(series, field):
    tool = statistics.median(run[field] for run in series["runs"]["Hestrovane"])
    floor = statistics.median(run[field] for run in series["runs"]["floor"])
    return tool, floor, tool / floor


def section_lines(lines, n):
    """The table rows under "### N = n" of the section beside the floor."""
    start = lines.index("## Hestrovane beside its floor")
    rows, inside = [], False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("### "):
            inside = line.startswith(f"### N = {n} ")
        elif inside and line.startswith("| "):
            rows.append(line)
    return rows


def check(markdown_path):
    with open(os.path.splitext(markdown_path)[0] + ".json") as raw:
        data = json.load(raw)
    with open(markdown_path) as report:
        lines = report.read().splitlines()
    every = data.get("floor_series") or {}
    problems = []
    has_section = "## Hestrovane beside its floor" in lines
    if every and not has_section:
        problems.append("the raw data has runs beside the floor, the report no section")
    for n, series in every.items():
        rows = section_lines(lines, n) if has_section else []
        for label, field in FIELDS.items():
            tool, floor, ratio = ratio_of_medians(series, field)
            row = next((r for r in rows if r.startswith(f"| {label} |")), None)
            cells = row.split(" | ") if row else []
            if len(cells) < 4 or cells[3] != f"{ratio:.2f}×":
                problems.append(f"N={n}, {label}: the report says "
                                f"{cells[3] if len(cells) > 3 else 'nothing'}, "
                                f"the raw data {ratio:.2f}×")
        for label, field in TARGETS.items():
            tool, floor, ratio = ratio_of_medians(series, field)
            row = next((r for r in lines if r.startswith(f"| N={n}: {label} ")), None)
            if row is None and "## Targets" in lines:
                problems.append(f"N={n}: the targets lack '{label}'")
            elif row is not None and f"({ratio:.2f}×;" not in row:
                problems.append(f"N={n}, target {label}: the report says {row!r}, the raw "
                                f"data {tool:.3g} vs {floor:.3g} ({ratio:.2f}×)")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    problems = check(sys.argv[1])
    for problem in problems:
        print(f"{sys.argv[1]}: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
