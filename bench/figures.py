"""The figures of a run: per-repetition values taken from the raw data that
measure.py collects (as written to the JSON file), and their medians."""

import statistics


def _user_share(run):
    user, kernel = sum(run["worker_user_ticks"]), sum(run["worker_kernel_ticks"])
    return user / (user + kernel) if user + kernel else None


# key → value of one run of the helper's `run` mode.
PER_RUN = {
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
}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def quartiles(values):
    """The lower and upper quartile (inclusive method), or None for no values."""
    values = sorted(v for v in values if v is not None)
    if len(values) < 2:
        return (values[0], values[0]) if values else None
    low, _mid, high = statistics.quantiles(values, n=4, method="inclusive")
    return low, high


class Figures:
    """Read access to the raw data: data["sizes"][str(N)] as measure_rounds
    returns it, data["loops"], data["execs"], data["link_modes"]."""

    def __init__(self, data):
        self.data = data

    def sizes(self):
        return sorted(int(n) for n in self.data["sizes"])

    def size(self, n):
        return self.data["sizes"][str(n)]

    def order(self, n):
        return self.size(n)["order"]

    def has(self, n, name):
        return name in self.order(n)

    def values(self, n, name, key, keep_none=False):
        if not self.has(n, name):
            return []
        values = [PER_RUN[key](r["runs"][name]) for r in self.size(n)["rounds"]]
        return values if keep_none else [v for v in values if v is not None]

    def noisy(self, n):
        return [r["noisy"] for r in self.size(n)["rounds"]]

    def median(self, n, name, key):
        return median(self.values(n, name, key))

    def stayed(self, n, name):
        return all(r["runs"][name]["stayed"] for r in self.size(n)["rounds"])

    def backgrounds(self):
        return [r["background"] for n in self.sizes() for r in self.size(n)["rounds"]]

    # ---- the tool beside its floor, back to back (absent from older runs)
    def floor_series(self, n=None):
        series = self.data.get("floor_series") or {}
        return series if n is None else series.get(str(n))

    def series_values(self, n, name, key, keep_none=False):
        series = self.floor_series(n)
        if not series or name not in series["runs"]:
            return []
        values = [PER_RUN[key](run) for run in series["runs"][name]]
        return values if keep_none else [v for v in values if v is not None]

    def series_median(self, n, name, key):
        return median(self.series_values(n, name, key))

    def series_pair_ratios(self, n, key, top="Hestrovane", bottom="floor"):
        """top ÷ bottom for each pair of runs next to each other in the ABBA order."""
        tops = self.series_values(n, top, key, keep_none=True)
        bottoms = self.series_values(n, bottom, key, keep_none=True)
        return [t / b for t, b in zip(tops, bottoms) if t is not None and b]

    # ---- the single-worker loop
    def loop_values(self, name, key):
        runs = self.data.get("loops", {}).get("runs", {}).get(name, [])
        return [run.get(key) for run in runs if run.get(key) is not None]

    def loop_median(self, name, key):
        return median(self.loop_values(name, key))

    def loop_max(self, name, key):
        values = self.loop_values(name, key)
        return max(values) if values else None

    def loop_paired(self, name="Hestrovane"):
        return median(self.data.get("loops", {}).get("paired", {}).get(name, []))

    # ---- whole processes
    def exec_values(self, name, key="ms"):
        return self.data.get("execs", {}).get(name, {}).get(key, [])

    def exec_median(self, name, key="ms"):
        return median(self.exec_values(name, key))
