"""The runner's own cost: `hestrovane-run count N` beside the runner floor
(bench/floor/runner_floor.c: the tool found beside it, started in a group of
its own and waited for, nothing else) and beside `Hestrovane count N` alone.
Its start (exec → all workers pinned) is taken from runs back to back in
ABBA order, as beside the tool's floor; its CPU time while the load runs
(utime + stime of /proc/PID/stat, and its CPU clock) and its memory from a
few long windows of the runner alone. The workers are the tool's children,
two forks below the runner and below the runner floor."""

import compact
from figures import Figures, median, quartiles
from machine import log
import measure as measuring
import report_table as rt

RUNNER = "hestrovane-run"
RUNNER_FLOOR = "runner floor"
TOOL = "Hestrovane"
START_LIMIT = 1.1    # × the runner floor, exec → all workers pinned
CPU_LIMIT = 0.001    # of one CPU while the load runs
RSS_LIMIT_KB = 2048  # resident


def sizes(counts):
    """The worker counts the runner is measured at: one worker, where a runner's
    own start weighs most, and the benchmark's own counts (min(4, M - 1) and
    M - 1 by default)."""
    return sorted({1, *counts})


# ---- measuring ----------------------------------------------------------------

def measure(probe, tool_command, runner, runner_floor, cpus, spare, mask, settings):
    """tool_command: the tool's command for cpus (`count N` or `cores ...`);
    runner_floor: its program, or None where it was not built. The runner and
    its floor run next to each other in the ABBA order, so each of the
    runner's runs has a neighbour of its floor."""
    commands = {RUNNER: [runner, *tool_command[1:]]}
    if runner_floor:
        commands[RUNNER_FLOOR] = [runner_floor, *tool_command[1:]]
    commands[TOOL] = tool_command
    start = measuring.measure_floor_series(
        probe, commands, cpus, spare, mask, settings, reps=settings.runner_reps,
        depths={RUNNER: 2, RUNNER_FLOOR: 2},
        label="the runner beside " + ("its floor and " if runner_floor else "") + "the tool alone")
    windows = []
    for rep in range(settings.runner_window_reps):
        log(f"N={len(cpus)} the runner's window {rep + 1}/"
                           f"{settings.runner_window_reps}, {settings.runner_window:g} s")
        windows.append(probe.run(commands[RUNNER], cpus, True, spare, settings.runner_window,
                                 settings.runner_settle, worker_depth=2))
    return {"start": start, "windows": windows}


# ---- the figures file ------------------------------------------------------------

WINDOW_FIGURES = {
    "window_s": lambda r: r["window_s"],
    "ticks": lambda r: r["launcher_ticks"],
    "ticks_per_s": lambda r: r["clock_ticks_per_s"],
    "cpu_ms": lambda r: r["launcher_cpu_ms"],
    "rss_kb": lambda r: r["launcher_rss_kb"],
    "pss_kb": lambda r: r["launcher_pss_kb"],
    "threads": lambda r: r["launcher_threads"],
    "ready_ms": lambda r: r["ready_ms"],
    "worker_share_min": lambda r: min(r["worker_share"]),
    "stayed": lambda r: r["stayed"],
    "teardown_ms": lambda r: r["teardown_ms"],
    "left": lambda r: r["left"],
}


def compact_cost(raw):
    """raw: {"settle_s": ..., "sizes": N → what measure returns}."""
    return {"settle_s": raw["settle_s"],
            "sizes": {n: {"start": compact.series({n: size["start"]})[n],
                          "windows": [{key: pick(run) for key, pick in WINDOW_FIGURES.items()}
                                      for run in size["windows"]]}
                      for n, size in raw["sizes"].items()}}


# ---- the figures taken ---------------------------------------------------------------

def cpu_share(window):
    """Share of one CPU from utime + stime over the window."""
    return window["ticks"] / window["ticks_per_s"] / window["window_s"]


def clock_share(window):
    return window["cpu_ms"] / 1e3 / window["window_s"]


def start_ratio(size, key="ready_ms", bottom=RUNNER_FLOOR):
    """The runner's median, the bottom's (its floor, or the tool alone) and
    their ratio; None for what the series lacks."""
    fig = Figures({})
    under = median(fig.series_values(None, bottom, key, series=size["start"]))
    runner = median(fig.series_values(None, RUNNER, key, series=size["start"]))
    return under, runner, (runner / under if under and runner is not None else None)


