"""The report: Markdown tables, the summary (also kept in README.md between its
bench-summary markers) and the targets, from the figures."""

import os
import re
from math import nan

from figures import Figures, median, quartiles
from report_table import cpu_text, distribution, fmt, ratio, spread, table, verdict
import machine_load
import runner_cost
import targets

TOOL = "Hestrovane"

ROWS = [
    # key, label, unit, scale, with ratios
    ("ready_ms", "exec → all N workers running, pinned ‡", "ms", 1, True),
    ("exist_ms", "exec → all N workers exist", "ms", 1, True),
    ("launcher_start_cpu_ms", "launcher CPU time until then (start-up CPU)", "ms", 1, True),
    ("launcher_start_wait_ms", "launcher time waiting for a CPU until then", "ms", 1, False),
    ("worker_share_min", "worker share of its CPU (lowest)", "%", 100, True),
    ("worker_user_share", "worker CPU in user mode (rest: kernel) §", "%", 100, False),
    ("worker_wait_max", "worker time waiting for a CPU (largest)", "%", 100, False),
    ("target_busy_min", "target CPU busy (lowest)", "%", 100, True),
    ("launcher_cpu_ms", "launcher CPU time in the window", "ms", 1, True),
    ("launcher_threads", "launcher threads", "", 1, True),
    ("launcher_rss_kb", "launcher resident (VmRSS)", "MB", 1 / 1024, True),
    ("launcher_pss_kb", "launcher proportional (Pss)", "MB", 1 / 1024, True),
    ("worker_rss_kb_max", "worker resident (VmRSS, largest)", "MB", 1 / 1024, True),
    ("worker_pss_kb_max", "worker proportional (Pss, largest)", "MB", 1 / 1024, True),
    ("worker_threads_max", "worker threads", "", 1, True),
    ("teardown_ms", "SIGINT to group → no process left", "ms", 1, True),
    ("left", "processes left 500 ms after SIGINT", "", 1, False),
]
UNPINNED = ("stress-ng", "stress")


# ---- the per-N tables ------------------------------------------------------------

def _cell(fig, n, name, key, scale, noisy):
    values = [v * scale for v in fig.values(n, name, key)]
    if key == "teardown_ms":
        all_values = fig.values(n, name, key, keep_none=True)
        missing = sum(v is None for v in all_values)
        if missing:
            return f"not all gone in {missing} of {len(all_values)} runs", None
    if not values:
        return "n/a", None
    mark = (" ‡" if key == "ready_ms" and name in UNPINNED else "") + (" †" if noisy else "")
    return f"{fmt(median(values))} ({spread(values)}){mark}", median(values)


def contender_table(fig, n):
    order = fig.order(n)
    peers = [name for name in order if name not in (TOOL, "floor")]
    floor = "floor" in order
    noisy = any(fig.noisy(n))
    header = ["measure", *order] + ([f"{TOOL} ÷ floor"] if floor else []) + \
        [f"{name} ÷ {TOOL}" for name in peers]
    rows = []
    for key, label, unit, scale, with_ratio in ROWS:
        row, medians = [label + (f" ({unit})" if unit else "")], {}
        for name in order:
            cell, medians[name] = _cell(fig, n, name, key, scale, noisy)
            row.append(cell)
        base = medians.get(TOOL)
        if floor:
            row.append(ratio(base, medians["floor"]) if with_ratio else "")
        row += [ratio(medians[name], base) if with_ratio else "" for name in peers]
        rows.append(row)
    rows.append(["stayed on its CPU (every run)"] +
                ["yes" if fig.stayed(n, name) else "no" for name in order] +
                [""] * (len(header) - 1 - len(order)))
    return table(header, rows)


