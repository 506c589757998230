"""What the benchmark measures: the table of contenders (this tool, its floor
and the peers), how each is started on a list of CPUs, and the performance
targets that the report checks."""

from dataclasses import dataclass
from typing import Callable, List, Optional


@dataclass
class Contender:
    name: str
    # The command for the CPU list and the mask size, or None where this
    # contender cannot load exactly those CPUs.
    command: Callable[[List[int], int], Optional[List[str]]]
    pinned: bool  # ready once each worker sits on its own CPU of the list
    peer: bool    # one of the other tools (ratios against this tool)
    describe: str


def _tool(binary):
    def command(cpus, mask_size):
        if cpus == list(range(len(cpus))):
            return [binary, "count", str(len(cpus))]
        # `count N` loads CPUs 0 to N-1; other CPUs are named one by one, each
        # below the tool's processor count (the size of its mask).
        if max(cpus) < mask_size:
            return [binary, "cores", *map(str, cpus)]
        return None
    return command


def _floor(binary):
    def command(cpus, _mask_size):
        return [binary, "count", str(len(cpus))] if cpus == list(range(len(cpus))) else None
    return command


def _cpu_list(cpus):
    return ",".join(map(str, cpus))


def _shell_loop(cpus, _mask_size):
    return ["sh", "-c", f"for i in {' '.join(map(str, cpus))}; do "
                        "taskset -c $i sh -c 'while :; do :; done' & done; wait"]


PEERS = {
    "stress-ng": Contender(
        "stress-ng",
        lambda cpus, _m: ["stress-ng", "--cpu", str(len(cpus)), "--taskset", _cpu_list(cpus)],
        False, True, "`stress-ng --cpu N --taskset CPUS`"),
    "stress": Contender(
        "stress",
        lambda cpus, _m: ["taskset", "-c", _cpu_list(cpus), "stress", "--cpu", str(len(cpus))],
        False, True, "`taskset -c CPUS stress --cpu N`"),
    "shell-loop": Contender(
        "shell loop", _shell_loop, True, True,
        "`taskset -c I sh -c 'while :; do :; done' &` per CPU under `sh`"),
}

# The programs each peer needs.
PEER_PROGRAMS = {"stress-ng": ("stress-ng",), "stress": ("stress", "taskset"),
                 "shell-loop": ("taskset", "sh")}


def contenders(binary, floor_binary, peers):
    """The contenders in report order: the tool, its floor, then the peers."""
    table = [Contender("Hestrovane", _tool(binary), True, False, "`Hestrovane count N`")]
    if floor_binary:
        table.append(Contender("floor", _floor(floor_binary), True, False,
                               "`floor count N`, a minimal launcher and burner of the same "
                               "design in C (bench/floor/), built static: the limit of this "
                               "design on the machine"))
    table += [PEERS[name] for name in peers]
    return table


# ---- performance targets -----------------------------------------------------
#
# Each target: a label, and a check that takes the medians (see report.py's
# `Figures`) and returns (measured text, met) or None where it cannot be told;
# met is None for a target that this run did not measure.

def _floor_target(label, key, limit, n_filter=None):
    """Hestrovane ÷ floor from the runs back to back (report: "Hestrovane beside
    its floor"), not from the rounds, where each runs once after an idle window."""
    def check(fig, n):
        if not fig.has(n, "floor"):
            return None
        tool, floor = fig.series_median(n, "Hestrovane", key), fig.series_median(n, "floor", key)
        if tool is None or floor is None or floor == 0:
            return "not measured (no runs back to back with the floor)", None
        runs = len(fig.series_values(n, "Hestrovane", key))
        return (f"{tool:.3g} vs {floor:.3g} ({tool / floor:.2f}×; medians of {runs} runs "
                "each, back to back)", tool / floor <= limit)
    return (label, check, n_filter)


def _pinned_vs_stress_ng(fig, n):
    tool, peer = fig.median(n, "Hestrovane", "ready_ms"), fig.median(n, "stress-ng", "exist_ms")
    if tool is None or peer is None:
        return None
    return f"{tool:.2f} ms vs {peer:.2f} ms ({peer / tool:.1f}× faster)", tool <= peer / 5


def _cpu_busy(fig, n):
    busy = fig.median(n, "Hestrovane", "target_busy_min")
    return (f"{busy * 100:.2f} % (lowest target CPU, median run)", busy >= 0.999) \
        if busy is not None else None


