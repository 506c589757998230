#!/usr/bin/env python3
"""Benchmark of Hestrovane against its floor, stress-ng, stress and a shell loop.

    python3 bench/run.py --n 4 --out results.md   # tables, plot and raw data
    python3 bench/run.py --out docs/benchmarks.md # the recorded run (also README.md)
    python3 bench/run.py --smoke                  # only checks that the benchmark works

It builds the tool, the floor and the measuring helper in build-bench/, and
measures each contender on the CPUs of the affinity mask it is started with
(so `taskset -c 0-5 python3 bench/run.py` keeps to CPUs 0-5). Run it as root
on a quiet machine: root lets it install the peers and matplotlib (through
scripts/install-deps.sh) and follow processes through the kernel's process
events connector. bench/README.md says what each figure is and how it is taken.
"""

import argparse
import datetime
import json
import os
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compact  # noqa: E402  (after the path is set)
import machine  # noqa: E402
import machine_load  # noqa: E402
import measure  # noqa: E402
import report  # noqa: E402
import runner_cost  # noqa: E402
import targets  # noqa: E402
from machine import ROOT, log  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, action="append",
                        help="worker count, repeatable (default: min(4, M-1) and M-1 for the M "
                             "CPUs of the affinity mask)")
    parser.add_argument("--out", "--output", dest="out",
                        help="Markdown report to write; the raw data (.json) and the plot "
                             "(.svg) go beside it (default: BUILD_DIR/benchmarks.md; docs/ is "
                             "written only when named here)")
    parser.add_argument("--raw", metavar="PATH",
                        help="where the raw per-run data goes (default: NAME.raw.json beside "
                             "the report NAME.md; for docs/benchmarks.md, which keeps no raw "
                             "data, BUILD_DIR/benchmarks.raw.json); the report and its plot are "
                             "made from the figures file NAME.json beside the report")
    parser.add_argument("--smoke", action="store_true",
                        help="short run: one repetition, short windows, no link modes; checks "
                             "that the benchmark works, not the targets")
    parser.add_argument("--reps", type=int, help="repetitions (default 7, smoke 1)")
    parser.add_argument("--floor-reps", type=int,
                        help="runs of the tool and of its floor each, back to back, in the "
                             "series that the floor targets are taken from (default 25, "
                             "smoke 2)")
    parser.add_argument("--window", type=float, help="load window in seconds (default 3)")
    parser.add_argument("--runner-reps", type=int,
                        help="runs of hestrovane-run, of its floor and of the tool alone "
                             "each, back to back, for the runner's start (default 25, smoke 2)")
    parser.add_argument("--runner-windows", type=int,
                        help="windows of hestrovane-run alone for its CPU time and memory while "
                             "the load runs (default 3, smoke 1)")
    parser.add_argument("--runner-window", type=float,
                        help="length of each of those windows in seconds (default 20: one "
                             "clock tick of CPU time in it is 0.05 %% of one CPU; smoke 1)")
    parser.add_argument("--no-runner", action="store_true",
                        help="leave out the runner's own cost")
    parser.add_argument("--quiet-threshold", type=float, default=5.0,
                        help="background load, in percent of the mask's CPUs, over which a "
                             "round is repeated (default 5)")
    parser.add_argument("--retries", type=int, default=2,
                        help="times a round over the threshold is repeated before it is kept "
                             "and marked (default 2)")
    parser.add_argument("--allow-busy", action="store_true",
                        help="on a machine busy with other work, write the report meant for "
                             "docs/ to BUILD_DIR instead of refusing the run (docs/ takes only "
                             "a run on a quiet machine)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="use the programs as built")
    parser.add_argument("--no-install", action="store_true",
                        help="install nothing (missing peers are skipped, the plot left out)")
    parser.add_argument("--link-variants", dest="link_variants", action="store_true",
                        default=None, help="also compare the link modes (full-run default)")
    parser.add_argument("--no-link-variants", dest="link_variants", action="store_false")
    parser.add_argument("--link-baseline", metavar="NAME=PROGRAM",
                        help="measure PROGRAM (a build of another revision, say) beside the "
                             "link modes, as the row NAME that their ratios are taken against")
    parser.add_argument("--from-json", metavar="JSON",
                        help="measure nothing: write the report again from an earlier run's "
                             "figures file (NAME.json) or raw data (--raw)")
    parser.add_argument("--peers", default="stress-ng,stress,shell-loop",
                        help="peers beside the tool, comma-separated (default "
                             "stress-ng,stress,shell-loop); missing ones are skipped")
    return parser.parse_args()


# A full run's repetitions; a run with fewer says so in its report.
FULL_RUN = {"reps": 7, "floor_reps": 25, "runner_reps": 25, "runner_window_reps": 3}


class Settings:
    def __init__(self, args):
        self.smoke = args.smoke
        self.reps = args.reps or (1 if args.smoke else FULL_RUN["reps"])
        self.floor_reps = args.floor_reps if args.floor_reps is not None else \
            (2 if args.smoke else FULL_RUN["floor_reps"])
        # Only start-up figures are taken beside the floor: a short window.
        self.floor_window, self.floor_settle = 0.2, 0.05
        self.window = args.window or (0.5 if args.smoke else 3.0)
        self.settle = 0.1 if args.smoke else 0.3
        self.quiet_window = 0.2 if args.smoke else 1.0
        self.threshold = args.quiet_threshold / 100
        self.retries = 0 if args.smoke else args.retries
        self.link_modes = (not args.smoke) if args.link_variants is None else args.link_variants
        self.exec_rounds, self.exec_reps = (3, 10) if args.smoke else (10, 30)
        self.runner = not args.no_runner
        self.runner_reps = args.runner_reps if args.runner_reps is not None else \
            (2 if args.smoke else FULL_RUN["runner_reps"])
        self.runner_window_reps = args.runner_windows if args.runner_windows is not None else \
            (1 if args.smoke else FULL_RUN["runner_window_reps"])
        self.runner_window = args.runner_window or (1.0 if args.smoke else 20.0)
        # Past the runner's check of the load, which it makes once the workers are up.
        self.runner_settle = 0.2 if args.smoke else 1.0


def worker_counts(args, mask):
    if len(mask) < 2:
        sys.exit("the benchmark needs at least 2 CPUs in its affinity mask (one for the helper)")
    counts = sorted(set(args.n or [min(4, len(mask) - 1), len(mask) - 1]))
    for n in counts:
        if not 1 <= n <= len(mask) - 1:
            sys.exit(f"--n {n}: the affinity mask has {len(mask)} CPUs; N must be from 1 to "
                     f"{len(mask) - 1} (one CPU is kept for the helper)")
    return counts


def mask_text(mask):
    return ",".join(map(str, mask)) if mask != list(range(mask[0], mask[-1] + 1)) \
        else f"{mask[0]}-{mask[-1]}"


def programs(args, settings):
    if not args.no_install and os.geteuid() == 0:
        machine.install_packages()
    if not args.no_build:
        log(f"building in {args.build_dir}")
        machine.build(args.build_dir)
        for target in ("hestrovane_floor", RUNNER_TARGET, RUNNER_FLOOR_TARGET):
            if machine.has_target(args.build_dir, target):
                machine.build(args.build_dir, targets=(target,))
    binary = os.path.join(args.build_dir, "Hestrovane")
    probe = os.path.join(args.build_dir, "hestrovane_bench_probe")
    for path in (binary, probe):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}; build it first or drop --no-build")
    floor = machine.find_program(args.build_dir, "hestrovane_floor")
    if floor is None:
        log("note: no floor (hestrovane_floor) built; its column is left out")
    # The runner runs the tool beside it: the one of this build.
    runner = os.path.join(args.build_dir, "hestrovane-run")
    if not settings.runner:
        runner = None
    elif not os.access(runner, os.X_OK):
        log(f"note: no {runner}; the runner's own cost is left out")
        runner = None
    # It runs the tool beside it too, so it must lie in the build directory itself.
    runner_floor = os.path.join(args.build_dir, RUNNER_FLOOR_TARGET)
    if runner and not os.access(runner_floor, os.X_OK):
        log(f"note: no {runner_floor}; the runner is measured beside the tool alone")
    if not runner or not os.access(runner_floor, os.X_OK):
        runner_floor = None
    return binary, floor, (runner, runner_floor), measure.Probe(probe)