def size_section(fig, n, threshold):
    size = fig.size(n)
    out = [f"## N = {n} workers ({cpu_text(size['cpus'])})\n"]
    rounds = size["rounds"]
    loads = [r["background"] * 100 for r in rounds]
    repeated = sum(r["repeated"] for r in rounds)
    noisy = sum(r["noisy"] for r in rounds)
    out.append(f"Background load per round (busy share of the CPUs in the mask): "
               f"{fmt(median(loads))} % (median; {spread(loads)}); rounds repeated for a "
               f"background over {threshold * 100:g} %: {repeated}; rounds still over it: "
               f"{noisy} of {len(rounds)}" + (" (cells marked †)" if noisy else "") + ".\n")
    if size["skipped"]:
        out.append(f"Not run on these CPUs: {', '.join(size['skipped'])} (`count N` loads CPUs "
                   "0 to N−1, which the affinity mask does not start with, and the tool's "
                   "`cores` takes only indices below its processor count, the mask's size).\n")
    if "floor" in fig.order(n) and fig.floor_series(n):
        out.append(f"Each {TOOL} ÷ floor cell here compares one run each per round; the floor "
                   "targets are taken from the runs back to back in \"Hestrovane beside its "
                   "floor\".\n")
    out.append(contender_table(fig, n))
    out.append("")
    return out


# ---- the tool beside its floor -------------------------------------------------------

# key, label: the start-up figures of the runs back to back.
SERIES_ROWS = [("ready_ms", "exec → all N workers running, pinned (ms)"),
               ("exist_ms", "exec → all N workers exist (ms)"),
               ("launcher_start_cpu_ms", "launcher start-up CPU (ms)")]


def series_table(fig, n):
    rows = []
    for key, label in SERIES_ROWS:
        tool, floor = fig.series_values(n, TOOL, key), fig.series_values(n, "floor", key)
        pairs = fig.series_pair_ratios(n, key)
        fourths = quartiles(pairs)
        rows.append([label, distribution(tool), distribution(floor),
                     ratio(median(tool), median(floor)),
                     f"{median(pairs):.2f}× (IQR {fourths[0]:.2f}–{fourths[1]:.2f})"
                     if pairs else "n/a"])
    return table(["measure", f"{TOOL}: median; lowest–highest; IQR",
                  "floor: median; lowest–highest; IQR", f"{TOOL} ÷ floor (medians)",
                  "per pair: median (IQR)"], rows)


def floor_series_section(fig):
    every = fig.floor_series()
    if not every:
        return []
    first = every[min(every, key=int)]
    out = ["## Hestrovane beside its floor\n",
           f"{TOOL} and the floor started back to back in ABBA order ({TOOL}, floor, floor, "
           f"{TOOL}, …), {first['reps']} runs each for each N, with no idle time between "
           f"them and a {first['window_s']:g} s window: only the start-up figures are taken. "
           "The machine is checked quiet once before each series, and one discarded run of "
           "each comes first, so that neither meets CPUs just woken from deep idle. Cells: "
           "median; lowest–highest; interquartile range. Per pair: each run of "
           f"{TOOL} divided by the floor's run next to it. The floor targets are taken from "
           "these runs.\n"]
    for key in sorted(every, key=int):
        series = every[key]
        during = series["background_during"]
        out.append(f"### N = {key} ({cpu_text(series['cpus'])})\n")
        out.append(f"Background: {series['background_before'] * 100:.1f} % before the series"
                   + (f", {during * 100:.1f} % (median) on the unused CPUs during it"
                      if during is not None else "")
                   + ("; over the threshold: these figures are not from a quiet machine" if series["noisy"] else "")
                   + ".\n")
        out.append(series_table(fig, int(key)))
        out.append("")
    return out


# ---- the other sections -------------------------------------------------------------

