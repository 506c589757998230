// The fleet report on runs' --json lines as the runner writes them, plain and
// as pdsh gathers them ("host: " before each line), with the lines that a
// fleet's output also holds: the tool's own, pdsh's errors, cut runs.

#include "runner/fleet_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::runner {
namespace {

// One run's lines, as the runner writes them with --json.
std::string RunLines(const std::string& host, const std::vector<double>& rates, int status = 0,
                     double share = 99.5) {
  // The CPUs are numbered from 0, one for each rate, so two rates give "[0,1]". The same list
  // serves as asked, allowed and loaded, which makes every run built here one that loaded all it
  // asked for.
  std::string asked = "[";
  for (size_t cpu = 0; cpu < rates.size(); ++cpu) asked += (cpu ? "," : "") + std::to_string(cpu);
  asked += "]";
  std::string text = R"({"event":"start","host":")" + host +
                     R"(","started":"2027-01-03T05:00:00Z","seconds_asked":10,)"
                     R"("command":["count","all"],"version":"1.0.1","asked":)" +
                     asked + R"(,"allowed":)" + asked + "}\n";
  text += R"({"event":"loaded","loaded":)" + asked + R"(,"asked":)" + asked + R"(,"allowed":)" +
          asked + "}\n";
  // Only CPU 0 gets `share`; the others have 99.9, so with the default the lowest share of a run
  // is 99.5. std::to_string writes a double with six decimals, as in 1000.000000, which is still a
  // valid JSON number.
  for (size_t cpu = 0; cpu < rates.size(); ++cpu) {
    text += R"({"event":"worker","cpu":)" + std::to_string(cpu) + R"(,"pid":)" +
            std::to_string(100 + cpu) + R"(,"seconds":10.0,"share":)" +
            std::to_string(cpu == 0 ? share : 99.9) + R"(,"rate":)" + std::to_string(rates[cpu]) +
            R"(,"end":"stopped at the deadline"})" + "\n";
  }
  // The end object closes the run. Tests that need a run cut short remove the text from here on,
  // so it has to stay the last line.
  text += R"({"event":"end","status":)" + std::to_string(status) +
          R"(,"faults":0,"elapsed":10.0,"complete":true})" + "\n";
  return text;
}

// Each line of `text` with pdsh's prefix for `host`.
std::string Prefixed(const std::string& host, const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  // getline takes the line feed away, so it is put back; a last line without one gains it.
  for (std::string line; std::getline(lines, line);) out += host + ": " + line + "\n";
  return out;
}

// Interleaves the lines of two texts, as pdsh's gathering of two nodes does.
std::string Interleaved(const std::string& a, const std::string& b) {
  // The lines alternate, one of `a`, then one of `b`. When one text is used up, the rest of the
  // other follows in its own order.
  std::istringstream first(a), second(b);
  std::string out, line;
  // `more` is cleared on each pass and set again by either read, so the loop ends on the first
  // pass in which both texts have run out.
  for (bool more = true; more;) {
    more = false;
    // The comma joins both assignments into the one statement that the if governs; a semicolon in
    // its place would set `more` on every pass and never end the loop.
    if (std::getline(first, line)) out += line + "\n", more = true;
    if (std::getline(second, line)) out += line + "\n", more = true;
  }
  return out;
}