def checks(size, n):
    """(target, measured, met) rows for one N; met None where not measured."""
    rows = []
    floor, runner, ratio = start_ratio(size)
    tool, _runner, over_tool = start_ratio(size, bottom=TOOL)
    runs = len(size["start"]["runs"][RUNNER])
    alone = (f"; the tool alone {tool:.3g} ms, {over_tool:.2f}×" if over_tool is not None
             else "")
    label = f"N={n}: exec → all workers pinned ≤ {START_LIMIT:g} × the runner floor"
    if ratio is not None:
        rows.append((label, f"{runner:.3g} vs {floor:.3g} ms ({ratio:.2f}×; medians of "
                            f"{runs} runs each, back to back{alone})", ratio <= START_LIMIT))
    elif runner is not None:
        rows.append((label, f"no runner floor built ({runner:.3g} ms{alone})", None))
    windows = size["windows"]
    if windows:
        worst = max(windows, key=cpu_share)
        tick = 1 / worst["ticks_per_s"] / worst["window_s"]
        rows.append((f"N={n}: CPU while the load runs < {CPU_LIMIT * 100:g} % of one CPU "
                     "(utime + stime)",
                     f"{cpu_share(worst) * 100:.3g} % ({worst['ticks']:.0f} ticks in "
                     f"{worst['window_s']:.3g} s, largest of {len(windows)}; one tick is "
                     f"{tick * 100:.2g} %; CPU clock {max(map(clock_share, windows)) * 100:.3g} %)",
                     max(map(cpu_share, windows)) < CPU_LIMIT))
        rss = max(w["rss_kb"] for w in windows)
        rows.append((f"N={n}: resident < {RSS_LIMIT_KB / 1024:g} MB",
                     f"{rss / 1024:.2f} MB (VmRSS, largest)", rss < RSS_LIMIT_KB))
    return rows


# ---- the report section ------------------------------------------------------------------

START_ROWS = [("ready_ms", "exec → all N workers running, pinned (ms)"),
              ("launcher_start_cpu_ms", "start-up CPU until then (ms)")]


def _start_table(size):
    fig, series = Figures({}), size["start"]
    names = [name for name in (TOOL, RUNNER_FLOOR, RUNNER) if name in series["runs"]]
    # The runner over its floor where the floor ran, and over the tool alone.
    bottoms = [name for name in (RUNNER_FLOOR, TOOL) if name in names]
    rows = []
    for key, label in START_ROWS:
        values = {name: fig.series_values(None, name, key, series=series) for name in names}
        row = [label] + [rt.distribution(values[name]) for name in names]
        for bottom in bottoms:
            pairs = fig.series_pair_ratios(None, key, top=RUNNER, bottom=bottom, series=series)
            fourths = quartiles(pairs)
            row += [rt.ratio(median(values[RUNNER]), median(values[bottom])),
                    f"{median(pairs):.2f}× (IQR {fourths[0]:.2f}–{fourths[1]:.2f})"
                    if pairs else "n/a"]
        rows.append(row)
    header = ["measure"] + [f"`{TOOL}` alone: median; lowest–highest; IQR" if name == TOOL
                            else f"{name}: median; lowest–highest; IQR" if name == RUNNER_FLOOR
                            else f"`{name}`: median; lowest–highest; IQR" for name in names]
    for bottom in bottoms:
        header += [f"{RUNNER} ÷ {bottom} (medians)", "per pair: median (IQR)"]
    return rt.table(header, rows)


def _window_table(windows):
    def cell(values, digits=3):
        return f"{rt.fmt(median(values), digits)} ({rt.spread(values)})"
    rows = [
        ["CPU while the load runs, utime + stime (% of one CPU)",
         cell([cpu_share(w) * 100 for w in windows])],
        ["CPU while the load runs, CPU clock (% of one CPU)",
         cell([clock_share(w) * 100 for w in windows])],
        ["resident (VmRSS, MB)", cell([w["rss_kb"] / 1024 for w in windows])],
        ["proportional (Pss, MB)", cell([w["pss_kb"] / 1024 for w in windows])],
        ["threads", cell([w["threads"] for w in windows])],
        ["lowest worker's share of its CPU (%)",
         cell([w["worker_share_min"] * 100 for w in windows])],
        ["SIGINT to the runner's group → no process of the run left (ms)",
         cell([w["teardown_ms"] for w in windows if w["teardown_ms"] is not None])
         if all(w["teardown_ms"] is not None for w in windows) else
         f"not all gone in {sum(w['teardown_ms'] is None for w in windows)} runs"],
        ["processes left 500 ms after SIGINT", cell([w["left"] for w in windows])],
        ["workers stayed on their CPUs", "yes" if all(w["stayed"] for w in windows) else "no"],
    ]
    count = f"{len(windows)} window" + ("s" if len(windows) != 1 else "")
    return rt.table(["measure", f"`{RUNNER}` ({count} of {windows[0]['window_s']:.3g} s)"],
                    rows)


