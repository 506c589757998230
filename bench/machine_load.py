"""The machine's load beside the benchmark: how busy other tasks kept the CPUs
outside its affinity mask (from /proc/stat), in a window before the run and
over the whole run, and the load average before and after. The benchmark's
own processes stay on the mask's CPUs, so whatever runs outside it is other
work, which shares the caches, the memory and the kernel with the contenders.
A run on a machine busy with other work is no recorded run (docs/ refuses it).

The readers take the files' text, or the directory that stands for /proc."""

import os
import time

# Share of the CPUs outside the mask that other tasks may keep busy, before
# or over a run, for the run to count as one on a quiet machine.
BUSY_LIMIT = 0.10
# The window before the run.
BEFORE_S = 1.0


def cpu_times(stat_text):
    """cpu number → (busy, total) clock ticks, from /proc/stat's cpuN lines.

    Fields: user nice system idle iowait irq softirq steal guest guest_nice;
    guest and guest_nice are counted in user and nice already, so the total
    is the first eight, and idle time is idle + iowait."""
    times = {}
    for line in stat_text.splitlines():
        name, *fields = line.split() or [""]
        if not name.startswith("cpu") or not name[3:].isdigit():
            continue
        values = [int(value) for value in fields[:8]]
        values += [0] * (8 - len(values))
        total = sum(values)
        times[int(name[3:])] = (total - values[3] - values[4], total)
    return times


def busy_share(before, after, cpus):
    """Busy share of the CPUs together between two cpu_times readings; None
    for no CPU, or no tick between the readings."""
    busy = total = 0
    for cpu in cpus:
        if cpu in before and cpu in after:
            busy += after[cpu][0] - before[cpu][0]
            total += after[cpu][1] - before[cpu][1]
    return busy / total if total > 0 else None


def load_average(loadavg_text):
    """The 1-, 5- and 15-minute load averages of /proc/loadavg."""
    return [float(value) for value in loadavg_text.split()[:3]]


def _read(proc, name):
    with open(os.path.join(proc, name)) as source:
        return source.read()


class Watch:
    """The CPUs outside `mask`, watched from start() on."""

    def __init__(self, mask, proc="/proc"):
        self.proc = proc
        self.mask = set(mask)
        self.outside = sorted(set(cpu_times(_read(proc, "stat"))) - self.mask)
        self._start = None

    def start(self):
        self._start = cpu_times(_read(self.proc, "stat"))

    def share(self):
        """Busy share of the outside CPUs since start()."""
        return busy_share(self._start, cpu_times(_read(self.proc, "stat")), self.outside)

    def load_average(self):
        return load_average(_read(self.proc, "loadavg"))


def before(watch, seconds=BEFORE_S):
    """The outside CPUs over `seconds` with nothing of the benchmark started."""
    loadavg = watch.load_average()
    watch.start()
    time.sleep(seconds)
    return {"window_s": seconds, "outside_busy": watch.share(), "loadavg": loadavg}


def record(watch, before_reading, during_s, during=True):
    """The record kept in the run's meta data; during: since watch.start()
    (False: nothing measured yet, only the window before)."""
    return {"outside_cpus": watch.outside, "limit": BUSY_LIMIT, "before": before_reading,
            "during": {"seconds": during_s, "outside_busy": watch.share() if during else None,
                       "loadavg": watch.load_average()}}


def verdict(load, mask_background, quiet_threshold):
    """Why the machine was busy, as a list of reasons (empty: quiet).

    load: the record above, or None for a run that made none (an older one,
    which cannot be told busy from it: see recordable);
    mask_background: the median background of the mask's CPUs over the
    rounds (each round's quiet check), which stands alone when no CPU lies
    outside the mask."""
    reasons = []
    if load is not None:
        limit = load["limit"]
        for when, what in (("before", "in the second before the run"),
                           ("during", "over the run")):
            share = load[when]["outside_busy"]
            if share is not None and share > limit:
                reasons.append(f"other tasks used {share * 100:.1f} % of the "
                               f"{len(load['outside_cpus'])} CPUs outside the mask {what} "
                               f"(limit {limit * 100:g} %)")
    if mask_background is not None and mask_background > quiet_threshold:
        reasons.append(f"the mask's CPUs were {mask_background * 100:.1f} % busy with nothing "
                       f"of the benchmark on them (median of the rounds' checks; threshold "
                       f"{quiet_threshold * 100:g} %)")
    return reasons


def describe(load):
    """The report's line on the load outside the benchmark."""
    if load is None:
        return "not recorded (an older run)"
    outside = load["outside_cpus"]
    first, last = load["before"]["loadavg"][0], load["during"]["loadavg"][0]
    averages = (f"1-minute load average {first:.2f} before the run and {last:.2f} at its end "
                "(the benchmark's own processes count in the second)")
    if not outside:
        return ("no CPU lies outside the mask, so the rounds' quiet checks on the mask stand "
                "for it (background load above); " + averages)

    def pct(share):
        return "n/a" if share is None else f"{share * 100:.1f} %"
    return (f"other tasks used {pct(load['before']['outside_busy'])} of the {len(outside)} "
            f"CPUs outside the mask in the {load['before']['window_s']:g} s before the run and "
            f"{pct(load['during']['outside_busy'])} over its "
            f"{load['during']['seconds']:.0f} s (limit {load['limit'] * 100:g} %); " + averages)


def recordable(load, mask_background, quiet_threshold):
    """Why a run cannot be the recorded one for its load: the reasons of
    verdict, or that the load was not recorded at all."""
    if load is None:
        return ["the load outside the benchmark was not recorded"]
    return verdict(load, mask_background, quiet_threshold)