// The run of the input's example: a fault on CPU 1, the tool's own line.
constexpr const char* kFaultedRun =
    R"({"event":"start","host":"node1","started":"2027-01-03T05:00:00Z","seconds_asked":10,)"
    R"("command":["count","all"],"version":"1.0.1","asked":[0,1,2],"allowed":[0,1,2]})"
    "\n"
    R"({"event":"tool","text":"Unknown core number \"x\", ignore it."})"
    "\n"
    R"({"event":"loaded","loaded":[0,1,2],"asked":[0,1,2],"allowed":[0,1,2]})"
    "\n"
    R"({"event":"fault","kind":"share","cpu":1,"text":"CPU 1: 41.0 % of its CPU"})"
    "\n"
    R"({"event":"worker","cpu":0,"pid":123,"seconds":10.0,"share":99.5,"rate":1973113.0,)"
    R"("end":"stopped at the deadline"})"
    "\n"
    R"({"event":"worker","cpu":1,"pid":124,"seconds":10.0,"share":41.0,"rate":810000.0,)"
    R"("end":"stopped at the deadline"})"
    "\n"
    R"({"event":"worker","cpu":2,"pid":125,"seconds":10.0,"share":99.7,"rate":1970000.0,)"
    R"("end":"stopped at the deadline"})"
    "\n"
    R"({"event":"end","status":3,"faults":1,"elapsed":10.0,"complete":true})"
    "\n";

// The row of the node called `name`, or null when the report has none, so callers check before
// they dereference. The pointer goes into `report.nodes` and is good only as long as that report
// lives unchanged.
const NodeRun* Node(const FleetReport& report, const std::string& name) {
  for (const NodeRun& row : report.nodes) {
    if (row.node == name) return &row;
  }
  return nullptr;
}

// The run has no pdsh prefix, so the node's name comes from the host in its start object. Loaded
// and asked are the lengths of the lists, three each.
TEST(BuildFleetReport, ReadsARunsObjects) {
  const FleetReport report = BuildFleetReport({{"-", kFaultedRun}}, 10);
  ASSERT_EQ(report.nodes.size(), 1u);
  const NodeRun& row = report.nodes[0];
  EXPECT_EQ(row.node, "node1");
  EXPECT_EQ(row.loaded, 3u);
  EXPECT_EQ(row.asked, 3u);
  EXPECT_EQ(row.lowest_share, 41.0);
  // Sorted, the rates are 810000, 1970000 and 1973113. The faulted CPU 1 pulls the lowest value
  // down but does not move the middle one.
  EXPECT_EQ(row.rate, 1970000.0);  // the median of three
  EXPECT_EQ(row.faults, 1);
  EXPECT_EQ(row.fault_kinds, std::vector<std::string>{"share"});
  EXPECT_TRUE(row.ended);
  EXPECT_EQ(row.status, 3);
  // The end object's status of 3 fails the node, and one failed node is enough to fail the report.
  EXPECT_TRUE(row.Failed());
  EXPECT_TRUE(report.Failed());
  // The tool's own message comes as a JSON object with an event, so it belongs to the run and is
  // not counted as skipped.
  EXPECT_EQ(report.skipped_lines, 0u);
}

// One row: the gathered output, the share in percent by which a node may fall below the fleet's
// median, and what the report should say. A node may be failed, slower, both or neither, hence the
// two separate lists.
struct FleetCase {
  std::string name;
  std::string input;
  double slower;
  std::vector<std::string> nodes;   // in the table's order
  std::vector<std::string> failed;  // failed or incomplete
  std::vector<std::string> slower_nodes;
  size_t skipped;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const FleetCase& c) { return out << c.name; }

class Fleet : public testing::TestWithParam<FleetCase> {};

// The names are gathered in the order of `report.nodes`, so comparing the vectors checks the
// sorting of the table too.
TEST_P(Fleet, NamesTheFailedAndTheSlowerNodes) {
  const FleetCase& c = GetParam();
  const FleetReport report = BuildFleetReport({{"fleet", c.input}}, c.slower);
  std::vector<std::string> nodes, failed, slower;
  for (const NodeRun& row : report.nodes) {
    nodes.push_back(row.node);
    if (row.Failed()) failed.push_back(row.node);
    if (row.slower) slower.push_back(row.node);
  }
  EXPECT_EQ(nodes, c.nodes);
  EXPECT_EQ(failed, c.failed);
  EXPECT_EQ(slower, c.slower_nodes);
  EXPECT_EQ(report.skipped_lines, c.skipped);
  // The verdict is derived from the row's own columns: a report fails when it has no node, a
  // failed node or a slower one. Skipped lines alone do not fail it.
  EXPECT_EQ(report.Failed(), c.nodes.empty() || !c.failed.empty() || !c.slower_nodes.empty());
}

