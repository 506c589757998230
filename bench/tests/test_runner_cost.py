"""The runner's own cost: its start against the runner floor and the tool
alone, its CPU and memory while the load runs, and the counts measured."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import runner_cost as rc  # noqa: E402  (after the path is set)


def size(runner, floor, tool, windows=()):
    """A size as the figures file keeps it: one run of each name per value."""
    def runs(values):
        return [{"ready_ms": v, "exist_ms": v, "launcher_start_cpu_ms": v / 2} for v in values]
    names = {rc.RUNNER: runner, rc.RUNNER_FLOOR: floor, rc.TOOL: tool}
    return {"start": {"cpus": [0, 1, 2, 3], "order": list(names), "reps": len(runner),
                      "window_s": 0.2, "background_before": 0.0, "background_during": None,
                      "noisy": False,
                      "runs": {name: runs(values) for name, values in names.items() if values}},
            "windows": list(windows)}


def window(ticks, rss_kb=1200, seconds=20.0):
    return {"window_s": seconds, "ticks": ticks, "ticks_per_s": 100, "cpu_ms": ticks * 10.0,
            "rss_kb": rss_kb, "pss_kb": rss_kb, "threads": 1, "ready_ms": 2.0,
            "worker_share_min": 1.0, "stayed": True, "teardown_ms": 1.0, "left": 0}


class StartTargetTest(unittest.TestCase):
    CASES = [
        # name, runner, runner floor, tool alone (medians of these), met
        ("within 1.1 × the floor", [2.0, 2.1, 2.2], [1.9, 2.0, 2.1], [1.0, 1.1, 1.2], True),
        ("over it", [2.4, 2.5, 2.6], [1.9, 2.0, 2.1], [1.0, 1.1, 1.2], False),
        # 1.1 × the tool alone is not the target: the floor is.
        ("near the tool, far over the floor", [1.2, 1.2], [1.0, 1.0], [1.15, 1.15], False),
        ("no floor built", [2.0, 2.0], [], [1.0, 1.0], None),
    ]

    def test_table(self):
        for name, runner, floor, tool, met in self.CASES:
            with self.subTest(name):
                rows = rc.checks(size(runner, floor, tool), 4)
                start = [row for row in rows if "exec → all workers pinned" in row[0]]
                self.assertEqual(len(start), 1, rows)
                label, text, got = start[0]
                self.assertIn(f"≤ {rc.START_LIMIT:g} × the runner floor", label)
                self.assertIs(got, met, text)
                self.assertIn("the tool alone", text)

    def test_the_ratios_against_the_floor_and_the_tool(self):
        floor, runner, ratio = rc.start_ratio(size([3.0, 3.3], [2.0, 2.2], [1.0, 1.1]))
        self.assertAlmostEqual(ratio, 1.5)
        tool, _runner, over_tool = rc.start_ratio(size([3.0, 3.3], [2.0, 2.2], [1.0, 1.1]),
                                                  bottom=rc.TOOL)
        self.assertAlmostEqual(over_tool, 3.0)
        rows = dict(rc.summary_rows({"runner_cost": {"settle_s": 1.0, "sizes": {
            "4": size([3.0, 3.3], [2.0, 2.2], [1.0, 1.1], [window(1, rss_kb=1536)])}}}, [4]))
        self.assertEqual([cells[4] for cells in rows.values()],
                         ["3.15 / 2.1 ms (1.50×)", "3.15 / 1.05 ms (3.00×)",
                          "0.05 % (clock 0.05 %), 1.50 MB"])

    def test_the_summary_keeps_n_outside_the_reports_counts_apart(self):
        data = {"runner_cost": {"settle_s": 1.0, "sizes": {
            "1": size([3.0], [2.0], [1.0]), "4": size([2.0], [], [1.0])}}}
        # Without a runner floor at any N shown, its row is left out; N = 1
        # goes to the figures taken once.
        rows = dict(rc.summary_rows(data, [4]))
        self.assertNotIn(f"{rc.RUNNER} / runner floor, exec → all pinned", rows)
        self.assertEqual(rows[f"{rc.RUNNER} / the tool alone, exec → all pinned"],
                         {4: "2 / 1 ms (2.00×)"})
        self.assertEqual(rc.summary_once(data, [4]), [
            (f"{rc.RUNNER} at N = 1, exec → all pinned",
             "run / runner floor 3 / 2 ms (1.50×); run / the tool alone 3 / 1 ms (3.00×)")])


class WhileRunningTest(unittest.TestCase):
    CASES = [
        # name, windows, CPU met, resident met
        ("no tick", [window(0), window(0)], True, True),
        # One tick in 20 s at 100 ticks a second is 0.05 % of one CPU.
        ("one tick", [window(1)], True, True),
        ("the worst window decides", [window(0), window(3)], False, True),
        ("resident over 2 MB", [window(0, rss_kb=2100)], True, False),
    ]

    def test_table(self):
        for name, windows, cpu_met, rss_met in self.CASES:
            with self.subTest(name):
                rows = {label.split(": ", 1)[1].split(" ")[0]: met
                        for label, _text, met in rc.checks(size([2.0], [2.0], [1.0], windows), 14)}
                self.assertIs(rows["CPU"], cpu_met)
                self.assertIs(rows["resident"], rss_met)


class SizesTest(unittest.TestCase):
    def test_one_worker_beside_the_benchmarks_counts(self):
        for counts, want in [([4, 14], [1, 4, 14]), ([1], [1]), ([3, 1], [1, 3])]:
            with self.subTest(counts=counts):
                self.assertEqual(rc.sizes(counts), want)


if __name__ == "__main__":
    unittest.main()
