"""The machine's load beside the benchmark: /proc/stat and /proc/loadavg read
from their kernel formats, the verdict on a busy machine, docs/ refusing a
run on one, and the recorded run's own figures written again."""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import compact  # noqa: E402  (after the path is set)
import machine_load  # noqa: E402
import report  # noqa: E402
import run  # noqa: E402

# /proc/stat of a 4-CPU machine, as Linux 6.1 writes it (fields: user nice
# system idle iowait irq softirq steal guest guest_nice).
STAT_BEFORE = """\
cpu  4705 356 584 3699176 23060 0 277 0 40 0
cpu0 1393 280 157 922640 5831 0 182 0 0 0
cpu1 1104 28 134 925861 5721 0 33 0 0 0
cpu2 1060 24 148 925498 5777 0 29 0 40 0
cpu3 1148 24 145 925177 5731 0 33 0 0 0
intr 1462898 32 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
ctxt 2712316
btime 1700000000
processes 8413
procs_running 2
procs_blocked 0
softirq 960419 4 227405 3 18356 23187 0 2099 418296 0 271069
"""
# 100 ticks later on every CPU: CPU 2 busy for 60 of them (10 of them as a
# guest, counted in user already, and 10 waiting for input, which is idle),
# CPU 3 for 2, CPUs 0 and 1 (the benchmark's) for all 100.
STAT_AFTER = """\
cpu  4967 356 584 3699304 23070 0 277 0 50 0
cpu0 1493 280 157 922640 5831 0 182 0 0 0
cpu1 1204 28 134 925861 5721 0 33 0 0 0
cpu2 1120 24 148 925528 5787 0 29 0 50 0
cpu3 1150 24 145 925275 5731 0 33 0 0 0
intr 1463898 32 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
ctxt 2713316
btime 1700000000
processes 8420
procs_running 3
procs_blocked 0
softirq 961419 4 227405 3 18356 23187 0 2099 418296 0 271069
"""
LOADAVG = "0.52 0.58 0.59 2/274 8696\n"


def record(before, during, outside=(8, 9, 10, 11)):
    return {"outside_cpus": list(outside), "limit": machine_load.BUSY_LIMIT,
            "before": {"window_s": 1.0, "outside_busy": before, "loadavg": [0.5, 0.6, 0.6]},
            "during": {"seconds": 60.0, "outside_busy": during, "loadavg": [4.0, 3.0, 2.0]}}


class ProcReadersTest(unittest.TestCase):
    def test_cpu_lines_only_guest_in_user_and_iowait_idle(self):
        times = machine_load.cpu_times(STAT_BEFORE)
        self.assertEqual(sorted(times), [0, 1, 2, 3])
        # busy = user + nice + system + irq + softirq + steal; total adds idle + iowait.
        self.assertEqual(times[2], (1060 + 24 + 148 + 29, 1060 + 24 + 148 + 925498 + 5777 + 29))

    def test_busy_share_of_the_cpus_asked(self):
        before, after = machine_load.cpu_times(STAT_BEFORE), machine_load.cpu_times(STAT_AFTER)
        for cpus, share in [([2], 0.6), ([3], 0.02), ([2, 3], 0.31), ([0, 1], 1.0),
                            ([0, 1, 2, 3], (200 + 60 + 2) / 400)]:
            with self.subTest(cpus=cpus):
                self.assertAlmostEqual(machine_load.busy_share(before, after, cpus), share)
        for cpus in ([], [7]):
            with self.subTest(cpus=cpus):
                self.assertIsNone(machine_load.busy_share(before, after, cpus))

    def test_load_average(self):
        self.assertEqual(machine_load.load_average(LOADAVG), [0.52, 0.58, 0.59])

    def test_watch_reads_only_the_cpus_outside_the_mask(self):
        with tempfile.TemporaryDirectory() as proc:
            def write(name, text):
                with open(os.path.join(proc, name), "w") as target:
                    target.write(text)
            write("stat", STAT_BEFORE)
            write("loadavg", LOADAVG)
            watch = machine_load.Watch([0, 1], proc)
            self.assertEqual(watch.outside, [2, 3])
            watch.start()
            write("stat", STAT_AFTER)
            self.assertAlmostEqual(watch.share(), 0.31)
            self.assertEqual(machine_load.Watch([0, 1, 2, 3], proc).outside, [])


