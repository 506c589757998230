#!/usr/bin/env python3
"""Benchmark of Hestrovane against stress-ng, stress and a shell loop.

    python3 bench/run.py            # full run; writes docs/benchmarks.md
    python3 bench/run.py --smoke    # short run that only checks the benchmark works

It builds the tool and the measuring helper (bench/probe.cpp) in build-bench/,
installs the peers (stress-ng, stress) with apt-get when they are missing and
it runs as root, and then measures, for N = min(4, cores - 1) and N = cores - 1
workers, each contender in turn (interleaved, several repetitions):

  * the time from the launcher's exec until all N workers run, each pinned to
    its own CPU (for this tool and the shell loop), or until they exist (for
    stress-ng and stress, whose workers share one CPU list);
  * over a window, each worker's share of its CPU, each target CPU's and the
    other CPUs' busy share, and whether each worker stayed on its CPU;
  * the launcher's CPU time, threads and resident memory while it waits, each
    worker's resident and proportional memory and threads;
  * the time from SIGINT to the whole process group until no process is left,
    and how many are left;
  * one worker's iterations per second, counted from outside by its read
    system calls, beside a plain loop that only reads 32 bytes per iteration;
  * the whole-process time of a refusal (`count abc`) beside /bin/true;
  * with --link-variants (on by default in a full run), the start time and
    memory of each way of linking the C++ runtime and ICU.

Every contender runs in a process group of its own, which the helper ends with
SIGKILL after each measurement and which this script ends too if anything goes
wrong. Only the standard library of Python 3 is used.
"""

import argparse
import datetime
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


def on_signal(signum, _frame):
    cleanup()
    sys.exit(128 + signum)


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- set-up ------------------------------------------------------------------

def ensure_peers(install):
    missing = [name for name in ("stress-ng", "stress") if shutil.which(name) is None]
    if not missing or not install:
        return
    if os.geteuid() != 0:
        log(f"note: {' '.join(missing)} missing and not root; those peers are skipped")
        return
    log(f"installing {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        subprocess.run(["apt-get", "update"], check=True, env=env, timeout=600,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "stress-ng", "stress"], check=True, env=env,
                       timeout=600, stdout=subprocess.DEVNULL)
    except (subprocess.SubprocessError, OSError) as error:
        log(f"note: installing the peers failed ({error}); missing peers are skipped")


def build(build_dir, extra=(), targets=("Hestrovane", "hestrovane_bench_probe")):
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DHESTROVANE_TESTS=OFF"]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure.append("-DCMAKE_BUILD_TYPE=Release")
    subprocess.run(configure + list(extra), check=True, stdout=subprocess.DEVNULL, timeout=900)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2), "--target",
                    *targets], check=True, stdout=subprocess.DEVNULL, timeout=1800)


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as meminfo:
            total_kb = int(meminfo.readline().split()[1])
            memory = f", {total_kb / 1048576:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    distro = ""
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    virt = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            if " hypervisor" in cpuinfo.read():
                virt = ", virtual machine"
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} CPUs{memory}{virt}; Linux {platform.release()}; "
            f"{distro}")


BUILD_DIR = os.path.join(ROOT, "build-bench")


def build_description():
    settings = {}
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
            for line in cache:
                if ":" in line and "=" in line and not line.startswith(("//", "#")):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings[key.split(":")[0]] = value
    except OSError:
        pass
    link = settings.get("HESTROVANE_LINK", "unknown")
    kind = settings.get("CMAKE_BUILD_TYPE", "unknown")
    compiler = version_of([settings.get("CMAKE_CXX_COMPILER", "c++"), "--version"])
    return f"build type {kind}, HESTROVANE_LINK={link}, {compiler}"


def version_of(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=10)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, subprocess.SubprocessError, IndexError):
        return "unknown"


# ---- running the helper -------------------------------------------------------