def _quiet_launcher(fig, n):
    runs = fig.values(n, "Hestrovane", "launcher_cpu_ms")
    threads = fig.values(n, "Hestrovane", "launcher_threads")
    if not runs:
        return None
    return (f"{max(threads):.0f} thread(s), {max(runs):.3f} ms CPU in the window",
            max(threads) == 1 and max(runs) == 0)


def _no_migration(fig, n):
    stayed = fig.stayed(n, "Hestrovane")
    return ("none" if stayed else "migrated"), stayed


def _small_worker(fig, n):
    rss, threads = fig.values(n, "Hestrovane", "worker_rss_kb_max"), \
        fig.values(n, "Hestrovane", "worker_threads_max")
    if not rss:
        return None
    return (f"{max(threads):.0f} thread(s), {max(rss) / 1024:.2f} MB (largest)",
            max(threads) == 1 and max(rss) <= 1.5 * 1024)


def _teardown(fig, n):
    values = fig.values(n, "Hestrovane", "teardown_ms", keep_none=True)
    gone = [v for v in values if v is not None]
    if not values:
        return None
    left = max(fig.values(n, "Hestrovane", "left"))
    median = sorted(gone)[len(gone) // 2] if gone else None
    return (f"{median:.2f} ms (median), {left:.0f} left" if gone else "not all gone",
            len(gone) == len(values) and median <= 2 and left == 0)


RUN_TARGETS = [
    ("all workers pinned ≤ ⅕ of stress-ng's time until its workers exist", _pinned_vs_stress_ng,
     None),
    ("each target CPU ≥ 99.9 % busy", _cpu_busy, None),
    ("no migration", _no_migration, None),
    ("launcher one thread, no CPU while waiting", _quiet_launcher, None),
    ("each worker one thread, ≤ 1.5 MB resident", _small_worker, None),
    ("SIGINT to the group, all gone ≤ 2 ms, none left", _teardown, "first"),
    _floor_target("exec → all N workers pinned ≤ 1.1 × the floor (ms)", "ready_ms", 1.1),
    _floor_target("launcher start-up CPU ≤ 1.15 × the floor (ms)", "launcher_start_cpu_ms", 1.15),
]


def _iterations(fig):
    paired = fig.loop_paired()
    return (f"{paired * 100:.1f} % of the plain loop per CPU second, both at once on one CPU",
            paired >= 0.9) if paired is not None else None


def _one_read(fig):
    size, others = fig.loop_median("Hestrovane", "bytes_per_read"), \
        fig.loop_max("Hestrovane", "other_syscalls")
    if size is None:
        return None
    text = f"{size:.0f} bytes per read; " + \
        (f"{others:.0f} other calls in 0.5 s" if others is not None else "others not counted")
    return text, round(size) == 32 and (others is None or others == 0)


def _refusal_vs_floor(fig):
    tool, floor = fig.exec_median("Hestrovane core 99999"), fig.exec_median("floor core 99999")
    if tool is None or floor is None:
        return None
    return f"{tool:.3f} ms vs {floor:.3f} ms ({tool / floor:.2f}×)", tool / floor <= 1.1


def _refusal_vs_true(fig):
    tool, true = fig.exec_median("Hestrovane count abc"), fig.exec_median("/bin/true")
    if tool is None or true is None:
        return None
    return f"{tool / true:.2f} ×", tool / true <= 1.5


def _count0_vs_floor(fig):
    tool = fig.exec_median("Hestrovane count 0", "cpu_ms")
    floor = fig.exec_median("floor count 0", "cpu_ms")
    if tool is None or floor is None:
        return None
    return f"{tool:.3f} ms vs {floor:.3f} ms CPU ({tool / floor:.2f}×)", tool / floor <= 1.15


OTHER_TARGETS = [
    ("one 32-byte read per iteration, no other system call", _one_read),
    ("iterations per second within 10 % of the plain read loop", _iterations),
    ("refusal (`core 99999`) ≤ 1.1 × the floor's", _refusal_vs_floor),
    ("`count 0` start-up CPU ≤ 1.15 × the floor's", _count0_vs_floor),
    ("refusal path (`count abc`) ≤ 1.5 × /bin/true", _refusal_vs_true),
]