def loop_section(fig):
    loops = fig.data.get("loops")
    if not loops:
        return []
    names, plain = list(loops["runs"]), loops["plain"]
    base, base_cpu = fig.loop_median(plain, "reads_per_s"), fig.loop_median(plain, "reads_per_cpu_s")
    rows = []
    for name in names:
        rate, rate_cpu = fig.loop_median(name, "reads_per_s"), fig.loop_median(name, "reads_per_cpu_s")
        others = fig.loop_max(name, "other_syscalls")
        paired = fig.loop_paired(name)
        rows.append([name, f"{rate:,.0f} ({spread(fig.loop_values(name, 'reads_per_s'))})",
                     f"{rate / base * 100:.1f} %",
                     f"{rate_cpu:,.0f} ({spread(fig.loop_values(name, 'reads_per_cpu_s'))})",
                     f"{rate_cpu / base_cpu * 100:.1f} %",
                     f"{paired * 100:.1f} %" if paired is not None else "",
                     f"{fig.loop_median(name, 'bytes_per_read'):.0f}",
                     fmt(others) if others is not None else "n/a"])
    tool, floor = fig.loop_median(TOOL, "reads_per_cpu_s"), fig.loop_median("floor", "reads_per_cpu_s")
    out = [f"## One worker's iterations per second (CPU {loops['cpu']})\n",
           "Counted from outside by the read system calls in /proc/PID/io (each iteration "
           "reads its 32 seed bytes with one call); other system calls counted with "
           "`perf stat -e raw_syscalls:sys_enter`. \"Both at once\": the loop and the plain "
           "loop running together on the same CPU, so that the machine's drift cancels out.\n",
           table(["loop", "iterations per second", "of the plain loop",
                  "iterations per CPU second", "of the plain loop",
                  "both at once, of the plain loop", "bytes per read",
                  "other system calls in 0.5 s"], rows), ""]
    if floor:
        out.append(f"{TOOL} ÷ floor, iterations per CPU second: {tool / floor:.3f}.\n")
    return out


def exec_section(fig):
    execs = fig.data.get("execs")
    if not execs:
        return []
    true_ms = fig.exec_median("/bin/true")
    rows = []
    for name in execs:
        ms, cpu = fig.exec_median(name), fig.exec_median(name, "cpu_ms")
        floor_name = name.replace(TOOL, "floor", 1) if name.startswith(TOOL) else None
        floor_ms = fig.exec_median(floor_name) if floor_name in execs else None
        floor_cpu = fig.exec_median(floor_name, "cpu_ms") if floor_name in execs else None
        times = fig.exec_range(name)
        rows.append([f"`{name}`", ", ".join(map(str, fig.exec_statuses(name))),
                     f"{ms:.3f} ({fmt(times['min'])}–{fmt(times['max'])})", f"{cpu:.3f}",
                     fmt(fig.exec_median(name, "faults")), ratio(ms, floor_ms),
                     ratio(cpu, floor_cpu), ratio(ms, true_ms)])
    return ["## Whole-process cost: refusals and `count 0`\n",
            "Each command started by the helper and reaped, many times, interleaved; CPU time "
            "and page faults from wait4. `count 0` starts no worker: its CPU time is the "
            "launcher's start-up CPU alone.\n",
            table(["command", "exit status", "ms, spawn to reaped", "CPU ms", "page faults",
                   "time ÷ floor", "CPU ÷ floor", "time ÷ /bin/true"], rows), ""]


def link_sections(fig):
    """One table of the ways of linking for each N measured."""
    return [line for key in ("link_modes", "link_modes_wide") for line in link_section(fig, key)]


def _or_nan(value):
    return nan if value is None else value