const std::string kCut = [] {
  // A run whose node went away: no end object.
  const std::string whole = RunLines("node4", {1000, 1000});
  // rfind lands on the start of the last line, so what remains ends cleanly after the last
  // worker's line. The run is incomplete, yet none of its lines is broken.
  return whole.substr(0, whole.rfind(R"({"event":"end")"));
}();

// With 10 percent and a median of 1000 the bound is 900: 950 passes, 900 itself still passes, and
// 850 is slower. In the row of pdsh's mixed lines n01 has 1000 and n02 700. For n02 to be slower
// the fleet's median must lie above 777.8, so with two nodes it cannot be the lower value. There
// the one skipped line is pdsh's error, which must not make a node of n03. A run that lost its
// start is still placed by its prefix; without a prefix such a line is skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, Fleet,
    testing::Values(
        FleetCase{"AllGoodPlain",
                  RunLines("node1", {1000, 1010}) + RunLines("node2", {990, 1000}) +
                      RunLines("node3", {1005}),
                  10,
                  {"node1", "node2", "node3"},
                  {},
                  {},
                  0},
        // Medians 1000, 1000, 1000 and 850: 85 % of the fleet's 1000.
        FleetCase{"ASlowerNode",
                  RunLines("node1", {1000}) + RunLines("node2", {1000}) +
                      RunLines("node3", {1000}) + RunLines("node4", {800, 850, 900}),
                  10,
                  {"node1", "node2", "node3", "node4"},
                  {},
                  {"node4"},
                  0},
        FleetCase{"WithinTheSetShare",
                  RunLines("node1", {1000}) + RunLines("node2", {1000}) + RunLines("node3", {950}),
                  10,
                  {"node1", "node2", "node3"},
                  {},
                  {},
                  0},
        FleetCase{"AtTheBoundIsNotSlower",
                  RunLines("node1", {1000}) + RunLines("node2", {1000}) + RunLines("node3", {900}),
                  10,
                  {"node1", "node2", "node3"},
                  {},
                  {},
                  0},
        FleetCase{"ZeroTurnsTheSpeedRuleOff",
                  RunLines("node1", {1000}) + RunLines("node2", {1000}) + RunLines("node3", {100}),
                  0,
                  {"node1", "node2", "node3"},
                  {},
                  {},
                  0},
        FleetCase{"FailedAndIncompleteRuns",
                  RunLines("node1", {1000}) + RunLines("node2", {1000}, 3) +
                      RunLines("node3", {1000}) + kCut,
                  10,
                  {"node1", "node2", "node3", "node4"},
                  {"node2", "node4"},
                  {},
                  0},
        FleetCase{"StoppedRun",
                  RunLines("node1", {1000}) +
                      R"({"event":"start","host":"node2","asked":[0]})"
                      "\n"
                      R"({"event":"end","status":143,"faults":0,"elapsed":2.5,"complete":false,)"
                      R"("stopped_by":"SIGTERM"})"
                      "\n",
                  10,
                  {"node1", "node2"},
                  {"node2"},
                  {},
                  0},
        // pdsh's lines of two nodes mixed, one of its own errors among them,
        // and the prefix naming the node over the host the run saw.
        FleetCase{"PdshInterleavedWithItsOwnError",
                  Interleaved(Prefixed("n01", RunLines("localhost", {1000, 1000})),
                              Prefixed("n02", RunLines("localhost", {700, 700}))) +
                      "pdsh@admin: n03: ssh exited with exit code 255\n",
                  10,
                  {"n01", "n02"},
                  {},
                  {"n02"},
                  1},
        FleetCase{"NotJsonLinesAreSkippedAndTheRestRead",
                  [] {
                    // Two bad lines go in right after the start object, one of plain text and one
                    // of broken JSON, and the run around them must still be read whole.
                    std::string run = RunLines("node1", {1000, 1000});
                    const size_t second = run.find('\n') + 1;
                    run.insert(second, "Hestrovane: worker 3: Segmentation fault\n{\"event\":\n");
                    // The last three are valid JSON but no run's object: an array, a string and an
                    // object without an event. With the two above that makes five skipped lines.
                    return run + "[1,2]\n\"end\"\n{\"no\":\"event\"}\n";
                  }(),
                  10,
                  {"node1"},
                  {},
                  {},
                  5},
        FleetCase{"LinesBeforeAnyStartWithoutPrefix",
                  R"({"event":"worker","cpu":0,"rate":5})"
                  "\n" +
                      RunLines("node1", {1000}),
                  10,
                  {"node1"},
                  {},
                  {},
                  1},
        FleetCase{
            "PrefixedRunWhoseStartWasLost",
            Prefixed("n07", RunLines("n07", {1000}).substr(RunLines("n07", {1000}).find('\n') + 1)),
            10,
            {"n07"},
            {},
            {},
            0},
        FleetCase{"NodesInTheOrderOfTheirNumbers",
                  RunLines("node10", {1000}) + RunLines("node9", {1000}) +
                      RunLines("node1", {1000}) + RunLines("gpu2", {1000}),
                  10,
                  {"gpu2", "node1", "node9", "node10"},
                  {},
                  {},
                  0},
        FleetCase{"CrLfLines",
                  [] {
                    std::string run = RunLines("node1", {1000});
                    std::string out;
                    // Only the line feeds change, so each line now ends in a carriage return that
                    // the reader has to drop before it parses.
                    for (const char c : run)
                      out += c == '\n' ? std::string("\r\n") : std::string(1, c);
                    // This last line holds nothing but a carriage return. It counts as blank, and
                    // blank lines are not added to the skipped ones.
                    return out + "\r\n";  // and a blank line, as an editor may leave
                  }(),
                  10,
                  {"node1"},
                  {},
                  {},
                  0},
        FleetCase{"NoRunAtAllFails", "not json\n\n", 10, {}, {}, {}, 1}),
    support::CaseName<FleetCase>);