RUNNER_TARGET = "hestrovane-run"
RUNNER_FLOOR_TARGET = "hestrovane_runner_floor"


def chosen_peers(args):
    wanted = [name.strip() for name in args.peers.split(",") if name.strip()]
    for name in wanted:
        if name not in targets.PEERS:
            sys.exit(f"--peers: unknown peer {name} (known: {', '.join(targets.PEERS)})")
    present = [name for name in wanted if all(map(machine.have, targets.PEER_PROGRAMS[name]))]
    for name in set(wanted) - set(present):
        log(f"note: {name} is not installed; skipped")
    return present


def runner_costs(settings, binary, runners, probe, mask, counts):
    """The runner's own cost at each N where the tool can load the N CPUs;
    runners: the runner and its floor (or None)."""
    sizes = {}
    for n in runner_cost.sizes(counts):
        command = targets.contenders(binary, None, [])[0].command(mask[:n], len(mask))
        if command is not None:
            sizes[str(n)] = runner_cost.measure(probe, command, *runners, mask[:n],
                                                mask[-1], mask, settings)
    return {"settle_s": settings.runner_settle, "sizes": sizes} if sizes else None


def measure_all(args, settings, binary, floor, runners, probe, contenders, mask, counts):
    data = {"sizes": {}}
    spare = mask[-1]
    for n in counts:
        data["sizes"][str(n)] = measure.measure_rounds(probe, contenders, mask[:n], spare, mask,
                                                       settings)
    series = floor_series(settings, binary, floor, probe, mask, counts)
    if series:
        data["floor_series"] = series
    if runners[0]:
        data["runner_cost"] = runner_costs(settings, binary, runners, probe, mask, counts)
    # `core I` needs I below the tool's processor count, the size of its mask.
    usable = [cpu for cpu in mask if cpu < len(mask)]
    if usable:
        log("iterations per second")
        loops = {"Hestrovane": [binary, "core", str(usable[-1])]}
        if floor:
            loops["floor"] = [floor, "core", str(usable[-1])]
        loops["plain read loop"] = [probe.path, "readloop", str(usable[-1])]
        data["loops"] = measure.measure_loops(loops, usable[-1], settings.reps,
                                              min(settings.window, 2.0), machine.have("perf"))
    log("whole-process costs")
    execs = {"Hestrovane count abc": [binary, "count", "abc"],
             "Hestrovane core 99999": [binary, "core", "99999"],
             "Hestrovane count 0": [binary, "count", "0"]}
    if floor:
        execs.update({"floor core 99999": [floor, "core", "99999"],
                      "floor count 0": [floor, "count", "0"]})
    execs["/bin/true"] = ["/bin/true"]
    data["execs"] = measure.measure_execs(probe, execs, settings.exec_rounds, settings.exec_reps)
    if settings.link_modes:
        data["link_modes"] = link_modes(args, settings, probe, mask[:counts[0]], spare, len(mask))
        if counts[-1] != counts[0]:
            # The modes are built already; the wider N measures them again.
            data["link_modes_wide"] = link_modes(args, settings, probe, mask[:counts[-1]], spare,
                                                 len(mask), build=False)
    return data