def link_section(fig, key="link_modes"):
    modes = fig.data.get(key)
    if not modes:
        return []
    data, default = modes["data"], modes["default"]

    def figures_of(mode):
        kept = data[mode]
        mb = 1 / 1024
        return {
            "ready": median(kept["ready_ms"]), "start_cpu": kept["start_cpu_ms"],
            "count0": kept["count0_cpu_ms"], "refusal": kept["refusal_ms"],
            "rss": kept["worker_rss_kb"] * mb, "pss": kept["worker_pss_kb"] * mb,
            "launcher_rss": kept["launcher_rss_kb"] * mb,
            "all_ready": _or_nan(kept["all_ready_ms"]),
            "all_cpu": _or_nan(kept["all_start_cpu_ms"]), "sign": _or_nan(kept["sign_cpu_ms"]),
        }
    values = {mode: figures_of(mode) for mode in data}
    # Ratios are taken against the baseline build when one was measured, else
    # against the static mode.
    base_name = modes.get("baseline") or ("static" if "static" in values else None)
    base = values.get(base_name) if base_name else None
    rows = []
    for mode in data:
        v = values[mode]
        installed = data[mode].get("installed")
        ready = data[mode]["ready_ms"]
        rows.append([f"`{mode}`" + (" (default)" if mode == default else ""),
                     f"{data[mode]['size'] / 1e6:.2f}",
                     f"{installed / 1e6:.2f}" if installed else "n/a",
                     f"{v['ready']:.2f} ({spread(ready)})", f"{v['start_cpu']:.3f}",
                     f"{v['count0']:.3f}", f"{v['refusal']:.3f}", f"{v['rss']:.2f}",
                     f"{v['pss']:.2f}", f"{v['launcher_rss']:.2f}",
                     f"{v['all_ready']:.2f}", f"{v['all_cpu']:.3f}", f"{v['sign']:.3f}"] +
                    ([" / ".join(ratio(v[key], base[key])
                                 for key in ("ready", "start_cpu", "rss", "pss"))]
                     if base else []))
    return [f"## Ways of linking (N = {modes['n']})\n",
            "Chosen at configure time with `-DHESTROVANE_LINK=`; the modes are the ones "
            "cmake/Linking.cmake offers, each built in Release mode and run interleaved with "
            "the others. Installed: the bytes that `cmake --install --strip` puts in place, as the package holds them. "
            "The last three columns are the first use of ICU's data: `count ａｌｌ` (full-width, so "
            "compared by collation; run under `taskset` with the N CPUs, whose exec is in its "
            "time) and `count −0` with Swedish's minus sign (U+2212, the locale's number symbols), "
            "whole-process CPU. The machine is shared with other work: every mode and the "
            "baseline are measured interleaved, round by round." +
            (f" `{base_name}` is a program measured beside them (`--link-baseline`), "
             "which the ratios are taken against." if modes.get("baseline") else "") + "\n",
            table(["linking", "file MB", "installed MB", "exec → N pinned (ms)",
                   "launcher start-up CPU (ms)", "`count 0` CPU (ms)", "`core 99999` (ms)",
                   "worker VmRSS (MB)", "worker Pss (MB)", "launcher VmRSS (MB)",
                   "`count ａｌｌ` → N pinned (ms)", "`count ａｌｌ` start-up CPU (ms)",
                   "sv_SE `count −0` CPU (ms)"] +
                  ([f"÷ {base_name}: pinned / start-up CPU / worker VmRSS / worker Pss"]
                   if base else []), rows), ""]


def targets_section(fig):
    rows = []
    sizes = fig.sizes()
    for label, check, only in targets.RUN_TARGETS:
        for n in sizes[:1] if only == "first" else sizes:
            result = check(fig, n)
            if result is not None:
                rows.append([f"N={n}: {label}", result[0], verdict(result[1])])
    for label, check in targets.OTHER_TARGETS:
        result = check(fig)
        if result is not None:
            rows.append([label, result[0], verdict(result[1])])
    return ["## Targets\n", table(["target", "measured", ""], rows), ""]


# ---- the summary -------------------------------------------------------------------

# Rows where a peer may do better, for the summary: key, what, unit, scale.
COMPARED = [("ready_ms", "start: exec → all pinned", "ms", 1),
            ("launcher_start_cpu_ms", "launcher start-up CPU", "ms", 1),
            ("launcher_rss_kb", "launcher resident", "MB", 1 / 1024),
            ("worker_rss_kb_max", "worker resident", "MB", 1 / 1024),
            ("worker_pss_kb_max", "worker proportional", "MB", 1 / 1024),
            ("teardown_ms", "SIGINT to no process left", "ms", 1)]
UNPINNED_START = "start: exec → all exist (unpinned)"


def _m(fig, n, name, key, scale=1):
    value = fig.median(n, name, key)
    return None if value is None else value * scale


def _start_cell(values):
    """median (lowest–highest, runs) of one series of starts."""
    if not values:
        return "n/a"
    runs = f"{len(values)} run{'s' if len(values) != 1 else ''}"
    return f"{fmt(median(values))} ms ({spread(values)}, {runs})"