TEST(BuildFleetReport, FleetMedianIsOfTheNodesMedians) {
  // node1 has many CPUs at 1000, node2 and node3 few at 2000: each node
  // weighs one, so the fleet's median is 2000 and node1 is the slower.
  const FleetReport report =
      BuildFleetReport({{"a", RunLines("node1", std::vector<double>(64, 1000)) +
                                  RunLines("node2", {2000, 2000}) + RunLines("node3", {2000})}},
                       10);
  // The nodes' medians are 1000, 2000 and 2000. Over all 67 CPUs taken together the median would
  // be 1000, and no node would be slower.
  EXPECT_EQ(report.median_rate, 2000.0);
  // Node gives null for a name it does not find, so the test stops here before the next line
  // dereferences it.
  ASSERT_NE(Node(report, "node1"), nullptr);
  EXPECT_TRUE(Node(report, "node1")->slower);
}

// The order of the runs matters: the last complete one counts, not the last one seen and not the
// worst.
TEST(BuildFleetReport, ANodeSeenTwiceKeepsItsLastCompleteRun) {
  // A complete failed run, a complete good one, then one cut short.
  const std::string input =
      RunLines("node1", {500}, 3) + RunLines("node1", {1000}) + RunLines("node2", {1000}) +
      RunLines("node1", {1}).substr(0, RunLines("node1", {1}).rfind("{\"event\":\"end\""));
  // The cut run has a rate of 1. Were it taken for node1's result, the node would be both
  // incomplete and far below the median.
  const FleetReport report = BuildFleetReport({{"a", input}}, 10);
  ASSERT_EQ(report.nodes.size(), 2u);
  const NodeRun* node1 = Node(report, "node1");
  ASSERT_NE(node1, nullptr);
  // All three runs are counted, the cut one too, though only one fills the row.
  EXPECT_EQ(node1->runs, 3u);
  EXPECT_EQ(node1->status, 0);
  EXPECT_EQ(node1->rate, 1000.0);
  // Neither the earlier failure nor the later cut run weighs on the verdict once a complete good
  // run stands between them.
  EXPECT_FALSE(report.Failed());
}

