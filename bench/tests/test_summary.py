"""The summary that README.md quotes: its provenance line and its tables, the
figures in them taken from the figures file (fixtures/figures.json, a
recorded run's file as compact.py writes it: 15 CPUs, N = 4 and 14, a quick
run on a busy machine, the runner measured beside the tool alone)."""

import copy
import json
import os
import statistics
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import report  # noqa: E402  (after the path is set)
from report_table import fmt  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "figures.json")

MAIN_ROWS = [
    "exec → all workers pinned",
    "Hestrovane / floor, back to back",
    "stress-ng / stress, until workers exist (unpinned)",
    "shell loop, until pinned",
    "SIGINT to the group → no process left",
    "worker: threads, VmRSS / Pss",
    "worker CPU in the kernel (reads 32 seed bytes an iteration)",
    "launcher while it waits: threads, CPU, VmRSS",
    "launcher start-up CPU",
    "hestrovane-run / the tool alone, exec → all pinned",
    "hestrovane-run under load: % of one CPU by utime+stime (by clock), VmRSS",
]
ONCE_ROWS = ["one worker's iterations per second", "a refusal (`core 99999`), spawn → reaped"]


def load():
    with open(FIXTURE) as source:
        return json.load(source)


def tables(text):
    """The summary's tables: a list of (header, rows), each row its cells."""
    found, current = [], None
    for line in text.splitlines():
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            if current is None:
                current = (cells, [])
                found.append(current)
            elif set(line) - set("|-"):
                current[1].append(cells)
        else:
            current = None
    return found


def runs(data, n, name, key):
    return [r["runs"][name][key] for r in data["sizes"][str(n)]["rounds"]
            if name in r["runs"] and r["runs"][name][key] is not None]


def med(values):
    return statistics.median(values)


class SummaryShapeTest(unittest.TestCase):
    def setUp(self):
        self.data = load()
        self.text = report.summary(report.Figures(self.data), self.data["meta"])
        self.tables = tables(self.text)
        header, rows = self.tables[0]
        self.main = {row[0]: dict(zip(header[1:], row[1:])) for row in rows}
        self.main_labels = [row[0] for row in rows]

    def test_provenance_first_then_three_tables(self):
        first = self.text.splitlines()[0]
        meta = self.data["meta"]
        self.assertTrue(first.startswith(f"On {meta['machine_short']}"), first)
        # The fixture is a quick run on a busy machine, and says both.
        self.assertIn("a quick run: fewer repetitions than a full run", first)
        self.assertIn("on a machine busy with other work", first)
        self.assertEqual(len(self.tables), 3, self.text)
        self.assertEqual(self.tables[0][0], ["Hestrovane", "N = 4", "N = 14"])

    def test_every_row_is_there_with_a_cell_for_each_column(self):
        self.assertEqual(self.main_labels, MAIN_ROWS)
        self.assertEqual([row[0] for row in self.tables[1][1]], ONCE_ROWS)
        for header, rows in self.tables:
            for row in rows:
                with self.subTest(row=row[0]):
                    self.assertEqual(len(row), len(header), row)
                    self.assertNotIn("", row)

    def test_per_n_figures_come_from_the_figures_file(self):
        for n in (4, 14):
            column = f"N = {n}"
            ready = runs(self.data, n, "Hestrovane", "ready_ms")
            series = self.data["floor_series"][str(n)]["runs"]
            tool = med([r["ready_ms"] for r in series["Hestrovane"]])
            floor = med([r["ready_ms"] for r in series["floor"]])
            rss = med(runs(self.data, n, "Hestrovane", "worker_rss_kb_max")) / 1024
            pss = med(runs(self.data, n, "Hestrovane", "worker_pss_kb_max")) / 1024
            cost = self.data["runner_cost"]["sizes"][str(n)]
            runner = med([r["ready_ms"] for r in cost["start"]["runs"]["hestrovane-run"]])
            alone = med([r["ready_ms"] for r in cost["start"]["runs"]["Hestrovane"]])
            expected = {
                "exec → all workers pinned":
                    f"{fmt(med(ready))} ms ({fmt(min(ready))}–{fmt(max(ready))}, "
                    f"{len(ready)} runs)",
                "Hestrovane / floor, back to back":
                    f"{fmt(tool)} / {fmt(floor)} ms ({tool / floor:.2f}×)",
                "stress-ng / stress, until workers exist (unpinned)":
                    f"{fmt(med(runs(self.data, n, 'stress-ng', 'exist_ms')))} / "
                    f"{fmt(med(runs(self.data, n, 'stress', 'exist_ms')))} ms",
                "SIGINT to the group → no process left":
                    f"{fmt(med(runs(self.data, n, 'Hestrovane', 'teardown_ms')))} ms",
                "worker: threads, VmRSS / Pss": f"1, {fmt(rss)} / {fmt(pss)} MB",
                "hestrovane-run / the tool alone, exec → all pinned":
                    f"{fmt(runner)} / {fmt(alone)} ms ({runner / alone:.2f}×)",
            }
            for label, cell in expected.items():
                with self.subTest(n=n, row=label):
                    self.assertEqual(self.main[label][column], cell)

    def test_the_figures_taken_once(self):
        loops, execs = self.data["loops"], self.data["execs"]
        rate = med([r["reads_per_s"] for r in loops["runs"]["Hestrovane"]])
        paired = med(loops["paired"]["Hestrovane"])
        refusal = execs["Hestrovane core 99999"]["ms"]["median"]
        floor = execs["floor core 99999"]["ms"]["median"]
        self.assertEqual(self.tables[1][1], [
            [ONCE_ROWS[0], f"{rate:,.0f} ({paired * 100:.1f} % of a loop that only reads)"],
            [ONCE_ROWS[1], f"{refusal:.3f} ms ({refusal / floor:.2f}× the floor's)"]])

    def test_where_a_peer_does_better(self):
        header, rows = self.tables[2]
        self.assertEqual(header, ["peer", "measure", "N", "the peer", "Hestrovane"])
        got = {(row[0], row[1], row[2]): (row[3], row[4]) for row in rows}
        self.assertEqual(len(got), len(rows))
        # Every case where a peer's median is below the tool's, and no other.
        want = {}
        for key, what, unit, scale in report.COMPARED:
            for n in (4, 14):
                tool = med(runs(self.data, n, "Hestrovane", key)) * scale
                for peer in ("stress-ng", "stress", "shell loop"):
                    unpinned = key == "ready_ms" and peer != "shell loop"
                    values = runs(self.data, n, peer, "exist_ms" if unpinned else key)
                    # A peer that left processes behind in some run is not compared.
                    if len(runs(self.data, n, peer, key)) < len(self.data["sizes"][str(n)]
                                                                ["rounds"]):
                        continue
                    value = med(values) * scale
                    if value < tool:
                        want[(peer, report.UNPINNED_START if unpinned else what, str(n))] = \
                            (f"{fmt(value)} {unit}", f"{fmt(tool)} {unit}")
        self.assertEqual(got, want)
        self.assertIn(("stress", report.UNPINNED_START, "4"), got)