def _pair_cell(top, bottom, unit="ms"):
    """top / bottom (ratio), or top alone, or None without top."""
    if top is None:
        return None
    if not bottom:
        return f"{fmt(top)} {unit}"
    return f"{fmt(top)} / {fmt(bottom)} {unit} ({top / bottom:.2f}×)"


def _tool_rows(fig):
    """(label, {N: cell}) for the figures taken at each N; a row is left out
    where no N has the figure."""
    def per_n(cell):
        return {n: cell(n) for n in fig.sizes()}

    def unpinned(n):
        peers = [name for name in UNPINNED if fig.has(n, name)]
        values = [_m(fig, n, name, "exist_ms") for name in peers]
        return " / ".join(fmt(v) for v in values) + " ms" if peers else None

    def worker(n):
        rss, pss = _m(fig, n, TOOL, "worker_rss_kb_max", 1 / 1024), \
            _m(fig, n, TOOL, "worker_pss_kb_max", 1 / 1024)
        threads = _m(fig, n, TOOL, "worker_threads_max")
        return None if rss is None else f"{fmt(threads)}, {fmt(rss)} / {fmt(pss)} MB"

    def kernel(n):
        user = _m(fig, n, TOOL, "worker_user_share", 100)
        return None if user is None else f"{fmt(100 - user)} %"

    def launcher(n):
        rss = _m(fig, n, TOOL, "launcher_rss_kb", 1 / 1024)
        return None if rss is None else (f"{fmt(_m(fig, n, TOOL, 'launcher_threads'))}, "
                                         f"{fmt(_m(fig, n, TOOL, 'launcher_cpu_ms'))} ms, "
                                         f"{fmt(rss)} MB")

    def beside_floor(n):
        floor = fig.series_median(n, "floor", "ready_ms")
        if floor:
            return _pair_cell(fig.series_median(n, TOOL, "ready_ms"), floor)
        # An older run, without the runs back to back: the rounds' medians.
        floor = _m(fig, n, "floor", "ready_ms")
        return _pair_cell(_m(fig, n, TOOL, "ready_ms"), floor) + " (rounds, not back to back)" \
            if floor else None

    def unit(value, text):
        return None if value is None else f"{fmt(value)} {text}"

    peers = [name for name in UNPINNED if any(fig.has(n, name) for n in fig.sizes())]
    rows = [
        ("exec → all workers pinned", per_n(lambda n: _start_cell(
            fig.values(n, TOOL, "ready_ms")))),
        ("Hestrovane / floor, back to back", per_n(beside_floor)),
        (" / ".join(peers) + ", until workers exist (unpinned)", per_n(unpinned)),
        ("shell loop, until pinned", per_n(lambda n: unit(_m(fig, n, "shell loop", "ready_ms"),
                                                          "ms"))),
        ("SIGINT to the group → no process left", per_n(lambda n: unit(
            _m(fig, n, TOOL, "teardown_ms"), "ms"))),
        ("worker: threads, VmRSS / Pss", per_n(worker)),
        ("worker CPU in the kernel (reads 32 seed bytes an iteration)", per_n(kernel)),
        ("launcher while it waits: threads, CPU, VmRSS", per_n(launcher)),
        ("launcher start-up CPU", per_n(lambda n: unit(
            _m(fig, n, TOOL, "launcher_start_cpu_ms"), "ms"))),
    ]
    return [(label, cells) for label, cells in rows
            if any(cell not in (None, "n/a") for cell in cells.values())]


def _once_rows(fig):
    """(label, cell) for the figures taken once, not per N."""
    rows = []
    paired = fig.loop_paired()
    if paired is not None:
        rows.append(("one worker's iterations per second",
                     f"{fig.loop_median(TOOL, 'reads_per_s'):,.0f} ({paired * 100:.1f} % of a "
                     "loop that only reads)"))
    refusal, floor_refusal = fig.exec_median("Hestrovane core 99999"), \
        fig.exec_median("floor core 99999")
    if refusal is not None:
        rows.append(("a refusal (`core 99999`), spawn → reaped",
                     f"{refusal:.3f} ms" + (f" ({refusal / floor_refusal:.2f}× the floor's)"
                                            if floor_refusal else "")))
    return rows