def floor_series(settings, binary, floor, probe, mask, counts):
    """The tool and its floor back to back for each N, where both can run."""
    if not floor or settings.floor_reps < 1:
        return None
    tool, floor_contender = targets.contenders(binary, floor, [])[:2]
    series = {}
    for n in counts:
        commands = {c.name: c.command(mask[:n], len(mask)) for c in (tool, floor_contender)}
        if None in commands.values():
            continue
        log(f"N={n}: the tool beside its floor, {settings.floor_reps} runs each")
        series[str(n)] = measure.measure_floor_series(probe, commands, mask[:n], mask[-1], mask,
                                                      settings)
    return series or None


def link_modes(args, settings, probe, cpus, spare, mask_size, build=True):
    modes, default = machine.link_modes()
    own = machine.cache_settings(args.build_dir).get("HESTROVANE_LINK")
    binaries, sizes = {}, {}
    for mode in modes:
        directory = args.build_dir if mode == own else f"{args.build_dir}-link-{mode}"
        if build and not args.no_build:
            log(f"building the link mode {mode} in {directory}")
            machine.build(directory, ["-DCMAKE_BUILD_TYPE=Release", f"-DHESTROVANE_LINK={mode}"],
                          targets=("Hestrovane",))
        binaries[mode] = os.path.join(directory, "Hestrovane")
        sizes[mode] = (os.path.getsize(binaries[mode]), machine.installed_size(directory))
    baseline = None
    if args.link_baseline:
        baseline, program = args.link_baseline.split("=", 1)
        binaries[baseline] = os.path.abspath(program)
        sizes[baseline] = (os.path.getsize(program), None)
    command = targets.contenders("x", None, [])[0].command(cpus, mask_size)
    if command is None:
        return None
    data = measure.measure_link_modes(probe, binaries, cpus, spare, settings.reps)
    for mode, (size, installed) in sizes.items():
        data[mode].update(size=size, installed=installed)
    return {"n": len(cpus), "default": default, "baseline": baseline, "data": data}


