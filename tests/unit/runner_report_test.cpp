// The runner's judgement and its lines: the load check of each asked CPU,
// the fault texts, and the JSON that a fleet gathers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/json.h"
#include "runner/load_check.h"
#include "runner/report.h"
#include "support/case_name.h"
#include "support/stdout_capture.h"

namespace hestrovane::runner {
namespace {

using State = WorkerSight::State;

// The defaults let a pinned row give just a CPU and a state. An empty end_status stands for an end
// whose cause is not known, and cpus matters for a worker that is not pinned, whose fault text
// lists where it may run.
WorkerSight Sight(int cpu, State state, std::optional<int> end_status = std::nullopt,
                  double seconds = 0, std::vector<int> cpus = {}) {
  WorkerSight sight;
  sight.cpu = cpu;
  sight.state = state;
  sight.end_status = end_status;
  sight.seconds = seconds;
  sight.cpus = std::move(cpus);
  return sight;
}

// On Linux the low seven bits of a wait status hold the signal that ended the process, so the bare
// number already is the status: SIGABRT gives 6.
int Signalled(int signal) { return signal; }    // a wait status for a death by `signal`
// The exit code sits in the second byte and the low bits stay zero, which marks a normal exit:
// Exited(3) is 768.
int Exited(int status) { return status << 8; }  // a wait status for exit(status)

// The first three fields after the name are what CheckLoad is given, the last two what it must
// return. Rows fill them by position, so a new field in the middle would shift each row's values.
struct CheckCase {
  std::string name;
  std::vector<WorkerSight> sights;
  std::vector<int> allowed;
  // Empty while the tool has not ended. When set, it changes the text for a CPU whose worker was
  // not seen.
  std::optional<int> tool_end;
  std::vector<int> loaded;
  // Compared index by index, so the order in which faults are named is part of the contract.
  std::vector<Fault> faults;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.name; }

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, FindsTheLoadedCpusAndNamesEachFault) {
  const CheckCase& c = GetParam();
  const CheckResult result = CheckLoad(c.sights, c.allowed, c.tool_end);
  EXPECT_EQ(result.loaded, c.loaded);
  // This has to be an ASSERT: the loop indexes result.faults by the expected count and would read
  // past its end if fewer faults came back.
  ASSERT_EQ(result.faults.size(), c.faults.size());
  for (size_t i = 0; i < c.faults.size(); ++i) {
    EXPECT_EQ(result.faults[i].kind, c.faults[i].kind) << i;
    EXPECT_EQ(result.faults[i].cpu, c.faults[i].cpu) << i;
    EXPECT_EQ(result.faults[i].text, c.faults[i].text) << i;
  }
}

// A CPU in state kNone gets one of three texts, chosen by the tool's end: no end gives "no worker
// was seen", exit status 0 gives "had ended before it could be checked", and a death by SIGABRT
// gives "before starting its worker". A CPU outside the allowed list still counts as loaded and is
// a fault as well, while a CPU asked twice is listed once. Times are rounded to one decimal, so
// 0.02 s reads 0.0 s and 1.26 s reads 1.3 s.
INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    testing::Values(
        CheckCase{"AllPinnedAndAllowed",
                  {Sight(0, State::kPinned), Sight(1, State::kPinned)},
                  {0, 1, 2, 3},
                  std::nullopt,
                  {0, 1},
                  {}},
        CheckCase{"RepeatedCpuLoadedOnce",
                  {Sight(2, State::kPinned), Sight(2, State::kPinned)},
                  {2},
                  std::nullopt,
                  {2},
                  {}},
        CheckCase{"WorkerOutsideTheRun",
                  {Sight(0, State::kPinned)},
                  {1, 2, 3},
                  std::nullopt,
                  {0},
                  {{FaultKind::kOutside, 0, "CPU 0 is outside this run's CPUs 1-3"}}},
        CheckCase{"WorkerAborted",
                  {Sight(0, State::kPinned), Sight(1, State::kEnded, Signalled(SIGABRT), 0.02)},
                  {0, 2, 3},
                  std::nullopt,
                  {0},
                  {{FaultKind::kNotLoaded, 1,
                    "CPU 1 not loaded: its worker ended by SIGABRT after 0.0 s"}}},
        CheckCase{"WorkerEndedHowUnknown",
                  {Sight(0, State::kEnded, std::nullopt, 1.26)},
                  {0},
                  std::nullopt,
                  {},
                  {{FaultKind::kNotLoaded, 0, "CPU 0 not loaded: its worker ended after 1.3 s"}}},
        CheckCase{"WorkerNotPinned",
                  {Sight(3, State::kUnpinned, std::nullopt, 0, {0, 1, 2, 3})},
                  {0, 1, 2, 3},
                  std::nullopt,
                  {},
                  {{FaultKind::kNotLoaded, 3,
                    "CPU 3 not loaded: its worker is not pinned to it (it may run on CPUs 0-3)"}}},
        CheckCase{"EndedUnseenBeforeTheToolExited",
                  {Sight(0, State::kNone), Sight(1, State::kEnded, Signalled(SIGSYS), 0.01)},
                  {0, 1},
                  Exited(0),
                  {},
                  {{FaultKind::kNotLoaded, 0,
                    "CPU 0 not loaded: its worker had ended before it could be checked (the tool "
                    "ended with status 0)"},
                   {FaultKind::kNotLoaded, 1,
                    "CPU 1 not loaded: its worker ended by SIGSYS after 0.0 s"}}},
        CheckCase{"NeverStartedByATool",
                  {Sight(0, State::kPinned), Sight(1, State::kNone)},
                  {0, 1},
                  Signalled(SIGABRT),
                  {0},
                  {{FaultKind::kNotLoaded, 1,
                    "CPU 1 not loaded: the tool ended by SIGABRT before starting its worker"}}},
        CheckCase{"NeverStarted",
                  {Sight(5, State::kNone)},
                  {5},
                  std::nullopt,
                  {},
                  {{FaultKind::kNotLoaded, 5, "CPU 5 not loaded: no worker was seen for it"}}}),
    support::CaseName<CheckCase>);