def _better_peers(fig):
    """[peer, what, N, the peer's median, the tool's] where the peer's median
    beats the tool's."""
    found = []
    for key, what, unit, scale in COMPARED:
        for n in fig.sizes():
            tool = _m(fig, n, TOOL, key, scale)
            for name in fig.order(n):
                if tool is None or name in (TOOL, "floor"):
                    continue
                # Unpinned peers are compared by the time until their workers exist.
                own_key = "exist_ms" if key == "ready_ms" and name in UNPINNED else key
                value = _m(fig, n, name, own_key, scale)
                complete = len(fig.values(n, name, key)) == len(fig.values(n, TOOL, key))
                if value is not None and value < tool and complete:
                    found.append([name, UNPINNED_START if own_key == "exist_ms" else what,
                                  str(n), f"{fmt(value)} {unit}", f"{fmt(tool)} {unit}"])
    return found


def provenance(meta, fig):
    """The line above the summary's tables: the machine, and whether the run
    was a quick one or on a busy machine."""
    quick = reduced_note(meta, fig)
    return (f"On {meta['machine_short']}" +
            (" (a quick run: fewer repetitions than a full run" +
             (", on a machine busy with other work" if busy(meta, fig) else "") +
             "; docs/benchmarks.md says how many)" if quick else
             " (on a machine busy with other work: not figures to quote)"
             if busy(meta, fig) else "") + "; medians.")


def summary(fig, meta):
    """The summary: its provenance line and three short tables (the figures
    at each N, those taken once, and where a peer does better)."""
    sizes = fig.sizes()
    rows = [[label] + [cells[n] or "—" for n in sizes] for label, cells in _tool_rows(fig)]
    rows += [[label] + [cells.get(n) or "—" for n in sizes]
             for label, cells in runner_cost.summary_rows(fig.data, sizes)]
    once = _once_rows(fig) + runner_cost.summary_once(fig.data, sizes)
    parts = [provenance(meta, fig), "",
             table([TOOL] + [f"N = {n}" for n in sizes], rows)]
    if once:
        parts += ["", table([TOOL, "median"], [list(row) for row in once])]
    better = _better_peers(fig)
    parts += ["", "Where a peer does better:", "",
              table(["peer", "measure", "N", "the peer", TOOL], better)] if better else \
        ["", "No peer did better on the figures compared here."]
    return "\n".join(parts)


# README.md's summary lies between these lines.
SUMMARY_BEGIN, SUMMARY_END = "<!-- bench-summary:begin -->", "<!-- bench-summary:end -->"


def between_markers(text, begin=SUMMARY_BEGIN, end=SUMMARY_END):
    """The text between the marker lines, or None without them."""
    found = re.search(re.escape(begin) + r"\n(.*?)\n" + re.escape(end), text, re.S)
    return found.group(1) if found else None


def replace_between_markers(text, begin, end, body):
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise ValueError(f"markers {begin} … {end} not found")
    return pattern.sub(lambda _m: f"{begin}\n{body}\n{end}", text, count=1)


def busy_reasons(meta, fig):
    """Why the machine was busy with other work while the benchmark ran: the
    CPUs outside the mask, or the mask's own rounds over their threshold."""
    return machine_load.verdict(meta.get("machine_load"), median(fig.backgrounds()),
                                meta["threshold"])


def recordable_reasons(meta, fig):
    """Why the run cannot be the recorded one for the machine's load."""
    return machine_load.recordable(meta.get("machine_load"), median(fig.backgrounds()),
                                   meta["threshold"])


def busy(meta, fig):
    return bool(busy_reasons(meta, fig))


