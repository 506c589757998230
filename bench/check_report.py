#!/usr/bin/env python3
"""Checks a benchmark report against the figures it was made from: the
figures file beside it (NAME.json) must be in its one-record-a-line form and
make the same report again; the medians and ratios of "Hestrovane beside its
floor", of the floor targets and of the runner's start against its floor are
recomputed from it (and, with --raw, from
the raw per-run data too, so that the figures file is shown true to it); the
summary that a README quotes between its bench-summary markers must be the
report's (for docs/benchmarks.md, the checkout's README.md).

    python3 bench/check_report.py results.md [--raw RAW.json] [--readme README.md]
"""

import argparse
import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compact  # noqa: E402  (after the path is set)
import report  # noqa: E402
import runner_cost  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The recorded run, which README.md quotes.
RECORDED = os.path.join(ROOT, "docs", "benchmarks.md")
# The report's row → the figure, as the figures file names it.
FIELDS = {"exec → all N workers running, pinned (ms)": "ready_ms",
          "launcher start-up CPU (ms)": "launcher_start_cpu_ms"}
TARGETS = {"exec → all N workers pinned": "ready_ms",
           "launcher start-up CPU": "launcher_start_cpu_ms"}
# The same figures in the raw data of one run.
RAW_FIELDS = {"ready_ms": "ready_ms", "launcher_start_cpu_ms": "launcher_cpu_to_ready_ms"}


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


def check_floor(lines, every):
    problems = []
    has_section = "## Hestrovane beside its floor" in lines
    if every and not has_section:
        problems.append("the figures have runs beside the floor, the report no section")
    for n, series in every.items():
        rows = section_lines(lines, n) if has_section else []
        for label, field in FIELDS.items():
            _tool, _floor, ratio = ratio_of_medians(series, field)
            row = next((r for r in rows if r.startswith(f"| {label} |")), None)
            cells = row.split(" | ") if row else []
            if len(cells) < 4 or cells[3] != f"{ratio:.2f}×":
                problems.append(f"N={n}, {label}: the report says "
                                f"{cells[3] if len(cells) > 3 else 'nothing'}, "
                                f"the figures {ratio:.2f}×")
        for label, field in TARGETS.items():
            tool, floor, ratio = ratio_of_medians(series, field)
            row = next((r for r in lines if r.startswith(f"| N={n}: {label} ")), None)
            if row is None and "## Targets" in lines:
                problems.append(f"N={n}: the targets lack '{label}'")
            elif row is not None and f"({ratio:.2f}×;" not in row:
                problems.append(f"N={n}, target {label}: the report says {row!r}, the "
                                f"figures {tool:.3g} vs {floor:.3g} ({ratio:.2f}×)")
    return problems


def check_runner(lines, cost):
    """The runner's start target against its floor, as the figures give it."""
    problems = []
    for n, size in ((cost or {}).get("sizes") or {}).items():
        floor, runner, ratio = runner_cost.start_ratio(size)
        if ratio is None:
            continue
        label = (f"| N={n}: exec → all workers pinned ≤ {runner_cost.START_LIMIT:g} × the "
                 "runner floor |")
        row = next((r for r in lines if r.startswith(label)), None)
        if row is None:
            problems.append(f"N={n}: the runner's targets lack its start against its floor")
        elif f"({ratio:.2f}×;" not in row:
            problems.append(f"N={n}, the runner's start: the report says {row!r}, the figures "
                            f"{runner:.3g} vs {floor:.3g} ({ratio:.2f}×)")
    return problems


def check_raw(figures, raw):
    """The figures' floor medians against the raw runs they were taken from."""
    problems = []
    if raw.get("meta", {}).get("revision") != figures["meta"].get("revision"):
        problems.append("the raw data names another revision than the figures")
    for n, series in (raw.get("floor_series") or {}).items():
        kept = (figures.get("floor_series") or {}).get(n)
        if kept is None:
            problems.append(f"N={n}: the raw data has runs beside the floor, the figures none")
            continue
        for field, raw_field in RAW_FIELDS.items():
            want = ratio_of_medians(series, raw_field)[2]
            got = ratio_of_medians(kept, field)[2]
            if f"{want:.2f}" != f"{got:.2f}":
                problems.append(f"N={n}, {field}: the figures give {got:.2f}×, the raw data "
                                f"{want:.2f}×")
    return problems


def files_of(markdown_path, text):
    """The file names that the report links, as run.py passed them."""
    stem = os.path.splitext(os.path.basename(markdown_path))[0]
    files = {"json": stem + ".json"}
    note = re.search(r"^\(No plot: (.*)\.\)$", text, re.M)
    if note:
        files["svg_note"] = note.group(1)
    else:
        files["svg"] = stem + ".svg"
    return files


def check_readme(readme_path, figures):
    """README's summary, between its markers, against the one the figures make."""
    with open(readme_path) as source:
        quoted = report.between_markers(source.read())
    if quoted is None:
        return [f"{readme_path} has no bench-summary markers"]
    want = report.summary(report.Figures(figures), figures["meta"])
    if quoted != want:
        first = next(i for i, (a, b) in enumerate(zip(quoted.splitlines() + [""],
                                                      want.splitlines() + [""])) if a != b)
        return [f"{readme_path}: the summary between its markers is not the one the figures "
                f"make (first difference at its line {first + 1})"]
    return []


def check(markdown_path, raw_path=None, readme_path=None):
    json_path = report.json_name(markdown_path)
    with open(json_path) as source:
        kept_text = source.read()
    figures = json.loads(kept_text)
    with open(markdown_path) as source:
        text = source.read()
    problems = []
    if not compact.is_figures(figures):
        return [f"{json_path} is no figures file (format {figures.get('format')!r})"]
    if compact.dumps(figures) + "\n" != kept_text:
        problems.append(f"{json_path} is not in its one-record-a-line form")
    again = report.render(figures, figures["meta"], files_of(markdown_path, text))
    if again != text:
        first = next(i for i, (a, b) in enumerate(zip(again.splitlines() + [""],
                                                      text.splitlines() + [""])) if a != b)
        problems.append(f"the figures make another report (first difference at line "
                        f"{first + 1})")
    problems += check_floor(text.splitlines(), figures.get("floor_series") or {})
    problems += check_runner(text.splitlines(), figures.get("runner_cost"))
    if raw_path:
        with open(raw_path) as source:
            problems += check_raw(figures, json.load(source))
    if readme_path:
        problems += check_readme(readme_path, figures)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--raw", help="the raw per-run data of the same run")
    parser.add_argument("--readme",
                        help="a README.md whose bench-summary must be this report's summary "
                             "(default: the checkout's README.md for docs/benchmarks.md)")
    args = parser.parse_args()
    readme = args.readme
    if readme is None and os.path.abspath(args.report) == RECORDED:
        readme = os.path.join(ROOT, "README.md")
    problems = check(args.report, args.raw, readme)
    for problem in problems:
        print(f"{args.report}: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
