"""The benchmark's plot: time from exec until all workers run, per contender
and N, every repetition a point over a box. Run by run.py, with whichever
Python has matplotlib (Debian's python3-matplotlib):

    python3 bench/plot.py results.json results.svg
"""

import json
import random
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (the back end is chosen first)
from matplotlib.ticker import FormatStrFormatter  # noqa: E402

# Identical input makes an identical file.
matplotlib.rcParams["svg.hashsalt"] = "hestrovane-bench"
UNPINNED = ("stress-ng", "stress")


def series(size):
    """Per contender: the times and whether each came from a noisy round."""
    result = {}
    for name in size["order"]:
        key = "exist_ms" if name in UNPINNED else "ready_ms"
        result[name] = [(r["runs"][name][key], r["noisy"]) for r in size["rounds"]]
    return result


def draw(axis, n, size):
    data = series(size)
    names = list(data)
    axis.boxplot([[v for v, _ in data[name]] for name in names], widths=0.5, showfliers=False,
                 medianprops={"color": "black"})
    jitter = random.Random(n)
    for x, name in enumerate(names, start=1):
        for value, noisy in data[name]:
            axis.plot(x + jitter.uniform(-0.15, 0.15), value, "o", markersize=4, alpha=0.75,
                      color="tab:red" if noisy else "tab:blue",
                      markerfacecolor="none" if noisy else "tab:blue")
    axis.set_xticks(range(1, len(names) + 1),
                    [name + (" ‡" if name in UNPINNED else "") for name in names])
    axis.set_yscale("log")
    axis.yaxis.set_major_formatter(FormatStrFormatter("%g"))
    axis.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
    axis.tick_params(axis="y", which="minor", labelsize=7)
    axis.set_title(f"N = {n}")
    axis.grid(axis="y", which="both", alpha=0.3)


def main(source, target):
    with open(source) as raw:
        data = json.load(raw)
    sizes = sorted(data["sizes"], key=int)
    figure, axes = plt.subplots(1, len(sizes), figsize=(5 * len(sizes), 4), squeeze=False)
    for axis, n in zip(axes[0], sizes):
        draw(axis, int(n), data["sizes"][n])
    axes[0][0].set_ylabel("exec → all N workers running (ms, log scale)")
    figure.text(0.01, 0.01, "‡ until the workers exist (not pinned); hollow red: round over the "
                "background threshold", fontsize=8)
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    figure.savefig(target, format="svg", metadata={"Date": None})


if __name__ == "__main__":
    main(*sys.argv[1:3])