def section(data):
    cost = data.get("runner_cost")
    if not cost:
        return []
    sizes = sorted(cost["sizes"], key=int)
    first = cost["sizes"][sizes[0]]["start"]
    with_floor = any(RUNNER_FLOOR in cost["sizes"][n]["start"]["runs"] for n in sizes)
    out = [f"## {RUNNER}'s own cost\n",
           f"`{RUNNER} count N` against "
           + (f"the runner floor (`runner floor count N`: a static C program in bench/floor/ "
              f"that starts `{TOOL}`, found beside it, in a process group of its own and "
              "waits for it, doing nothing else: the least a runner does) and " if with_floor
              else "")
           + f"`{TOOL} count N` alone, on the same CPUs. Start: they are "
           "started back to back in ABBA order"
           + (f" ({RUNNER} and its floor always next to each other)" if with_floor else "")
           + f", {first['reps']} runs each for each N "
           f"after one discarded run of each, with a {first['window_s']:g} s window; the time "
           f"runs from the exec of the program started ({RUNNER}, "
           + ("its floor, " if with_floor else "") + "or the tool "
           f"alone) until each of the N workers (the tool's children, two forks below "
           f"{RUNNER}" + (" and its floor" if with_floor else "") + ") runs pinned to its own "
           "CPU. The start target is taken against the runner floor"
           + ("" if with_floor else ", which this run did not build: not measured")
           + "; the tool alone shows what starting a runner at all "
           f"costs. While the load runs: {RUNNER}'s CPU time over each "
           "window, from utime + stime of /proc/PID/stat (whole clock ticks) and from its CPU "
           "clock, and its memory at the window's end; the window starts "
           f"{cost['settle_s']:g} s after the workers are pinned, past {RUNNER}'s check of "
           "the load. Its group gets SIGINT at the end, as Ctrl+C sends it.\n"]
    rows = []
    for n in sizes:
        size = cost["sizes"][n]
        series = size["start"]
        during = series["background_during"]
        out.append(f"### N = {n} ({rt.cpu_text(series['cpus'])})\n")
        out.append(f"Background: {series['background_before'] * 100:.1f} % before the series"
                   + (f", {during * 100:.1f} % (median) on the unused CPUs during it"
                      if during is not None else "")
                   + ("; over the threshold: these figures are not from a quiet machine"
                      if series["noisy"] else "") + ".\n")
        out.append(_start_table(size))
        out.append("")
        if size["windows"]:
            out.append(_window_table(size["windows"]))
            out.append("")
        rows += checks(size, n)
    out += [f"### {RUNNER}'s targets\n",
            rt.table(["target", "measured", ""],
                     [[label, text, rt.verdict(met)] for label, text, met in rows]), ""]
    return out


def _pair(top, bottom):
    return None if top is None or not bottom else \
        f"{rt.fmt(top)} / {rt.fmt(bottom)} ms ({top / bottom:.2f}×)"


def _while_running(windows):
    """The most of any window: CPU by utime + stime (by its CPU clock), VmRSS.
    One clock tick in a 20 s window is 0.05 % of one CPU."""
    if not windows:
        return None
    return (f"{max(map(cpu_share, windows)) * 100:.2g} % "
            f"(clock {max(map(clock_share, windows)) * 100:.2g} %), "
            f"{max(w['rss_kb'] for w in windows) / 1024:.2f} MB")


def _cells(size):
    floor, runner, _ratio = start_ratio(size)
    tool, _runner, _over_tool = start_ratio(size, bottom=TOOL)
    return {"floor": _pair(runner, floor), "tool": _pair(runner, tool),
            "running": _while_running(size["windows"])}


SUMMARY_ROWS = [("floor", f"{RUNNER} / runner floor, exec → all pinned"),
                ("tool", f"{RUNNER} / the tool alone, exec → all pinned"),
                ("running", f"{RUNNER} under load: % of one CPU by utime+stime (by clock), "
                            "VmRSS")]


def summary_rows(data, counts):
    """The summary's rows at the worker counts given: (label, {N: cell});
    a row that no N has is left out."""
    cost = data.get("runner_cost")
    if not cost:
        return []
    cells = {n: _cells(cost["sizes"][str(n)]) for n in counts if str(n) in cost["sizes"]}
    rows = [(label, {n: cells[n][key] for n in cells}) for key, label in SUMMARY_ROWS]
    return [(label, row) for label, row in rows if any(row.values())]


def summary_once(data, counts):
    """(label, cell) for the worker counts the runner was measured at beside
    the others (N = 1)."""
    cost = data.get("runner_cost")
    if not cost:
        return []
    rows = []
    for n in sorted((int(n) for n in cost["sizes"]), key=int):
        if n in counts:
            continue
        cells = _cells(cost["sizes"][str(n)])
        text = "; ".join(f"{what} {cells[key]}" for key, what in
                         (("floor", "run / runner floor"), ("tool", "run / the tool alone"),
                          ("running", "while the load runs"))
                         if cells[key])
        if text:
            rows.append((f"{RUNNER} at N = {n}, exec → all pinned", text))
    return rows
