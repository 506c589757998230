"""The figures of a run, read from the figures file (compact.py writes it):
per-repetition values and their medians."""

import statistics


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
    """Read access to the figures: data["sizes"][str(N)], data["floor_series"],
    data["loops"], data["execs"], data["link_modes"], as compact.py makes them."""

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
        values = [r["runs"][name][key] for r in self.size(n)["rounds"]]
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

    def series_values(self, n, name, key, keep_none=False, series=None):
        series = series or self.floor_series(n)
        if not series or name not in series["runs"]:
            return []
        values = [run[key] for run in series["runs"][name]]
        return values if keep_none else [v for v in values if v is not None]

    def series_median(self, n, name, key):
        return median(self.series_values(n, name, key))

    def series_pair_ratios(self, n, key, top="Hestrovane", bottom="floor", series=None):
        """top ÷ bottom for each pair of runs next to each other in the ABBA order."""
        tops = self.series_values(n, top, key, keep_none=True, series=series)
        bottoms = self.series_values(n, bottom, key, keep_none=True, series=series)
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

    # ---- whole processes: median, lowest and highest of each figure
    def exec_range(self, name, key="ms"):
        return (self.data.get("execs", {}).get(name) or {}).get(key)

    def exec_median(self, name, key="ms"):
        found = self.exec_range(name, key)
        return found["median"] if found else None

    def exec_statuses(self, name):
        return self.data.get("execs", {}).get(name, {}).get("status", [])
