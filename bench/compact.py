"""The figures file: what the report and the plot are made from, taken from
the raw data that measure.py collects. Each run keeps one number per figure
(the lowest worker share, the largest worker resident, ...), each series of
whole-process runs its median and range; the per-worker, per-CPU and
per-event readings stay in the raw data, which is written where asked and
kept out of the repository.

The file is JSON with one record a line, so that a new run changes one line
per run in a diff:

    python3 bench/compact.py RAW.json FIGURES.json
"""

import json
import statistics
import sys

FORMAT = "hestrovane-bench-figures 1"
# Significant digits kept: the report prints three.
DIGITS = 7


def _user_share(run):
    user, kernel = sum(run["worker_user_ticks"]), sum(run["worker_kernel_ticks"])
    return user / (user + kernel) if user + kernel else None


# figure → its value for one run of the helper's `run` mode.
RUN_FIGURES = {
    "ready_ms": lambda r: r["ready_ms"],
    "exist_ms": lambda r: r["exist_ms"],
    "launcher_start_cpu_ms": lambda r: r["launcher_cpu_to_ready_ms"],
    "launcher_start_wait_ms": lambda r: r["launcher_wait_to_ready_ms"],
    "worker_share_min": lambda r: min(r["worker_share"]),
    "worker_wait_max": lambda r: max(r["worker_wait_ms"]) / 1e3 / r["window_s"],
    "worker_user_share": _user_share,
    "target_busy_min": lambda r: min(r["target_busy"]),
    "launcher_cpu_ms": lambda r: r["launcher_cpu_ms"],
    "launcher_threads": lambda r: r["launcher_threads"],
    "launcher_rss_kb": lambda r: r["launcher_rss_kb"],
    "launcher_pss_kb": lambda r: r["launcher_pss_kb"],
    "worker_rss_kb_max": lambda r: max(r["worker_rss_kb"]),
    "worker_pss_kb_max": lambda r: max(r["worker_pss_kb"]),
    "worker_threads_max": lambda r: max(r["worker_threads"]),
    "teardown_ms": lambda r: r["teardown_ms"],
    "left": lambda r: r["left"],
    "stayed": lambda r: r["stayed"],
}
# The start-up figures, all that the runs back to back are taken for.
START_FIGURES = ("ready_ms", "exist_ms", "launcher_start_cpu_ms")


def _run(raw_run, keys=tuple(RUN_FIGURES)):
    return {key: RUN_FIGURES[key](raw_run) for key in keys}


def _sizes(raw):
    return {n: {"cpus": size["cpus"], "spare": size["spare"], "order": size["order"],
                "skipped": size["skipped"],
                "rounds": [{"background": r["background"], "noisy": r["noisy"],
                            "repeated": len(r["discarded"]),
                            "runs": {name: _run(run) for name, run in r["runs"].items()}}
                           for r in size["rounds"]]}
            for n, size in raw["sizes"].items()}


def series(raw_series, keys=START_FIGURES):
    """Runs back to back (beside the floor or the runner): start-up figures per run."""
    return {n: {"cpus": s["cpus"], "order": s["order"], "reps": s["reps"],
                "window_s": s["window_s"], "background_before": s["background_before"],
                "background_during": s["background_during"], "noisy": s["noisy"],
                "runs": {name: [_run(run, keys) for run in runs]
                         for name, runs in s["runs"].items()}}
            for n, s in raw_series.items()}


def _loops(loops):
    keys = ("reads_per_s", "reads_per_cpu_s", "bytes_per_read", "other_syscalls")
    return {"cpu": loops["cpu"], "plain": loops["plain"], "paired": loops["paired"],
            "runs": {name: [{key: run[key] for key in keys if run.get(key) is not None}
                            for run in runs] for name, runs in loops["runs"].items()}}


def _range(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def _execs(execs):
    return {name: {"ms": _range(e["ms"]), "cpu_ms": _range(e["cpu_ms"]),
                   "faults": _range(e["faults"]), "status": sorted({int(s) for s in e["status"]})}
            for name, e in execs.items()}


def _median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def _link_mode(mode):
    runs, all_runs = mode["runs"], mode.get("all_runs", [])

    def over(entries, key):
        return _median([v for entry in entries for v in entry[key]])
    return {
        "size": mode["size"], "installed": mode.get("installed"),
        "ready_ms": [r["ready_ms"] for r in runs],
        "start_cpu_ms": _median([r["launcher_cpu_to_ready_ms"] for r in runs]),
        "count0_cpu_ms": over(mode["count0"], "cpu_ms"),
        "refusal_ms": over(mode["refusal"], "ms"),
        "worker_rss_kb": _median([max(r["worker_rss_kb"]) for r in runs]),
        "worker_pss_kb": _median([max(r["worker_pss_kb"]) for r in runs]),
        "launcher_rss_kb": _median([r["launcher_rss_kb"] for r in runs]),
        "all_ready_ms": _median([r["ready_ms"] for r in all_runs]),
        "all_start_cpu_ms": _median([r["launcher_cpu_to_ready_ms"] for r in all_runs]),
        "sign_cpu_ms": over(mode.get("sign", []), "cpu_ms"),
    }


def _link_modes(modes):
    if not modes:
        return None
    return {"n": modes["n"], "default": modes["default"], "baseline": modes["baseline"],
            "data": {name: _link_mode(mode) for name, mode in modes["data"].items()}}


# Sections of the raw data → how each is cut down; absent ones stay absent.
SECTIONS = {"floor_series": series, "loops": _loops, "execs": _execs,
            "link_modes": _link_modes, "link_modes_wide": _link_modes}


def compact(raw):
    """The figures of a raw run (as run.py collects it, "meta" included)."""
    figures = {"format": FORMAT, "meta": raw["meta"], "sizes": _sizes(raw)}
    for key, cut in SECTIONS.items():
        if raw.get(key):
            figures[key] = cut(raw[key])
    extra = raw.get("runner_cost")
    if extra:
        # Imported here: runner_cost imports this module for its series.
        import runner_cost
        figures["runner_cost"] = runner_cost.compact_cost(extra)
    return _rounded(figures)


def is_figures(data):
    return data.get("format") == FORMAT


def _rounded(value):
    if isinstance(value, float):
        return float(f"{value:.{DIGITS}g}")
    if isinstance(value, dict):
        return {key: _rounded(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_rounded(item) for item in value]
    return value


def _flat(value):
    """No dictionary inside: the value goes on one line."""
    items = value.values() if isinstance(value, dict) else value
    return not any(isinstance(item, dict) or (isinstance(item, list) and not _flat(item))
                   for item in items)


def dumps(value, indent=0):
    """JSON with every record (a dictionary or list holding no dictionary) on one line."""
    if not isinstance(value, (dict, list)) or _flat(value):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    pad = " " * (indent + 1)
    if isinstance(value, dict):
        inner = [f"{pad}{json.dumps(key, ensure_ascii=False)}:{dumps(item, indent + 1)}"
                 for key, item in value.items()]
        return "{\n" + ",\n".join(inner) + "\n" + " " * indent + "}"
    inner = [pad + dumps(item, indent + 1) for item in value]
    return "[\n" + ",\n".join(inner) + "\n" + " " * indent + "]"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    with open(sys.argv[1]) as source:
        raw = json.load(source)
    with open(sys.argv[2], "w") as target:
        target.write(dumps(compact(raw)) + "\n")


if __name__ == "__main__":
    main()
