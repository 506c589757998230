// The one executable under each of its names: the runner for exactly
// "hestrovane-run" as the last part of the name it is started by, the tool
// for every other name (its own, the lower-case link, a renamed copy), as
// the file is found on disk or through a link. Each case asks for --help,
// which the runner answers with its usage and status 0 and the tool with
// its own usage and status 1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace hestrovane::it {
namespace {

using namespace support;

constexpr const char* kRunnerUsageStart = "Usage: hestrovane-run [--for DURATION] [--json]";

enum class Placed {
  kTheTool,  // the executable itself, as ToolPath names it
  kLink,     // a symbolic link named `file_name` to it, in a directory of its own
  kCopy,     // a copy named `file_name`, in a directory of its own
};

enum class Runs { kTool, kRunner };

struct NameCase {
  std::string name;
  Placed placed;
  std::string file_name;
  std::string argv0;  // "{file}": the path that is executed
  Runs runs;
  friend void PrintTo(const NameCase& row, std::ostream* os) { *os << row.name; }
};

class ProgramName : public testing::TestWithParam<NameCase> {};

TEST_P(ProgramName, ChoosesTheProgramByTheNameItWasStartedBy) {
  const NameCase& c = GetParam();
  TempDir dir;
  Spawn spawn;
  spawn.args = {"--help"};
  switch (c.placed) {
    case Placed::kTheTool:
      spawn.file = ToolPath();
      break;
    case Placed::kLink:
      spawn.file = dir / c.file_name;
      ASSERT_EQ(symlink(ToolPath().c_str(), spawn.file.c_str()), 0) << spawn.file;
      break;
    case Placed::kCopy:
      spawn.file = dir / c.file_name;
      CopyFile(ToolPath(), spawn.file, 0755);
      break;
  }
  spawn.argv0 = c.argv0 == "{file}" ? spawn.file : c.argv0;
  const Finished run = RunToEnd(spawn);
  ASSERT_TRUE(run.status);
  if (c.runs == Runs::kRunner) {
    EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status);
    EXPECT_EQ(run.out.rfind(kRunnerUsageStart, 0), 0u) << run.out;
  } else {
    EXPECT_TRUE(ExitedWith(*run.status, 1)) << DescribeStatus(*run.status);
    EXPECT_EQ(run.out, kUsage);
  }
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramName,
    testing::Values(
        NameCase{"HestrovaneIsTheTool", Placed::kTheTool, "", "Hestrovane", Runs::kTool},
        NameCase{"TheToolByItsPathIsTheTool", Placed::kTheTool, "", "{file}", Runs::kTool},
        NameCase{"TheLowerCaseLinkIsTheTool", Placed::kLink, "hestrovane", "{file}", Runs::kTool},
        NameCase{"TheRunnerLinkIsTheRunner", Placed::kLink, "hestrovane-run", "{file}",
                 Runs::kRunner},
        NameCase{"TheRunnerLinkByItsBareNameIsTheRunner", Placed::kLink, "hestrovane-run",
                 "hestrovane-run", Runs::kRunner},
        NameCase{"ACopyNamedFooIsTheTool", Placed::kCopy, "foo", "{file}", Runs::kTool},
        NameCase{"ACopyNamedHestrovaneRunIsTheRunner", Placed::kCopy, "hestrovane-run", "{file}",
                 Runs::kRunner},
        // The name it is started by chooses, not the file behind it.
        NameCase{"TheRunnerLinkStartedAsHestrovaneIsTheTool", Placed::kLink, "hestrovane-run",
                 "Hestrovane", Runs::kTool},
        NameCase{"TheToolStartedAsTheRunnerIsTheRunner", Placed::kTheTool, "",
                 "/usr/local/bin/hestrovane-run", Runs::kRunner},
        // Only the whole last part of the name counts, to the letter.
        NameCase{"ARunnerDirectoryIsNoRunnerName", Placed::kTheTool, "",
                 "hestrovane-run/Hestrovane", Runs::kTool},
        NameCase{"ALongerNameIsTheTool", Placed::kCopy, "hestrovane-run.orig", "{file}",
                 Runs::kTool},
        NameCase{"AnotherCaseIsTheTool", Placed::kLink, "Hestrovane-Run", "{file}", Runs::kTool},
        NameCase{"AnEmptyNameIsTheTool", Placed::kTheTool, "", "", Runs::kTool}),
    CaseName<NameCase>);

// A run through a runner link that lies apart from the executable: the
// runner starts the tool as the file Hestrovane beside the link's target,
// which finds its worker there too, and the run ends with its verdict.
TEST(ProgramNameRun, TheRunnerThroughALinkElsewhereRunsTheToolBesideTheTarget) {
  const std::vector<int> allowed = AllowedCpus();
  const auto usable = std::find_if(allowed.begin(), allowed.end(),
                                   [](int cpu) { return cpu < BaselineProcessorCount(); });
  if (usable == allowed.end()) GTEST_SKIP() << "no allowed CPU has an index below the count";
  TempDir dir;
  Spawn spawn;
  spawn.file = dir / "hestrovane-run";
  ASSERT_EQ(symlink(ToolPath().c_str(), spawn.file.c_str()), 0) << spawn.file;
  spawn.argv0 = "hestrovane-run";
  spawn.cwd = dir.path();
  spawn.env = std::vector<std::string>{};  // no PATH: the tool lies beside the target only
  // No share judged: the suite's cases share the machine's CPUs.
  spawn.args = {"--min-share", "0", "--min-rate", "0",
                "--for",       "1", "core",       std::to_string(*usable)};
  // Its ending, which a machine too busy to give the worker its CPU stretches.
  const Finished run = RunToEnd(spawn, 60s);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status) << "\n" << run.err;
  EXPECT_NE(run.out.find("hestrovane-run: ok\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace hestrovane::it