class VerdictTest(unittest.TestCase):
    CASES = [
        # name, before, during, the mask's background, busy
        ("quiet", 0.02, 0.05, 0.01, False),
        ("at the limit", 0.10, 0.10, 0.05, False),
        ("busy before", 0.50, 0.02, 0.01, True),
        ("busy during", 0.01, 0.995, 0.01, True),
        ("the mask busy", 0.0, 0.0, 0.4, True),
        ("no CPU outside, mask quiet", None, None, 0.01, False),
        ("no CPU outside, mask busy", None, None, 0.995, True),
    ]

    def test_table(self):
        for name, before, during, mask, busy in self.CASES:
            with self.subTest(name):
                reasons = machine_load.verdict(record(before, during), mask, 0.05)
                self.assertEqual(bool(reasons), busy, reasons)

    def test_the_reason_names_the_share(self):
        reasons = machine_load.verdict(record(0.0, 0.995), 0.0, 0.05)
        self.assertEqual(len(reasons), 1)
        self.assertIn("99.5 % of the 4 CPUs outside the mask over the run", reasons[0])

    def test_a_run_without_a_record_is_no_recorded_run(self):
        self.assertEqual(machine_load.verdict(None, 0.0, 0.05), [])
        self.assertTrue(machine_load.recordable(None, 0.0, 0.05))
        self.assertEqual(machine_load.recordable(record(0.0, 0.0), 0.0, 0.05), [])


