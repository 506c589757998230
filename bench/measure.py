"""Taking the figures: drives the measuring helper (bench/probe/) for each
contender, checks that the machine is quiet before each round, and measures
the single-worker loop, whole-process costs and the link modes."""

import json
import os
import select
import signal
import statistics
import subprocess
import time

from machine import log

# Process groups that are running now; ended on any way out.
LIVE_GROUPS = set()


def kill_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def cleanup():
    for group in list(LIVE_GROUPS):
        kill_group(group)
        LIVE_GROUPS.discard(group)


class Probe:
    """The measuring helper; each call runs it in a process group of its own."""

    def __init__(self, path):
        self.path = path

    def _lines(self, process, deadline, groups):
        lines, pending = [], b""
        descriptor = process.stdout.fileno()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("the helper ran over its time")
            ready, _, _ = select.select([descriptor], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(descriptor, 65536)
            if not chunk:
                return lines
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                lines.append(line.decode().strip())
                # The contender's group comes first, so that it can be killed whatever
                # happens; then its workers' group, where they run in one of their own.
                if lines[-1].startswith('{"group"'):
                    groups.append(json.loads(lines[-1])["group"])
                    LIVE_GROUPS.add(groups[-1])

    def call(self, args, timeout):
        """Runs the helper; returns its last JSON line."""
        process = subprocess.Popen([self.path, *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        LIVE_GROUPS.add(process.pid)
        groups = [process.pid]
        try:
            deadline = time.monotonic() + timeout
            lines = self._lines(process, deadline, groups)
            process.wait(timeout=max(1.0, deadline - time.monotonic()))
            if process.returncode != 0:
                raise RuntimeError(f"helper {' '.join(args[:2])} failed ({process.returncode}): "
                                   f"{process.stderr.read().decode().strip()}")
            return json.loads(lines[-1])
        finally:
            for group in groups:
                kill_group(group)
                LIVE_GROUPS.discard(group)
            if process.poll() is None:
                process.wait(timeout=10)
            process.stdout.close()
            process.stderr.close()

    def run(self, command, cpus, pinned, spare, window_s, settle_s, worker_depth=1,
            deadline_s=0.5):
        """deadline_s: how long the processes have after SIGINT before they are killed."""
        args = ["run", "--cpus", ",".join(map(str, cpus)), "--workers", str(len(cpus)),
                "--spare", str(spare), "--window-ms", str(int(window_s * 1000)),
                "--settle-ms", str(int(settle_s * 1000)),
                "--deadline-ms", str(int(deadline_s * 1000)),
                "--worker-depth", str(worker_depth)]
        if pinned:
            args.append("--pinned")
        return self.call(args + ["--", *command], timeout=window_s + settle_s + 30)

    def idle(self, window_s):
        return self.call(["idle", "--window-ms", str(int(window_s * 1000))],
                         timeout=window_s + 10)["busy"]

    def exec(self, command, reps):
        return self.call(["exec", str(reps), "--", *command], timeout=60 + reps)


# ---- rounds and the quiet check ----------------------------------------------

def background(busy, cpus):
    """Mean busy share of the given CPUs; busy is a list by CPU or a dict by its number."""
    values = [busy[cpu] if isinstance(busy, list) else busy.get(str(cpu)) for cpu in cpus]
    values = [v for v in values if v is not None]
    return statistics.mean(values) if values else 0.0


def measure_round(probe, plan, cpus, spare, mask, settings):
    """One repetition of every contender on cpus, after an idle window.

    Background: the larger of the mask's busy share before the round and the
    median busy share, during the runs, of the mask CPUs that no worker and
    not the helper used."""
    idle = probe.idle(settings.quiet_window)
    before = background(idle, mask)
    spectators = [cpu for cpu in mask if cpu not in cpus and cpu != spare]
    runs = {}
    for name, command, pinned in plan:
        runs[name] = probe.run(command, cpus, pinned, spare, settings.window, settings.settle)
    during = [background(run["busy"], spectators) for run in runs.values()] if spectators else []
    load = max([before] + ([statistics.median(during)] if during else []))
    return {"idle_busy": idle, "background_before": before,
            "background_during": statistics.median(during) if during else None,
            "background": load, "noisy": load > settings.threshold, "runs": runs}


def measure_rounds(probe, contenders, cpus, spare, mask, settings):
    """settings.reps rounds, each repeated up to settings.retries times while
    its background is over the threshold; the last attempt is kept."""
    plan = [(c.name, c.command(cpus, len(mask)), c.pinned) for c in contenders]
    plan = [entry for entry in plan if entry[1] is not None]
    rounds = []
    for rep in range(settings.reps):
        # Rotate the order so that no contender always follows another.
        order = plan[rep % len(plan):] + plan[:rep % len(plan)]
        attempts = []
        for attempt in range(settings.retries + 1):
            result = measure_round(probe, order, cpus, spare, mask, settings)
            attempts.append(result)
            log(f"N={len(cpus)} round {rep + 1}/{settings.reps}: background "
                f"{result['background'] * 100:.1f} % (threshold {settings.threshold * 100:g} %)"
                + (", over: repeating" if result["noisy"] and attempt < settings.retries else
                   ", over: kept and marked" if result["noisy"] else ""))
            if not result["noisy"]:
                break
        kept = attempts[-1]
        kept["discarded"] = [{k: v for k, v in a.items() if k != "runs"} for a in attempts[:-1]]
        rounds.append(kept)
    return {"cpus": cpus, "spare": spare, "order": [name for name, _, _ in plan],
            "skipped": [c.name for c in contenders if c.command(cpus, len(mask)) is None],
            "rounds": rounds}


# ---- the tool beside its floor ------------------------------------------------

SERIES_DEADLINE_S = 0.1

def measure_floor_series(probe, commands, cpus, spare, mask, settings, reps=None, depths=None,
                         label="beside the floor"):
    """commands: name → command, the tool and its floor (or its runner, with
    depths: name → the worker depth of each, as Probe.run takes it). After one quiet check
    (repeated while over the threshold, as a round is), they run back to back
    in ABBA order, reps (settings.floor_reps) times each, with a short window: only
    their start-up figures are wanted. One discarded run of each comes first,
    so that neither is the one to meet CPUs woken from deep idle. Their end
    is not measured: what a floor leaves after SIGINT (the runner floor
    forwards nothing to its tool) is killed after a short deadline."""
    names = list(commands)
    depths = depths or {}
    reps = settings.floor_reps if reps is None else reps
    for attempt in range(settings.retries + 1):
        idle = probe.idle(settings.quiet_window)
        before = background(idle, mask)
        noisy = before > settings.threshold
        log(f"N={len(cpus)} {label}: background {before * 100:.1f} % before the series"
            + (", over: checking again" if noisy and attempt < settings.retries else
               ", over: kept and marked" if noisy else ""))
        if not noisy:
            break
    spectators = [cpu for cpu in mask if cpu not in cpus and cpu != spare]
    window, settle = settings.floor_window, settings.floor_settle
    for name in names:
        probe.run(commands[name], cpus, True, spare, window, settle, depths.get(name, 1),
                  SERIES_DEADLINE_S)
    runs, sequence, during = {name: [] for name in names}, [], []
    for rep in range(reps):
        for name in names if rep % 2 == 0 else names[::-1]:
            run = probe.run(commands[name], cpus, True, spare, window, settle,
                            depths.get(name, 1), SERIES_DEADLINE_S)
            runs[name].append(run)
            sequence.append(name)
            if spectators:
                during.append(background(run["busy"], spectators))
    during_load = statistics.median(during) if during else None
    load = max([before] + ([during_load] if during else []))
    return {"cpus": cpus, "spare": spare, "order": names, "reps": reps,
            "window_s": window, "warmup": 1, "sequence": sequence, "idle_busy": idle,
            "background_before": before, "background_during": during_load,
            "background": load, "noisy": load > settings.threshold, "runs": runs}


# ---- one worker's loop ---------------------------------------------------------

def _read_io(pid):
    with open(f"/proc/{pid}/io") as io:
        return {key: int(value) for key, value in (line.split(":") for line in io)}


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0]) / 1e9


def _other_syscalls(pid, seconds):
    """System calls other than read (number 0 on x86-64) that pid makes, by perf."""
    try:
        out = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--filter",
                              "id != 0", "-p", str(pid), "--", "sleep", str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 20)
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0])
    return None