// Each text is built from a raw wait status, so these also check that a signal reads "by SIGKILL"
// and an exit reads "with status 254".
TEST(FaultTexts, NameWhatEndedHowAndAfterHowLong) {
  EXPECT_EQ(EndedEarly(3, Signalled(SIGKILL), 12.34).text,
            "the worker for CPU 3 ended early by SIGKILL after 12.3 s");
  EXPECT_EQ(EndedEarly(0, Exited(254), 1).text,
            "the worker for CPU 0 ended early with status 254 after 1.0 s");
  EXPECT_EQ(ToolEnded(Exited(3), 0.5).text, "the tool ended with status 3 after 0.5 s");
  EXPECT_EQ(ToolEnded(Signalled(SIGSEGV), 2).text, "the tool ended by SIGSEGV after 2.0 s");
  EXPECT_EQ(Killed(1234, "Hestrovane").text,
            "process 1234 (Hestrovane) was still running and had to be killed");
  EXPECT_EQ(Killed(1, "x").kind, FaultKind::kKilled);
  EXPECT_EQ(FailureReport().text, "a failure report on standard error");
  // A number without a name of its own falls back to the plain number.
  EXPECT_EQ(SignalName(64), "signal 64");
}

TEST(Json, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString("line\nfeed\ttab\rcr"), "\"line\\nfeed\\ttab\\rcr\"");
  // The length is given so that exactly these two control bytes are tested; both lack a short
  // escape such as \n and take the four-digit form.
  EXPECT_EQ(JsonString(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  // Without the length 4 the string would end before its NUL byte and the escape would go
  // untested.
  EXPECT_EQ(JsonString(std::string("nul\0", 4)), "\"nul\\u0000\"");
  EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");  // UTF-8 stays as it is
}

TEST(Json, WritesNumbersListsAndOneDecimal) {
  EXPECT_EQ(JsonObject().Text(), "{}");
  // Keys come out in the order they were added. An empty list is written as [] and not left out,
  // and 99.84 is cut to one decimal, 99.8.
  EXPECT_EQ(JsonObject()
                .Add("event", "loaded")
                .Add("none", std::vector<int>{})
                .Add("cpus", std::vector<int>{0, 2})
                .Add("pid", int64_t{-1})
                .AddDecimal("share", 99.84)
                .Text(),
            "{\"event\":\"loaded\",\"none\":[],\"cpus\":[0,2],\"pid\":-1,\"share\":99.8}");
  // The double nearest to 0.05 lies slightly above it, so rounding goes up to 0.1.
  EXPECT_EQ(OneDecimal(0.05), "0.1");
  EXPECT_EQ(OneDecimal(1.0 / 0.0), "0.0");  // no infinity in JSON
}

// The same calls as in JSON mode, but text drops more: Start leaves no line here, and a worker's
// pid and manner of ending do not appear.
TEST(ReportLines, TextOnStandardOutput) {
  Report report(false);
  // The capture must be open before the first report call, or that line would escape the
  // comparison.
  support::StdoutCapture capture;
  report.Start({"node1", "2027-01-03T05:00:00Z", 10, {"count", "2"}, "1.0.1", "72.1", {0}, {0}});
  // Runs of neighbours are folded, so 0, 1, 2, 5 reads 0-2,5, and an empty allowed list reads
  // "none".
  report.Loaded({0, 1, 2, 5}, {0, 1, 2, 3, 5}, {});
  report.Worker({1, 42, 10.04, 99.75, 1973113.4, "with the load"});
  // With no rate the line ends after the share, where the worker before it goes on with its turns
  // per CPU-second.
  report.Worker({2, 43, 1, 50, std::nullopt, "by SIGSEGV"});
  report.Hardware({"machine checks"}, {"core thermal throttling"});
  report.Verdict({0, 10.0, std::nullopt});
  EXPECT_EQ(capture.Finish(),
            "hestrovane-run: loaded CPUs 0-2,5 of 0-3,5 asked, none allowed\n"
            "hestrovane-run: CPU 1: ran 10.0 s, 99.8 % of its CPU, 1973113 turns per CPU-second\n"
            "hestrovane-run: CPU 2: ran 1.0 s, 50.0 % of its CPU\n"
            "hestrovane-run: hardware events: watched machine checks; not available here: core "
            "thermal throttling\n"
            "hestrovane-run: ok\n");
}

// In JSON mode each call gives one line, Start and the tool's own lines included, and quotes
// inside texts are escaped.
TEST(ReportLines, JsonOneObjectALineAllOnStandardOutput) {
  Report report(true);
  support::StdoutCapture capture;
  report.Start({"node1",
                "2027-01-03T05:00:00Z",
                10,
                {"count", "a\"b"},
                "1.0.1",
                "72.1",
                {0, 1},
                {0, 1, 2, 3}});
  report.Loaded({0}, {0, 1}, {0, 1, 2, 3});
  report.ToolLine("Unknown core number \"x\", ignore it.");
  report.Fault(FaultKind::kNotLoaded, 1, "CPU 1 \"x\"");
  // Without a CPU the "cpu" key is left out, not written as null.
  report.Fault(FaultKind::kReport, std::nullopt, "a report");
  report.Worker({0, 7, 2, 50, 1000.26, "with the load"});
  report.Hardware({}, {"machine checks"});
  // No stop signal is given, so the end line says "complete":true even though the status is 3.
  report.Verdict({3, 2.04, std::nullopt});
  // The two Fault calls above are what is counted, and the end line repeats the number.
  EXPECT_EQ(report.faults(), 2);
  EXPECT_EQ(capture.Finish(),
            "{\"event\":\"start\",\"host\":\"node1\",\"started\":\"2027-01-03T05:00:00Z\","
            "\"seconds_asked\":10.0,\"command\":[\"count\",\"a\\\"b\"],\"version\":\"1.0.1\","
            "\"icu\":\"72.1\",\"asked\":[0,1],\"allowed\":[0,1,2,3]}\n"
            "{\"event\":\"loaded\",\"loaded\":[0],\"asked\":[0,1],\"allowed\":[0,1,2,3]}\n"
            "{\"event\":\"tool\",\"text\":\"Unknown core number \\\"x\\\", ignore it.\"}\n"
            "{\"event\":\"fault\",\"kind\":\"not-loaded\",\"cpu\":1,\"text\":\"CPU 1 \\\"x\\\"\"}\n"
            "{\"event\":\"fault\",\"kind\":\"report\",\"text\":\"a report\"}\n"
            "{\"event\":\"worker\",\"cpu\":0,\"pid\":7,\"seconds\":2.0,\"share\":50.0,"
            "\"rate\":1000.3,\"end\":\"with the load\"}\n"
            "{\"event\":\"hardware\",\"watched\":[],\"missing\":[\"machine checks\"]}\n"
            "{\"event\":\"end\",\"status\":3,\"faults\":2,\"elapsed\":2.0,\"complete\":true}\n");
}

TEST(ReportLines, AStoppedRunEndsWithTheStatusInJsonAndALineSayingSoInText) {
  support::StdoutCapture capture;
  Report json(true);
  json.Fault(FaultKind::kKilled, std::nullopt, "killed");
  // The status is 128 plus the signal, here 128 + 2. The signal makes the line say
  // "complete":false and adds "stopped_by"; the planned 10 s appear in text mode alone.
  json.Stopped({130, 2.04, SIGINT}, 10);
  Report text(false);
  text.Stopped({143, 3.21, SIGTERM}, 10);
  // A run without a planned length has no "of 10.0 s" part to print.
  text.Stopped({129, 7, SIGHUP}, std::nullopt);
  // A refusal has an end only in JSON.
  json.Refused({253, 0.01, std::nullopt});
  // Writes nothing in text mode, which is why the expected output ends with the JSON line.
  text.Refused({253, 0.01, std::nullopt});
  EXPECT_EQ(capture.Finish(),
            "{\"event\":\"fault\",\"kind\":\"killed\",\"text\":\"killed\"}\n"
            "{\"event\":\"end\",\"status\":130,\"faults\":1,\"elapsed\":2.0,\"complete\":false,"
            "\"stopped_by\":\"SIGINT\"}\n"
            "hestrovane-run: stopped by SIGTERM after 3.2 s of 10.0 s\n"
            "hestrovane-run: stopped by SIGHUP after 7.0 s\n"
            "{\"event\":\"end\",\"status\":253,\"faults\":1,\"elapsed\":0.0,\"complete\":true}\n");
}

// These names are the "kind" values in the JSON fault lines, and the supervision test turns them
// back into kinds by the same function.
TEST(ReportLines, EveryFaultKindHasItsName) {
  EXPECT_EQ(FaultKindName(FaultKind::kNotLoaded), "not-loaded");
  EXPECT_EQ(FaultKindName(FaultKind::kOutside), "outside");
  EXPECT_EQ(FaultKindName(FaultKind::kEndedEarly), "ended-early");
  EXPECT_EQ(FaultKindName(FaultKind::kReport), "report");
  EXPECT_EQ(FaultKindName(FaultKind::kKilled), "killed");
  EXPECT_EQ(FaultKindName(FaultKind::kToolEnded), "tool-ended");
  EXPECT_EQ(FaultKindName(FaultKind::kNotAsked), "not-asked");
  EXPECT_EQ(FaultKindName(FaultKind::kShare), "share");
  EXPECT_EQ(FaultKindName(FaultKind::kSlow), "slow");
  EXPECT_EQ(FaultKindName(FaultKind::kHardware), "hardware");
}

}  // namespace
}  // namespace hestrovane::runner