class SummaryAdaptsTest(unittest.TestCase):
    """Rows follow what the run measured."""

    def summary_tables(self, change):
        data = load()
        change(data)
        return tables(report.summary(report.Figures(data), data["meta"]))

    def test_table(self):
        def no_runner(data):
            del data["runner_cost"]

        def runner_at_one(data):
            data["runner_cost"]["sizes"]["1"] = copy.deepcopy(
                data["runner_cost"]["sizes"]["4"])

        def no_loops(data):
            del data["loops"]

        def no_peers(data):
            for size in data["sizes"].values():
                size["order"] = ["Hestrovane", "floor"]

        cases = [
            # name, change, rows of the main table left out, rows of the second
            ("no runner", no_runner, MAIN_ROWS[-2:], ONCE_ROWS),
            ("the runner at N = 1 too", runner_at_one, [],
             ONCE_ROWS + ["hestrovane-run at N = 1, exec → all pinned"]),
            ("no loops", no_loops, [], ONCE_ROWS[1:]),
            ("no peers", no_peers, MAIN_ROWS[2:4], ONCE_ROWS),
        ]
        for name, change, left_out, once in cases:
            with self.subTest(name):
                found = self.summary_tables(change)
                self.assertEqual([row[0] for row in found[0][1]],
                                 [label for label in MAIN_ROWS if label not in left_out])
                self.assertEqual([row[0] for row in found[1][1]], once)
        self.assertEqual(len(self.summary_tables(no_peers)), 2)


class MarkersTest(unittest.TestCase):
    def test_the_summary_between_the_markers_round_trips(self):
        data = load()
        body = report.summary(report.Figures(data), data["meta"])
        readme = f"# Title\n\n{report.SUMMARY_BEGIN}\nold paragraph\n{report.SUMMARY_END}\n\nMore\n"
        new = report.replace_between_markers(readme, report.SUMMARY_BEGIN, report.SUMMARY_END,
                                             body)
        self.assertEqual(report.between_markers(new), body)
        self.assertTrue(new.endswith("\n\nMore\n"))
        self.assertIsNone(report.between_markers("no markers"))


if __name__ == "__main__":
    unittest.main()