class _Loops:
    """Single-CPU loops started in groups of their own and killed on leaving."""

    def __init__(self, commands):
        self.commands, self.processes = commands, []

    def __enter__(self):
        for command in self.commands:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            LIVE_GROUPS.add(process.pid)
            self.processes.append(process)
        time.sleep(0.3)
        if any(process.poll() is not None for process in self.processes):
            raise RuntimeError("a loop ended at once")
        return [process.pid for process in self.processes]

    def __exit__(self, *_exc):
        for process in self.processes:
            kill_group(process.pid)
            LIVE_GROUPS.discard(process.pid)
            process.wait(timeout=10)


def measure_loop(command, window_s, with_perf):
    """Iterations (read calls, from /proc/PID/io) per second of one loop."""
    with _Loops([command]) as (pid,):
        start, t0, c0 = _read_io(pid), time.monotonic(), _cpu_seconds(pid)
        time.sleep(window_s)
        end, t1, c1 = _read_io(pid), time.monotonic(), _cpu_seconds(pid)
        reads = end["syscr"] - start["syscr"]
        result = {"reads_per_s": reads / (t1 - t0), "reads_per_cpu_s": reads / max(c1 - c0, 1e-9),
                  "cpu_share": (c1 - c0) / (t1 - t0),
                  "bytes_per_read": (end["rchar"] - start["rchar"]) / max(reads, 1)}
        if with_perf:
            result["other_syscalls"] = _other_syscalls(pid, 0.5)
        return result