// Each text is read as its own input, but the nodes are matched by name across all of them, so
// there is one row with two runs. The inputs count in the order given, which makes b's run the
// later one.
TEST(BuildFleetReport, RunsOfOneNodeInTwoFilesAreTwoRuns) {
  const FleetReport report =
      BuildFleetReport({{"a", RunLines("node1", {1000})}, {"b", RunLines("node1", {1000}, 3)}}, 10);
  ASSERT_EQ(report.nodes.size(), 1u);
  EXPECT_EQ(report.nodes[0].runs, 2u);
  EXPECT_EQ(report.nodes[0].status, 3);  // both complete: the last
}

TEST(FormatFleetReport, OneRowANodeThenTheVerdict) {
  // The medians are 1970000, 1970000 and 1500000, so the fleet's is 1970000. The three nodes show
  // a failed row, a good one, and one that ended well but too slowly.
  const FleetReport report =
      BuildFleetReport({{"a", std::string(kFaultedRun) + RunLines("node2", {1970000, 1970000}) +
                                  RunLines("node3", {1500000})}},
                       10);
  // The whole text is compared, so the widths of the columns count as well. node3 has 1500000 /
  // 1970000 = 76.1 percent, below the 90 that a share of 10 allows. Its row still says ok, since
  // its run did not fail, but it counts in the verdict: node1 failed and node3 slower make 2 of 3.
  EXPECT_EQ(FormatFleetReport(report, 10),
            "NODE   LOADED  LOWEST SHARE  RATE       OF MEDIAN  FAULTS     RESULT\n"
            "node1  3/3     41.0%         1970000/s  100.0%     1 (share)  failed (status 3)\n"
            "node2  2/2     99.5%         1970000/s  100.0%     0          ok\n"
            "node3  1/1     99.5%         1500000/s  76.1%      0          ok, slower\n"
            "fleet median rate: 1970000/s, of the nodes' medians\n"
            "slower than the fleet's median by more than 10.0%: node3\n"
            "failed or incomplete: node1\n"
            "FAILED, 2 of 3 node(s)\n");
}

// One call of the report command. The rows expect three statuses: 0 for a good fleet, 3 for a
// failed or slower node or no run at all, and 2 for bad arguments or a file that cannot be read.
struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string err_starts;  // what standard error starts with
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const ArgsCase& c) { return out << c.name; }

class ReportArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(ReportArgs, GiveTheStatus) {
  const ArgsCase& c = GetParam();
  // The second argument stands in for standard input, so the test never waits on the real one. The
  // lambda holds `c` by reference, which is fine because the parameter outlives the call.
  const ReportOutcome outcome = RunFleetReport(c.args, [&c] { return std::optional(c.input); });
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  // rfind from position 0 can match only at the very start, which makes this a test for a prefix;
  // what follows the prefix is not compared.
  EXPECT_EQ(outcome.err.rfind(c.err_starts, 0), 0u) << outcome.err;
}