def make_plot(json_path, svg_path):
    """Draws the plot with whichever Python has matplotlib; returns a note on failure."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.py")
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        try:
            subprocess.run([python, "-c", "import matplotlib"], check=True, timeout=60,
                           capture_output=True)
        except (OSError, subprocess.SubprocessError):
            continue
        try:
            subprocess.run([python, script, json_path, svg_path], check=True, timeout=300,
                           capture_output=True, text=True)
            return None
        except subprocess.CalledProcessError as error:
            return f"plot.py failed: {error.stderr.strip().splitlines()[-1:]}"
    return "matplotlib is not installed (Debian: python3-matplotlib)"


RECORDED = os.path.join(ROOT, "docs", "benchmarks.md")
RECORDED_FIGURES = report.json_name(RECORDED)
DOCS = os.path.join(ROOT, "docs") + os.sep
README = os.path.join(ROOT, "README.md")


def under_docs(path):
    return os.path.abspath(path).startswith(DOCS)


def refuse_unrecordable(out, args, commit, changed):
    if args.raw and under_docs(args.raw):
        sys.exit("--raw: the raw data stays out of docs/, which keeps only the figures")
    if os.path.abspath(out) != RECORDED:
        return
    if commit is None:
        sys.exit("docs/benchmarks.md is the recorded run: it must come from a git checkout")
    if changed:
        sys.exit("docs/benchmarks.md is the recorded run: it must come from a clean checkout, "
                 "and these paths differ from commit " + commit[:12] + ":\n  " +
                 "\n  ".join(changed[:20]) + "\ncommit or stash them, or write the report "
                 "elsewhere (--out)")
    if args.no_build:
        sys.exit("docs/benchmarks.md is the recorded run: its programs are built from the "
                 "commit it names; drop --no-build")


def busy_destination(out, args, reasons, raw=None):
    """Where the report goes when the machine was busy for the reasons given:
    docs/ takes no such run; --allow-busy sends it to the build directory.
    raw: where the run's raw data was kept, if it was measured."""
    if not reasons or not under_docs(out):
        return out
    why = "; ".join(reasons)
    if not args.allow_busy:
        sys.exit(f"{os.path.relpath(os.path.abspath(out), ROOT)} takes only a run on a quiet "
                 f"machine, and this one was busy with other work: {why}. Run it again when "
                 f"the machine is quiet, or pass --allow-busy to write the report to "
                 f"{args.build_dir} instead" + (f" (the raw data is in {raw})" if raw else ""))
    elsewhere = os.path.join(args.build_dir, os.path.basename(out))
    log(f"note: the machine was busy with other work ({why}); the report goes to "
        f"{elsewhere}, not to docs/")
    return elsewhere