def measure_pair(commands, window_s):
    """Both loops at once on the same CPU, so that the machine's drift cancels
    out: iterations per CPU second of each."""
    with _Loops(commands) as pids:
        start = [(_read_io(pid)["syscr"], _cpu_seconds(pid)) for pid in pids]
        time.sleep(window_s)
        end = [(_read_io(pid)["syscr"], _cpu_seconds(pid)) for pid in pids]
        return [(e[0] - s[0]) / max(e[1] - s[1], 1e-9) for s, e in zip(start, end)]


def measure_loops(loops, cpu, reps, window_s, with_perf):
    """loops: name → command, the plain read loop last. Each measured alone,
    alternating, then each beside the plain loop."""
    data = {name: [] for name in loops}
    names = list(loops)
    for rep in range(reps):
        for name in names if rep % 2 == 0 else names[::-1]:
            data[name].append(measure_loop(loops[name], window_s, with_perf and rep < 2))
    plain = names[-1]
    paired = {}
    for name in names[:-1]:
        paired[name] = []
        for _ in range(reps * 2):
            rate, plain_rate = measure_pair([loops[name], loops[plain]], min(window_s, 1.0))
            paired[name].append(rate / plain_rate)
    return {"cpu": cpu, "runs": data, "paired": paired, "plain": plain}


def measure_execs(probe, commands, rounds, reps):
    """Whole-process time, CPU and page faults of each command, interleaved."""
    data = {name: {"ms": [], "cpu_ms": [], "faults": [], "status": []} for name in commands}
    names = list(commands)
    for rep in range(rounds):
        for name in names if rep % 2 == 0 else names[::-1]:
            result = probe.exec(commands[name], reps)
            for key in data[name]:
                data[name][key] += result[key]
    return data


# ---- link modes ------------------------------------------------------------------

def measure_link_modes(probe, binaries, cpus, spare, reps):
    """binaries: mode → program. Start, memory and start-up CPU of each, interleaved; and
    the first use of ICU's data: `count ａｌｌ` (a collator; under taskset, so that "all"
    is the N CPUs) and a Swedish minus sign (the locale's number symbols)."""
    data = {mode: {"runs": [], "count0": [], "refusal": [], "all_runs": [], "sign": []}
            for mode in binaries}
    mask = ",".join(map(str, cpus))
    modes = list(binaries)
    for rep in range(reps):
        for mode in modes[rep % len(modes):] + modes[:rep % len(modes)]:
            log(f"link modes round {rep + 1}/{reps}: {mode}")
            binary = binaries[mode]
            data[mode]["runs"].append(probe.run([binary, "count", str(len(cpus))], cpus, True,
                                                spare, 0.5, 0.1))
            data[mode]["count0"].append(probe.exec([binary, "count", "0"], 20))
            data[mode]["refusal"].append(probe.exec([binary, "core", "99999"], 20))
            data[mode]["all_runs"].append(probe.run(["taskset", "-c", mask, binary, "count",
                                                     "\uff41\uff4c\uff4c"], cpus, True, spare,
                                                    0.5, 0.1))
            data[mode]["sign"].append(probe.exec(["env", "LC_ALL=sv_SE.UTF-8", binary, "count",
                                                  "\u22120"], 20))
    return data