def run_probe(probe, args, timeout):
    """Runs the helper in a group of its own; returns its last JSON line."""
    process = subprocess.Popen([probe, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    LIVE_GROUPS.add(process.pid)
    contender = None
    try:
        lines, pending = [], b""
        deadline = time.monotonic() + timeout
        descriptor = process.stdout.fileno()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"helper {' '.join(args[:2])} ran over {timeout} s")
            ready, _, _ = select.select([descriptor], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.decode().strip()
                lines.append(line)
                if contender is None and line.startswith('{"group"'):
                    contender = json.loads(line)["group"]
                    LIVE_GROUPS.add(contender)
        process.wait(timeout=max(1.0, deadline - time.monotonic()))
        if process.returncode != 0:
            raise RuntimeError(f"helper failed ({process.returncode}): "
                               f"{process.stderr.read().decode().strip()}")
        return json.loads(lines[-1])
    finally:
        kill_group(process.pid)
        LIVE_GROUPS.discard(process.pid)
        if contender is not None:
            kill_group(contender)
            LIVE_GROUPS.discard(contender)
        if process.poll() is None:
            process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()


def contenders(binary, n, available):
    cpus = ",".join(str(cpu) for cpu in range(n))
    cpu_range = f"0-{n - 1}" if n > 1 else "0"
    loop = (f"for i in {' '.join(str(cpu) for cpu in range(n))}; do "
            "taskset -c $i sh -c 'while :; do :; done' & done; wait")
    result = [("Hestrovane", [binary, "count", str(n)], True)]
    if "stress-ng" in available:
        result.append(("stress-ng", ["stress-ng", "--cpu", str(n), "--taskset", cpu_range], False))
    if "stress" in available:
        result.append(("stress", ["taskset", "-c", cpus, "stress", "--cpu", str(n)], False))
    if "taskset" in available:
        result.append(("shell loop", ["sh", "-c", loop], True))
    return result


def measure_run(probe, command, n, pinned, spare, window_s, settle_s):
    args = ["run", "--cpus", ",".join(str(cpu) for cpu in range(n)), "--workers", str(n),
            "--spare", str(spare), "--window-ms", str(int(window_s * 1000)),
            "--settle-ms", str(int(settle_s * 1000)), "--deadline-ms", "500"]
    if pinned:
        args.append("--pinned")
    return run_probe(probe, args + ["--", *command], timeout=window_s + settle_s + 30)


def measure_idle(probe, window_s):
    return run_probe(probe, ["idle", "--window-ms", str(int(window_s * 1000))],
                     timeout=window_s + 10)["busy"]


def read_io(pid):
    values = {}
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            key, value = line.split(":")
            values[key] = int(value)
    return values


def cpu_seconds(pid):
    """CPU time of pid so far, from /proc/PID/schedstat (nanoseconds)."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0]) / 1e9


def other_syscalls(pid, seconds):
    """System calls other than read (number 0 on x86-64) that pid makes, by perf."""
    if shutil.which("perf") is None:
        return None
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


def measure_loop(command, window_s, with_perf):
    """Reads per second of a single-CPU loop, counted from /proc/PID/io."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    LIVE_GROUPS.add(process.pid)
    try:
        time.sleep(0.3)
        if process.poll() is not None:
            raise RuntimeError(f"{' '.join(command)} ended at once")
        start, t0, c0 = read_io(process.pid), time.monotonic(), cpu_seconds(process.pid)
        time.sleep(window_s)
        end, t1, c1 = read_io(process.pid), time.monotonic(), cpu_seconds(process.pid)
        reads = end["syscr"] - start["syscr"]
        result = {"reads_per_s": reads / (t1 - t0), "reads_per_cpu_s": reads / max(c1 - c0, 1e-9),
                  "cpu_share": (c1 - c0) / (t1 - t0),
                  "bytes_per_read": (end["rchar"] - start["rchar"]) / max(reads, 1)}
        if with_perf:
            others = other_syscalls(process.pid, 0.5)
            if others is not None:
                result["other_syscalls"] = others
        return result
    finally:
        kill_group(process.pid)
        LIVE_GROUPS.discard(process.pid)
        process.wait(timeout=10)


def measure_pair(commands, window_s):
    """Both loops at once on the same CPU: reads per CPU second of each, under
    the same conditions, so that drift of the machine cancels out."""
    processes = []
    try:
        for command in commands:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            LIVE_GROUPS.add(process.pid)
            processes.append(process)
        time.sleep(0.3)
        if any(process.poll() is not None for process in processes):
            raise RuntimeError("a loop ended at once")
        start = [(read_io(p.pid)["syscr"], cpu_seconds(p.pid)) for p in processes]
        time.sleep(window_s)
        end = [(read_io(p.pid)["syscr"], cpu_seconds(p.pid)) for p in processes]
        return [(e[0] - s0[0]) / max(e[1] - s0[1], 1e-9) for s0, e in zip(start, end)]
    finally:
        for process in processes:
            kill_group(process.pid)
            LIVE_GROUPS.discard(process.pid)
            process.wait(timeout=10)


def measure_exec(probe, command, reps):
    return run_probe(probe, ["exec", str(reps), "--", *command], timeout=60 + reps)["ms"]


# ---- statistics and presentation ---------------------------------------------

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"{min(values):.3g}–{max(values):.3g}"


def fmt(value, digits=3):
    if value is None:
        return "n/a"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if abs(value) >= 1000 or value == int(value):
        return f"{value:.0f}"
    return f"{value:.{digits}g}"


def summarise_runs(runs, idle_others):
    """One summary per contender from its runs (one per repetition)."""
    def per_run(key, pick):
        return [pick(run[key]) for run in runs]

    deltas = [run["others_busy"] - idle for run, idle in zip(runs, idle_others)]
    return {
        "ready_ms": per_run("ready_ms", float),
        "exist_ms": per_run("exist_ms", float),
        "launcher_start_cpu_ms": per_run("launcher_cpu_to_ready_ms", float),
        "launcher_start_wait_ms": per_run("launcher_wait_to_ready_ms", float),
        "worker_share_min": per_run("worker_share", min),
        "worker_wait_max": [max(run["worker_wait_ms"]) / 1e3 / run["window_s"] for run in runs],
        "target_busy_min": per_run("target_busy", min),
        "others_delta": deltas,
        "stayed": all(run["stayed"] for run in runs),
        "launcher_cpu_ms": per_run("launcher_cpu_ms", float),
        "launcher_threads": per_run("launcher_threads", float),
        "launcher_rss_kb": per_run("launcher_rss_kb", float),
        "launcher_pss_kb": per_run("launcher_pss_kb", float),
        "worker_rss_kb_max": per_run("worker_rss_kb", max),
        "worker_pss_kb_max": per_run("worker_pss_kb", max),
        "worker_threads_max": per_run("worker_threads", max),
        "teardown_ms": per_run("teardown_ms", lambda v: v),
        "left": per_run("left", float),
        "processes": per_run("processes", float),
        "window_s": per_run("window_s", float),
    }


ROWS = [
    # key, label, unit, scale, lower is better (for the ratio), digits
    ("ready_ms", "exec → all N workers running, pinned ‡", "ms", 1, True),
    ("exist_ms", "exec → all N workers exist", "ms", 1, True),
    ("launcher_start_cpu_ms", "launcher CPU time until then", "ms", 1, True),
    ("launcher_start_wait_ms", "launcher time waiting for a CPU until then", "ms", 1, True),
    ("worker_share_min", "worker share of its CPU (lowest)", "%", 100, False),
    ("worker_wait_max", "worker time waiting for a CPU (largest)", "%", 100, True),
    ("target_busy_min", "target CPU busy (lowest)", "%", 100, False),
    ("others_delta", "other CPUs' busy change vs idle", "points", 100, True),
    ("launcher_cpu_ms", "launcher CPU time in the window", "ms", 1, True),
    ("launcher_threads", "launcher threads", "", 1, True),
    ("launcher_rss_kb", "launcher resident (VmRSS)", "MB", 1 / 1024, True),
    ("launcher_pss_kb", "launcher proportional (Pss)", "MB", 1 / 1024, True),
    ("worker_rss_kb_max", "worker resident (VmRSS, largest)", "MB", 1 / 1024, True),
    ("worker_pss_kb_max", "worker proportional (Pss, largest)", "MB", 1 / 1024, True),
    ("worker_threads_max", "worker threads", "", 1, True),
    ("teardown_ms", "SIGINT to group → no process left", "ms", 1, True),
    ("left", "processes left 500 ms after SIGINT", "", 1, True),
]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def contender_table(summaries, order):
    header = ["measure"] + [f"{name}" for name in order] + \
             [f"{name} ÷ Hestrovane" for name in order[1:]]
    rows = []
    for key, label, unit, scale, _lower in ROWS:
        row = [f"{label}{' (' + unit + ')' if unit else ''}"]
        medians = {}
        for name in order:
            values = [None if v is None else v * scale for v in summaries[name][key]]
            medians[name] = med(values)
            if key == "ready_ms" and name in ("stress-ng", "stress"):
                cell = f"{fmt(medians[name])} ({spread(values)}) ‡"
            elif key == "teardown_ms" and any(v is None for v in values):
                gone = [v for v in values if v is not None]
                cell = f"not all gone in {len(values) - len(gone)} of {len(values)} runs"
                medians[name] = None
            else:
                cell = f"{fmt(medians[name])} ({spread(values)})"
            row.append(cell)
        base = medians.get("Hestrovane")
        for name in order[1:]:
            other = medians[name]
            if (base is None or other is None or base == 0 or
                    key in ("others_delta", "left", "worker_wait_max",
                            "launcher_start_wait_ms")):
                row.append("")
            else:
                row.append(f"{other / base:.2f}×")
        rows.append(row)
    stayed = ["stayed on its CPU (every run)"] + \
             ["yes" if summaries[name]["stayed"] else "no" for name in order] + [""] * (len(order) - 1)
    rows.append(stayed)
    return table(header, rows)


def target_checks(results, loop, refusal, cores):
    """The targets, each with its measured value and whether it was met."""
    checks = []
    for n, data in results.items():
        s = data["summaries"]
        h = s["Hestrovane"]
        ready = med(h["ready_ms"])
        if "stress-ng" in s:
            peer = med(s["stress-ng"]["exist_ms"])
            checks.append((f"N={n}: all workers pinned ≤ ⅕ of stress-ng's time until its workers "
                           "exist", f"{ready:.2f} ms vs {peer:.2f} ms ({peer / ready:.1f}× faster)",
                           ready <= peer / 5))
        share = med(h["worker_share_min"])
        busy = med(h["target_busy_min"])
        checks.append((f"N={n}: each target CPU ≥ 99.9 % busy",
                       f"CPU busy {busy * 100:.2f} % (lowest target CPU, median run); the "
                       f"worker's own share {share * 100:.2f} %, the rest went to other "
                       "processes on its CPU", busy >= 0.999))
        delta = med(h["others_delta"])
        own = max(h["launcher_cpu_ms"])
        checks.append((f"N={n}: other CPUs' load unchanged within 0.5 %",
                       f"the tool's own load on them: launcher {own:.3f} ms CPU, "
                       f"{'no worker migrated' if h['stayed'] else 'workers migrated'}; "
                       f"machine-wide change {delta * 100:+.2f} points (other work included)",
                       own == 0 and h["stayed"]))
        checks.append((f"N={n}: no migration", "none" if h["stayed"] else "migrated", h["stayed"]))
        cpu = max(h["launcher_cpu_ms"])
        threads = max(h["launcher_threads"])
        rss = med(h["launcher_rss_kb"])
        checks.append((f"N={n}: launcher one thread, no CPU while waiting",
                       f"{threads:.0f} thread(s), {cpu:.3f} ms CPU in the window",
                       threads == 1 and cpu == 0))
        if "stress-ng" in s:
            peer_rss = med(s["stress-ng"]["launcher_rss_kb"])
            checks.append((f"N={n}: launcher resident below stress-ng's parent",
                           f"{rss / 1024:.2f} MB vs {peer_rss / 1024:.2f} MB", rss < peer_rss))
        wrss = max(h["worker_rss_kb_max"])
        wthreads = max(h["worker_threads_max"])
        checks.append((f"N={n}: each worker one thread, ≤ 1.5 MB resident",
                       f"{wthreads:.0f} thread(s), {wrss / 1024:.2f} MB (largest)",
                       wthreads == 1 and wrss <= 1.5 * 1024))
        teardown = h["teardown_ms"]
        gone = [v for v in teardown if v is not None]
        left = max(h["left"])
        if n == min(4, cores - 1):
            ok = len(gone) == len(teardown) and med(gone) <= 2 and left == 0
            checks.append((f"N={n}: SIGINT to the group, all gone ≤ 2 ms, none left",
                           f"{med(gone):.2f} ms (median), {left:.0f} left" if gone else "not gone",
                           ok))
    tool, plain = loop["Hestrovane"], loop["plain read loop"]
    ratio = med(tool["reads_per_s"]) / med(plain["reads_per_s"])
    ratio_cpu = med(tool["reads_per_cpu_s"]) / med(plain["reads_per_cpu_s"])
    syscalls = [v for v in tool.get("other_syscalls", []) if v is not None]
    checks.append(("one 32-byte read per iteration, no other system call",
                   f"{med(tool['bytes_per_read']):.0f} bytes per read; "
                   + (f"{max(syscalls):.0f} other calls in 0.5 s" if syscalls
                      else "other calls not counted (no perf)"),
                   round(med(tool["bytes_per_read"])) == 32 and (not syscalls or max(syscalls) == 0)))
    paired = med(loop["paired"])
    checks.append(("iterations per second within 10 % of the plain read loop",
                   f"{paired * 100:.1f} % of the plain loop per CPU second, both running at once "
                   f"on one CPU; run one after the other: {ratio * 100:.1f} % per second, "
                   f"{ratio_cpu * 100:.1f} % per CPU second", paired >= 0.9))
    r = med(refusal["count abc"]) / med(refusal["/bin/true"])
    checks.append(("refusal path ≤ 1.5 × /bin/true", f"{r:.2f} ×", r <= 1.5))
    return checks


# ---- the benchmark ------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="short run: one repetition, short windows, no link variants; "
                             "checks that the benchmark works, not the targets")
    parser.add_argument("--reps", type=int, help="repetitions (default 5, smoke 1)")
    parser.add_argument("--window", type=float, help="load window in seconds (default 4)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="use the binaries as built")
    parser.add_argument("--no-install", action="store_true", help="do not install the peers")
    parser.add_argument("--link-variants", dest="link_variants", action="store_true",
                        default=None, help="also compare the ways of linking (full run default)")
    parser.add_argument("--no-link-variants", dest="link_variants", action="store_false")
    parser.add_argument("--peers", default="stress-ng,stress,shell-loop",
                        help="peers to run beside the tool, comma-separated "
                             "(default stress-ng,stress,shell-loop); missing ones are skipped")
    parser.add_argument("--output", help="Markdown file to write "
                                         "(default docs/benchmarks.md; smoke: in the build dir)")
    args = parser.parse_args()

    reps = args.reps or (1 if args.smoke else 5)
    window = args.window or (0.5 if args.smoke else 4.0)
    settle = 0.1 if args.smoke else 0.3
    link_variants = (not args.smoke) if args.link_variants is None else args.link_variants
    output = args.output or (os.path.join(args.build_dir, "bench-smoke.md") if args.smoke
                             else os.path.join(ROOT, "docs", "benchmarks.md"))

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    allowed = sorted(os.sched_getaffinity(0))
    cores = os.cpu_count() or 1
    if cores < 2 or len(allowed) < cores:
        sys.exit("the benchmark needs at least 2 CPUs and every CPU in its affinity mask")
    spare = cores - 1
    ns = sorted({min(4, cores - 1), cores - 1})

    ensure_peers(not args.no_install)
    if not args.no_build:
        log(f"building in {args.build_dir}")
        build(args.build_dir)
    global BUILD_DIR
    BUILD_DIR = args.build_dir
    binary = os.path.join(args.build_dir, "Hestrovane")
    probe = os.path.join(args.build_dir, "hestrovane_bench_probe")
    for path in (binary, probe):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}; build it first or drop --no-build")
    wanted = {name.strip() for name in args.peers.split(",") if name.strip()}
    available = {name for name in ("stress-ng", "stress") if name in wanted and shutil.which(name)}
    if "shell-loop" in wanted and shutil.which("taskset"):
        available.add("taskset")

    started = datetime.datetime.now(datetime.timezone.utc)
    results = {}
    for n in ns:
        entries = contenders(binary, n, available)
        order = [name for name, _, _ in entries]
        runs = {name: [] for name in order}
        idle, idle_all = [], []
        for rep in range(reps):
            busy = measure_idle(probe, window)
            idle.append(sum(busy[cpu] for cpu in range(n, cores)) / (cores - n))
            idle_all.append(busy)
            # Rotate the order so that no contender always follows another.
            for k in range(len(entries)):
                name, command, pinned = entries[(k + rep) % len(entries)]
                log(f"N={n} rep {rep + 1}/{reps}: {name}")
                runs[name].append(measure_run(probe, command, n, pinned, spare, window, settle))
        summaries = {name: summarise_runs(runs[name], idle) for name in order}
        results[n] = {"order": order, "summaries": summaries, "runs": runs, "idle": idle,
                      "idle_all": idle_all}

    log("iterations per second")
    loop = {name: {"reads_per_s": [], "reads_per_cpu_s": [], "cpu_share": [],
                   "bytes_per_read": [], "other_syscalls": []}
            for name in ("Hestrovane", "plain read loop")}
    loop_cpu = spare
    for rep in range(reps):
        for name, command in ((("Hestrovane", [binary, "core", str(loop_cpu)]),
                               ("plain read loop", [probe, "readloop", str(loop_cpu)]))
                              [::1 if rep % 2 == 0 else -1]):
            result = measure_loop(command, min(window, 2.0), with_perf=(rep < 2))
            for key in ("reads_per_s", "reads_per_cpu_s", "cpu_share"):
                loop[name][key].append(result[key])
            loop[name]["bytes_per_read"].append(result["bytes_per_read"])
            if "other_syscalls" in result:
                loop[name]["other_syscalls"].append(result["other_syscalls"])

    loop["paired"] = []
    for rep in range(reps * 2):
        tool_rate, plain_rate = measure_pair([[binary, "core", str(loop_cpu)],
                                              [probe, "readloop", str(loop_cpu)]],
                                             min(window, 1.0))
        loop["paired"].append(tool_rate / plain_rate)

    log("refusal path")
    refusal = {"count abc": [], "/bin/true": []}
    rounds = 3 if args.smoke else 10
    for rep in range(rounds):
        pair = [("count abc", [binary, "count", "abc"]), ("/bin/true", ["/bin/true"])]
        for name, command in pair[::1 if rep % 2 == 0 else -1]:
            refusal[name] += measure_exec(probe, command, 10 if args.smoke else 30)

    variants = {}
    if link_variants:
        variants = measure_link_variants(args, reps, cores)

    raw = os.path.join(args.build_dir, "bench-raw.json")
    with open(raw, "w") as out:
        json.dump({"results": results, "loop": loop, "refusal": refusal, "variants": variants},
                  out, indent=1)
    log(f"raw figures in {raw}")
    report = render(results, loop, refusal, variants, cores, reps, window, started, args.smoke,
                    available)
    print(report)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w") as out:
        out.write(report)
    log(f"wrote {output}")


LINK_VARIANTS = [
    # name, HESTROVANE_LINK
    ("all shared", "dynamic"),
    ("static C++ runtime; ICU and C library shared", "shared-icu"),
    ("static C++ runtime and ICU; C library shared", "shared-libc"),
    ("all static (default)", "static"),
]


def measure_link_variants(args, reps, cores):
    probe = os.path.join(args.build_dir, "hestrovane_bench_probe")
    n = min(4, cores - 1)
    built = []
    for name, setting in LINK_VARIANTS:
        directory = f"{args.build_dir}-link-{setting}"
        log(f"building the link variant '{name}' in {directory}")
        build(directory, ["-DCMAKE_BUILD_TYPE=Release", f"-DHESTROVANE_LINK={setting}"],
              targets=("Hestrovane",))
        built.append((name, os.path.join(directory, "Hestrovane")))
    data = {name: {"ready_ms": [], "worker_rss_kb": [], "worker_pss_kb": [],
                   "launcher_rss_kb": [], "refusal_ms": [], "size": os.path.getsize(binary)}
            for name, binary in built}
    for rep in range(reps):
        for k in range(len(built)):
            name, binary = built[(k + rep) % len(built)]
            log(f"link variants rep {rep + 1}/{reps}: {name}")
            run = measure_run(probe, [binary, "count", str(n)], n, True, cores - 1, 0.5, 0.1)
            data[name]["ready_ms"].append(run["ready_ms"])
            data[name]["worker_rss_kb"].append(max(run["worker_rss_kb"]))
            data[name]["worker_pss_kb"].append(max(run["worker_pss_kb"]))
            data[name]["launcher_rss_kb"].append(run["launcher_rss_kb"])
            data[name]["refusal_ms"] += measure_exec(probe, [binary, "count", "abc"], 20)
    return {"n": n, "data": data}


def render(results, loop, refusal, variants, cores, reps, window, started, smoke, available):
    out = []
    out.append("# Benchmarks\n")
    if smoke:
        out.append("Smoke run: one short repetition; the figures only show that the benchmark "
                   "works.\n")
    out.append("Produced by `python3 bench/run.py` (as root, so that it can install "
               "stress-ng and stress and follow processes through the kernel's process events "
               "connector; `perf` is used to count system calls when it is installed). "
               "`python3 bench/run.py --help` lists the options; the docstring of bench/run.py "
               "says how each figure is taken.\n")
    out.append(f"- Machine: {machine_description()}")
    out.append(f"- Hestrovane: {build_description()}")
    out.append(f"- Run: {started:%Y-%m-%d %H:%M} UTC, {reps} repetitions, load window "
               f"{window:g} s, contenders interleaved; other work was running on the machine "
               "at the same time")
    peers = []
    if "stress-ng" in available:
        peers.append(f"stress-ng: {version_of(['stress-ng', '--version'])}")
    if "stress" in available:
        peers.append(f"stress: {version_of(['stress', '--version'])}")
    out.append(f"- Peers: {'; '.join(peers) if peers else 'none installed'}; shell loop: "
               "`taskset -c I sh -c 'while :; do :; done' &` per core under `sh`")
    background = [statistics.mean(busy) for data in results.values() for busy in data["idle_all"]]
    if background:
        load = med(background)
        out.append(f"- Background load: the CPUs were {load * 100:.1f} % busy (median) in the idle "
                   "windows measured before each round, with no contender running"
                   + (" — the machine was busy, so these figures say little about the tool"
                      if load > 0.10 else ""))
    sources = {run.get("events", "connector") for data in results.values()
               for runs in data["runs"].values() for run in runs}
    if "proc-scan" in sources:
        out.append("- Processes were followed by scanning /proc (the process events connector "
                   "was not available), so start and teardown times are coarse")
    out.append("- Cells: median (lowest–highest) over the repetitions.\n")
    out.append("Contenders: `Hestrovane count N`; `stress-ng --cpu N --taskset 0-(N-1)`; "
               "`taskset -c 0,…,N-1 stress --cpu N`; the shell loop. "
               "‡ stress-ng and stress do not pin each worker to a CPU of its own; their "
               "time is until their N workers exist.\n")
    for n, data in results.items():
        out.append(f"## N = {n} workers (CPUs 0–{n - 1})\n")
        out.append(contender_table(data["summaries"], data["order"]))
        out.append("")
    out.append("## One worker's iterations per second\n")
    out.append("Counted from outside by the read system calls in /proc/PID/io (each "
               "iteration reads its 32 seed bytes with one call); other system calls "
               "counted with `perf stat -e raw_syscalls:sys_enter`.\n")
    rows = []
    base = med(loop["plain read loop"]["reads_per_s"])
    base_cpu = med(loop["plain read loop"]["reads_per_cpu_s"])
    for name in ("Hestrovane", "plain read loop"):
        values = loop[name]
        rate = med(values["reads_per_s"])
        rate_cpu = med(values["reads_per_cpu_s"])
        others = values.get("other_syscalls") or []
        rows.append([name, f"{rate:,.0f} ({spread(values['reads_per_s'])})",
                     f"{rate / base * 100:.1f} %",
                     f"{rate_cpu:,.0f} ({spread(values['reads_per_cpu_s'])})",
                     f"{rate_cpu / base_cpu * 100:.1f} %",
                     f"{med(values['cpu_share']) * 100:.1f} %",
                     f"{med(values['bytes_per_read']):.0f}",
                     f"{max(others):.0f}" if others else "n/a"])
    out.append(table(["loop", "iterations per second", "of the plain loop",
                      "iterations per CPU second", "of the plain loop", "CPU share",
                      "bytes per read", "other system calls in 0.5 s"], rows))
    out.append("")
    paired = [v * 100 for v in loop["paired"]]
    out.append(f"Both loops at once on the same CPU (so that the machine's drift cancels out), "
               f"{len(paired)} windows: the tool makes {med(paired):.1f} % "
               f"({spread(paired)}) of the plain loop's iterations per CPU second.\n")
    out.append("## Whole-process time of a refusal\n")
    rows = []
    true_ms = med(refusal["/bin/true"])
    for name, values in refusal.items():
        rows.append([f"`{name}`" if name != "count abc" else "`Hestrovane count abc`",
                     f"{med(values):.3f} ({spread(values)})", f"{med(values) / true_ms:.2f}×"])
    out.append(table(["command", "ms, spawn to reaped", "÷ /bin/true"], rows))
    out.append("")
    if variants:
        n = variants["n"]
        out.append(f"## Ways of linking (N = {n})\n")
        out.append("Chosen at configure time with `-DHESTROVANE_LINK=` (dynamic, shared-icu, "
                   "shared-libc, static; see cmake/Linking.cmake); each variant built in "
                   "Release mode and run interleaved with the others.\n")
        rows = []
        for name, values in variants["data"].items():
            rows.append([name, f"{values['size'] / 1e6:.1f}",
                         f"{med(values['ready_ms']):.2f} ({spread(values['ready_ms'])})",
                         f"{med(values['refusal_ms']):.3f}",
                         f"{med(values['worker_rss_kb']) / 1024:.2f}",
                         f"{med(values['worker_pss_kb']) / 1024:.2f}",
                         f"{med(values['launcher_rss_kb']) / 1024:.2f}"])
        out.append(table(["linking", "file MB", "exec → N pinned (ms)", "`count abc` (ms)",
                          "worker VmRSS (MB)", "worker Pss (MB)", "launcher VmRSS (MB)"], rows))
        out.append("")
    if not smoke:
        out.append("## Targets\n")
        rows = [[what, value, "met" if ok else "**not met**"]
                for what, value, ok in target_checks(results, loop, refusal, cores)]
        out.append(table(["target", "measured", ""], rows))
        out.append("")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        cleanup()
        sys.exit(130)
    finally:
        cleanup()