def reduced_note(meta, fig):
    """Says so when the run took fewer repetitions than a full run's."""
    full = meta.get("full_run")
    if not full or meta["smoke"]:
        return None
    fewer = [f"{meta[key]} {what} (a full run: {full[key]})" for key, what in
             (("reps", "repetitions"), ("floor_reps", "runs each beside the floor"),
              ("runner_reps", "runs each of the runner beside its floor and the tool"),
              ("runner_window_reps", "windows of the runner"))
             if key in meta and key in full and meta[key] < full[key]]
    if not fewer:
        return None
    return ("Fewer repetitions than a full run: " + ", ".join(fewer) +
            (", on a machine busy with other work (the background load above)"
             if busy(meta, fig) else "") +
            ". The figures show the run as it went; quote them only after a full run on a "
            "quiet machine (the command above, without the reducing options).")


def revision_text(meta):
    """The commit measured; a tree with changes is no recorded run, and says so."""
    if meta.get("clean") is True:
        return f"commit {meta['revision']} (clean tree)"
    return (f"revision {meta['revision']}, **built from a tree with uncommitted changes (or of "
            "unknown state): its figures belong to no commit**")


# ---- the whole report -----------------------------------------------------------------

def render(data, meta, files):
    fig = Figures(data)
    out = ["# Benchmarks\n"]
    if meta["smoke"]:
        out.append("Smoke run: one short repetition; the figures only show that the benchmark "
                   "works.\n")
    out.append(f"Produced by `{meta['command']}`. `python3 bench/run.py --help` lists the "
               f"options; bench/README.md says how each figure is taken. The figures this "
               f"report and its plot are made from: [{files['json']}]({files['json']}) (one "
               "record a line; the raw per-run data stays with whoever ran it, where `--raw` "
               "put it).\n")
    out += ["## Summary\n", summary(fig, meta), ""]
    out.append(f"- Machine: {meta['machine']}")
    out.append(f"- Hestrovane: {meta['build']}, {revision_text(meta)}")
    out.append(f"- Run: {meta['started']} UTC, {meta['reps']} repetitions, load window "
               f"{meta['window']:g} s, contenders interleaved; affinity mask "
               f"{meta['mask_text']}")
    out.append(f"- Peers: {'; '.join(meta['peers']) if meta['peers'] else 'none installed'}")
    load = median(fig.backgrounds())
    out.append(f"- Background load: {load * 100:.1f} % (median over the rounds; threshold "
               f"{meta['threshold'] * 100:g} %, each round over it repeated up to "
               f"{meta['retries']} times)")
    out.append(f"- Load beside the benchmark: {machine_load.describe(meta.get('machine_load'))}")
    reasons = busy_reasons(meta, fig)
    if reasons:
        out.append("- **The machine was busy with other work** (" + "; ".join(reasons) +
                   "): these figures are not to be quoted, and docs/ takes no such run")
    note = reduced_note(meta, fig)
    if note:
        out.append(f"- {note}")
    if meta.get("proc_scan"):
        out.append("- Processes were followed by scanning /proc (the process events connector "
                   "was not available), so start and teardown times are coarse")
    out.append("- Cells: median (lowest–highest) over the repetitions.\n")
    out.append("Contenders: " + "; ".join(f"{c['name']}: {c['describe']}"
                                          for c in meta["contenders"]) + ". "
               "‡ stress-ng and stress do not pin each worker to a CPU of its own; their time is "
               "until their N workers exist. § The worker reads 32 bytes of /dev/urandom for "
               "every iteration, one system call each, so most of its CPU time is the kernel "
               "making random bytes; the floating-point work is the user-mode part.\n")
    if files.get("svg"):
        out.append(f"![exec → all workers running, every repetition]({files['svg']})\n")
        out.append("Time from exec until all workers run, each point one repetition.\n")
    else:
        out.append(f"(No plot: {files.get('svg_note', 'matplotlib is not installed')}.)\n")
    for n in fig.sizes():
        out += size_section(fig, n, meta["threshold"])
    out += floor_series_section(fig)
    out += runner_cost.section(data)
    out += loop_section(fig) + exec_section(fig) + link_sections(fig)
    if not meta["smoke"]:
        out += targets_section(fig)
    return "\n".join(out) + "\n"


def json_name(markdown_path):
    return os.path.splitext(markdown_path)[0] + ".json"


def svg_name(markdown_path):
    return os.path.splitext(markdown_path)[0] + ".svg"