class DocsRefusalTest(unittest.TestCase):
    """docs/ stands in a temporary directory, so that a fault writes nothing
    into the checkout."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        docs = os.path.join(self.tmp.name, "docs")
        os.makedirs(docs)
        patch = mock.patch.object(run, "DOCS", docs + os.sep)
        patch.start()
        self.addCleanup(patch.stop)
        self.out = os.path.join(docs, "benchmarks.md")
        self.build = os.path.join(self.tmp.name, "build")

    def args(self, allow_busy):
        return mock.Mock(allow_busy=allow_busy, build_dir=self.build)

    def test_a_busy_run_is_refused_or_sent_to_the_build_directory(self):
        reasons = machine_load.verdict(record(0.0, 0.995), 0.0, 0.05)
        with self.assertRaises(SystemExit) as refused:
            run.busy_destination(self.out, self.args(False), reasons)
        self.assertIn("--allow-busy", str(refused.exception))
        self.assertEqual(run.busy_destination(self.out, self.args(True), reasons),
                         os.path.join(self.build, "benchmarks.md"))

    def test_a_quiet_run_or_one_elsewhere_goes_where_asked(self):
        elsewhere = os.path.join(self.tmp.name, "results.md")
        busy = machine_load.verdict(record(0.5, 0.5), 0.0, 0.05)
        for out, reasons in [(self.out, []), (elsewhere, busy)]:
            with self.subTest(out=out):
                self.assertEqual(run.busy_destination(out, self.args(False), reasons), out)

    def test_writing_refuses_docs_for_busy_figures(self):
        # Every way into docs/ passes here: figures from a busy machine never
        # get as far as their report.
        for load, backgrounds in [(record(0.0, 0.995), [0.0]), (record(0.0, 0.0), [0.5]),
                                  (None, [0.0])]:
            figures = {"meta": {"machine_load": load, "threshold": 0.05},
                       "sizes": {"4": {"rounds": [{"background": b} for b in backgrounds]}}}
            with self.subTest(load=load, backgrounds=backgrounds):
                with self.assertRaises(SystemExit):
                    run.write_outputs(self.out, figures)
                self.assertEqual(os.listdir(os.path.dirname(self.out)), [])


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "figures.json")


class RecordedAgainTest(unittest.TestCase):
    """`--from-json docs/benchmarks.json --out docs/benchmarks.md` writes the
    recorded run's report and README's summary again from the figures as
    committed, although they record a busy machine; nothing else gets past the
    refusal. The checkout is a temporary git repository."""

    def setUp(self):
        if shutil.which("git") is None:
            self.skipTest("no git: the checkout this case makes needs it")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.docs = os.path.join(root, "docs")
        os.makedirs(self.docs)
        self.out = os.path.join(self.docs, "benchmarks.md")
        self.figures = os.path.join(self.docs, "benchmarks.json")
        self.readme = os.path.join(root, "README.md")
        with open(FIXTURE) as source:
            self.text = source.read()
        self.readme_text = (f"# Title\n\n{report.SUMMARY_BEGIN}\nthe old summary\n"
                            f"{report.SUMMARY_END}\n")
        self.write(self.figures, self.text)
        self.write(self.readme, self.readme_text)
        self.git("init", "-q")
        self.commit()
        for name, value in [("ROOT", root), ("DOCS", self.docs + os.sep), ("RECORDED", self.out),
                            ("RECORDED_FIGURES", self.figures), ("README", self.readme)]:
            patch = mock.patch.object(run, name, value)
            patch.start()
            self.addCleanup(patch.stop)
        # The plot is not what is tested here, nor matplotlib needed.
        patch = mock.patch.object(run, "make_plot", return_value="not drawn in this test")
        patch.start()
        self.addCleanup(patch.stop)
        self.args = mock.Mock(allow_busy=False, build_dir=os.path.join(root, "build"))

    @staticmethod
    def write(path, text):
        with open(path, "w") as target:
            target.write(text)

    def git(self, *args):
        subprocess.run(["git", "-C", self.tmp.name, "-c", "user.name=t", "-c",
                        "user.email=t@example.invalid", *args], check=True, timeout=60,
                       capture_output=True)

    def commit(self):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "figures")

    def test_the_committed_figures_are_written_again_and_say_what_they_record(self):
        data = json.loads(self.text)
        # The fixture records a busy machine: its report could not be written
        # into docs/ any other way.
        self.assertTrue(run.load_reasons(data))
        text = run.from_json(self.out, self.figures, self.args)
        with open(self.out) as written:
            self.assertEqual(written.read(), text)
        with open(self.figures) as kept:
            self.assertEqual(kept.read(), self.text)
        with open(self.readme) as readme:
            quoted = report.between_markers(readme.read())
        self.assertEqual(quoted, report.summary(report.Figures(data), data["meta"]))
        self.assertIn("a quick run: fewer repetitions than a full run, on a machine busy with "
                      "other work", quoted.splitlines()[0])
        self.assertIn("**The machine was busy with other work**", text)
        self.assertIn("Load beside the benchmark: not recorded (an older run)", text)

    def test_nothing_else_gets_past_the_refusal(self):
        data = json.loads(self.text)
        changed = copy.deepcopy(data)
        changed["sizes"]["4"]["rounds"][0]["runs"]["Hestrovane"]["ready_ms"] = 1.0
        elsewhere = os.path.join(self.tmp.name, "figures.json")

        def figure_changed():
            self.write(self.figures, compact.dumps(changed) + "\n")
            return run.from_json, (self.out, self.figures, self.args)

        def committed_in_another_form():
            self.write(self.figures, json.dumps(data, indent=2) + "\n")
            self.commit()
            return run.from_json, (self.out, self.figures, self.args)

        def the_same_figures_from_elsewhere():
            self.write(elsewhere, self.text)
            return run.from_json, (self.out, elsewhere, self.args)

        def into_another_report_in_docs():
            return run.from_json, (os.path.join(self.docs, "other.md"), self.figures, self.args)

        def other_figures_naming_the_file():
            return run.write_outputs, (self.out, changed, self.figures)

        def a_new_measurement():
            return run.write_outputs, (self.out, data)

        for case in (figure_changed, committed_in_another_form, the_same_figures_from_elsewhere,
                     into_another_report_in_docs, other_figures_naming_the_file,
                     a_new_measurement):
            with self.subTest(case.__name__):
                call, args = case()
                try:
                    with self.assertRaises(SystemExit):
                        call(*args)
                    self.assertEqual(sorted(os.listdir(self.docs)), ["benchmarks.json"])
                    with open(self.readme) as readme:
                        self.assertEqual(readme.read(), self.readme_text)
                finally:
                    # Each case starts from the committed figures alone.
                    for name in set(os.listdir(self.docs)) - {"benchmarks.json"}:
                        os.remove(os.path.join(self.docs, name))
                    self.write(self.readme, self.readme_text)
                    self.write(self.figures, self.text)
                    if run.committed_text(self.figures) != self.text:
                        self.commit()


if __name__ == "__main__":
    unittest.main()