// With rates of 10, 10 and 5 the node c is 50 percent below the median. The default share calls
// that slower, while a share of 60 puts the bound at 4 and lets it pass. Notes about skipped lines
// or repeated runs go to standard error and leave the status at 0. The directory row matters
// because Linux lets a directory be opened for reading and fails only the read itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportArgs,
    testing::Values(
        ArgsCase{"GoodFleetOnStandardInput", {}, RunLines("a", {1}) + RunLines("b", {1}), 0, ""},
        ArgsCase{"DashIsStandardInput", {"-"}, RunLines("a", {1}), 0, ""},
        ArgsCase{"FailedNode", {}, RunLines("a", {1}) + RunLines("b", {1}, 3), 3, ""},
        ArgsCase{"SlowerNode",
                 {},
                 RunLines("a", {10}) + RunLines("b", {10}) + RunLines("c", {5}),
                 3,
                 ""},
        ArgsCase{"SlowerAllowed",
                 {"--slower", "60"},
                 RunLines("a", {10}) + RunLines("b", {10}) + RunLines("c", {5}),
                 0,
                 ""},
        ArgsCase{
            "SlowerWithEquals", {"--slower=60"}, RunLines("a", {10}) + RunLines("c", {5}), 0, ""},
        ArgsCase{"NoRun", {}, "", 3, "hestrovane-run: no run in the input\n"},
        ArgsCase{"SkippedLinesAreSaid",
                 {},
                 "garbage\n" + RunLines("a", {1}),
                 0,
                 "hestrovane-run: skipped 1 line(s) that are no run's JSON object\n"},
        ArgsCase{"TwoRunsOfANodeAreSaid",
                 {},
                 RunLines("a", {1}) + RunLines("a", {1}),
                 0,
                 "hestrovane-run: a: 2 runs in the input; the table shows the last complete one\n"},
        ArgsCase{"UnknownOption", {"--json"}, "", 2, "hestrovane-run: unknown option '--json'\n"},
        ArgsCase{
            "SlowerWithoutValue", {"--slower"}, "", 2, "hestrovane-run: --slower needs a PCT\n"},
        ArgsCase{"SlowerAboveAHundred",
                 {"--slower", "120"},
                 "",
                 2,
                 "hestrovane-run: invalid percentage '120'\n"},
        ArgsCase{
            "MissingFile",
            {"/nonexistent/runs.jsonl"},
            "",
            2,
            "hestrovane-run: cannot read '/nonexistent/runs.jsonl': No such file or directory\n"},
        ArgsCase{
            "DirectoryAsFile", {"/"}, "", 2, "hestrovane-run: cannot read '/': Is a directory\n"}),
    support::CaseName<ArgsCase>);

// The two files differ on purpose: n1's lines have pdsh's prefix and n2's have none, and the
// report has to join both.
TEST(RunFleetReport, ReadsEveryFileNamed) {
  support::TempDir dir;
  std::ofstream(dir / "n1.jsonl") << Prefixed("n1", RunLines("n1", {1000}));
  std::ofstream(dir / "n2.jsonl") << RunLines("n2", {1000}, 3);
  // This reader would hand over a good run of a node with a telling name. If standard input were
  // read although files are named, that name would turn up in the output.
  const auto never_read = [] { return std::optional(RunLines("never-read", {1})); };
  const ReportOutcome outcome = RunFleetReport({dir / "n1.jsonl", dir / "n2.jsonl"}, never_read);
  EXPECT_EQ(outcome.status, 3);
  // The line feed before the name and the space after it tie the match to the first column of a
  // row, so n1 elsewhere in the text does not count.
  EXPECT_NE(outcome.out.find("\nn1 "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\nn2 "), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("never-read"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// The reader has no input to give, and help must succeed without it. Only the first line of the
// usage is fixed here, so the rest can be reworded freely.
TEST(RunFleetReport, HelpIsTheUsage) {
  const ReportOutcome outcome =
      RunFleetReport({"--help"}, [] { return std::optional<std::string>(); });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.rfind("Usage: hestrovane-run report [--slower PCT] [FILE...]\n", 0), 0u);
}

}  // namespace
}  // namespace hestrovane::runner