def load_reasons(figures_data):
    """Why the run of these figures cannot go to docs/ for the machine's load."""
    return report.recordable_reasons(figures_data["meta"], report.Figures(figures_data))


def write_raw(path, data, meta):
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as raw:
        json.dump({"meta": meta, **data}, raw, separators=(",", ":"))
        raw.write("\n")
    log(f"wrote the raw data to {path}")


def committed_text(path):
    """The text of path as the checkout's HEAD commit holds it; None where it
    holds none (or outside a git checkout)."""
    try:
        return subprocess.run(["git", "-C", ROOT, "show",
                               "HEAD:" + os.path.relpath(os.path.abspath(path), ROOT)],
                              capture_output=True, text=True, timeout=30, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None


def recorded_again(path, out):
    """Whether `--from-json path --out out` only writes the recorded run again
    from its own figures: path is docs/benchmarks.json itself, in its
    one-record-a-line form and as the checkout's HEAD commit holds it, and out
    is docs/benchmarks.md. Those figures were let into docs/ when they were
    taken; writing their report again (in the report's present form) measures
    nothing, so the load of the machine, then or now, does not stop it, and
    the report says what the figures record of it."""
    if os.path.abspath(path) != RECORDED_FIGURES or os.path.abspath(out) != RECORDED:
        return False
    try:
        with open(path) as source:
            text = source.read()
        data = json.loads(text)
    except (OSError, ValueError):
        return False
    return compact.is_figures(data) and compact.dumps(data) + "\n" == text and \
        committed_text(path) == text


def write_outputs(out, figures_data, source=None):
    """The figures file, its plot and the report (and README's summary for the
    recorded run); the report is made from the file as written and read back,
    so that `--from-json` on it makes the same report. source: the figures
    file that figures_data was read from, for `--from-json`."""
    out = os.path.abspath(out)
    again = source is not None and recorded_again(source, out)
    if again:
        with open(source) as kept:
            again = json.load(kept) == figures_data
    if under_docs(out) and not again and load_reasons(figures_data):
        # Every way to docs/ comes here; the callers have sent a busy run elsewhere.
        sys.exit(f"{out}: docs/ takes only a run on a quiet machine: "
                 + "; ".join(load_reasons(figures_data)))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    json_path, svg_path = report.json_name(out), report.svg_name(out)
    with open(json_path, "w") as kept:
        kept.write(compact.dumps(figures_data) + "\n")
    with open(json_path) as kept:
        figures_data = json.load(kept)
    meta = figures_data["meta"]
    files = {"json": os.path.basename(json_path)}
    note = make_plot(json_path, svg_path)
    if note is None:
        files["svg"] = os.path.basename(svg_path)
    else:
        files["svg_note"] = note
        log(f"note: no plot: {note}")
    text = report.render(figures_data, meta, files)
    with open(out, "w") as markdown:
        markdown.write(text)
    log(f"wrote {out}, {json_path}" + (f", {svg_path}" if note is None else ""))
    if out == RECORDED:
        with open(README) as readme:
            old = readme.read()
        new = report.replace_between_markers(
            old, report.SUMMARY_BEGIN, report.SUMMARY_END,
            report.summary(report.Figures(figures_data), meta))
        with open(README, "w") as target:
            target.write(new)
        log(f"updated the performance summary in {README}")
    return text


def from_json(out, path, args):
    with open(path) as source:
        data = json.load(source)
    if not compact.is_figures(data):
        data = compact.compact(data)
    if os.path.abspath(out) == RECORDED and data["meta"].get("clean") is not True:
        sys.exit(f"{path} was not measured on a clean commit: it cannot be the recorded run")
    if recorded_again(path, out):
        log("note: writing the recorded run's report and README's summary again from its "
            "own figures, as committed; nothing is measured")
        return write_outputs(out, data, source=path)
    return write_outputs(busy_destination(out, args, load_reasons(data)), data)


def main():
    args = parse_arguments()
    settings = Settings(args)
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    signal.signal(signal.SIGHUP, lambda signum, _frame: sys.exit(128 + signum))
    out = args.out or os.path.join(args.build_dir,
                                   "bench-smoke.md" if args.smoke else "benchmarks.md")
    if args.from_json:
        print(from_json(out, args.from_json, args))
        return
    commit, changed = machine.git_revision()
    refuse_unrecordable(out, args, commit, changed)
    mask = sorted(os.sched_getaffinity(0))
    counts = worker_counts(args, mask)
    binary, floor, runners, probe = programs(args, settings)
    # The machine's load outside the mask, before anything is started: a run
    # meant for docs/ on a busy machine stops here rather than an hour later.
    watch = machine_load.Watch(mask)
    before = machine_load.before(watch)
    early = machine_load.record(watch, before, 0.0, during=False)
    log(f"the {len(watch.outside)} CPUs outside the mask: " +
        (f"{before['outside_busy'] * 100:.1f} % busy" if before["outside_busy"] is not None
         else "none to watch") + f" in the {before['window_s']:g} s before the run")
    out = busy_destination(out, args, machine_load.verdict(early, None, settings.threshold))
    contenders = targets.contenders(binary, floor, chosen_peers(args))
    if mask[:counts[-1]] != list(range(counts[-1])):
        log("note: the affinity mask does not start with CPUs 0 to N-1, which `count N` loads; "
            "the tool is started as `cores` with the mask's CPUs where it can be, and the "
            "floor is left out")
    started = datetime.datetime.now(datetime.timezone.utc)
    watch.start()
    began = time.monotonic()
    data = measure_all(args, settings, binary, floor, runners, probe, contenders, mask, counts)
    load = machine_load.record(watch, before, time.monotonic() - began)
    log("the machine beside the benchmark: " + machine_load.describe(load))
    versions = {"stress-ng": ["stress-ng", "--version"], "stress": ["stress", "--version"]}
    meta = {
        "command": shlex.join(["python3", "bench/run.py", *sys.argv[1:]]),
        "started": f"{started:%Y-%m-%d %H:%M}", "smoke": settings.smoke,
        "machine": machine.machine_description(),
        "machine_short": machine.short_description(len(mask)),
        "build": machine.build_description(args.build_dir), "revision": commit or "unknown",
        "clean": changed == [],
        "reps": settings.reps, "floor_reps": settings.floor_reps, "window": settings.window,
        "runner_reps": settings.runner_reps, "runner_window_reps": settings.runner_window_reps,
        "full_run": FULL_RUN, "mask": mask,
        "mask_text": mask_text(mask), "threshold": settings.threshold,
        "retries": settings.retries,
        "peers": [f"{name}: {machine.version_of(versions[name])}" for name in versions
                  if any(c.name == name for c in contenders)],
        "contenders": [{"name": c.name, "describe": c.describe} for c in contenders],
        "machine_load": load,
        "proc_scan": any(run["events"] == "proc-scan" for size in data["sizes"].values()
                         for r in size["rounds"] for run in r["runs"].values()),
    }
    raw_path = args.raw or (os.path.join(args.build_dir, "benchmarks.raw.json")
                            if os.path.abspath(out) == RECORDED else
                            os.path.splitext(out)[0] + ".raw.json")
    # The tree may have changed while the benchmark ran: then it measured no one commit.
    now = machine.git_revision()
    if now != (commit, changed):
        meta["clean"] = False
    write_raw(raw_path, data, meta)
    if os.path.abspath(out) == RECORDED and not meta["clean"]:
        sys.exit("the checkout changed while the benchmark ran: the run is no recorded run "
                 f"(its raw data is in {raw_path})")
    figures_data = compact.compact({"meta": meta, **data})
    print(write_outputs(busy_destination(out, args, load_reasons(figures_data), raw_path),
                        figures_data))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        measure.cleanup()
