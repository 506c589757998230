// The /proc readers of the runner, fed with texts as the kernel writes them
// and with /proc trees made in a directory, and the CPU lists of /proc and /sys.

#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cpu_list.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;

// A burning worker's stat, as Linux 6 writes it (52 fields).
constexpr const char* kRunningWorker =
    "4242 (Hestrovane) R 4240 4240 4113 34816 4240 4194304 301 0 0 0 1234 56 0 0 20 0 1 0 "
    "177128 12345678 366 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0 0 0 0 "
    "0 0 0 0 0\n";
// A worker that aborted and waits for its launcher: its wait status, 6, last.
constexpr const char* kAbortedZombie =
    "4243 (Hestrovane) Z 4240 4240 4113 34816 4240 4227084 301 0 0 0 2 1 0 0 20 0 1 0 "
    "177130 0 0 18446744073709551615 0 0 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 6\n";
// A launcher that has collected a worker: its children's user and system
// ticks (fields 16 and 17) hold that worker's time.
constexpr const char* kLauncherAfterAReap =
    "4240 (Hestrovane) S 4113 4240 4113 34816 4240 4194304 301 0 0 0 1 2 250 7 20 0 1 0 "
    "177120 12345678 366 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 5 0 0 0 0 0 0 0 0 "
    "0 0 0 0 0\n";
// A name holding blanks and parentheses, as any process may give itself.
constexpr const char* kOddName =
    "77 (a) b (c)) S 1 77 77 0 -1 4194560 0 0 0 0 5 6 0 0 20 0 1 0 9 0 0 18446744073709551615 "
    "0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// Each value sits at a fixed field number, so a parser off by one field fails here: user and
// system ticks are fields 14 and 15, the start time is field 22, the CPU field 39 and the exit
// status field 52, the last.
TEST(ProcessStat, ReadsTheFieldsOfALiveProcessAndAZombie) {
  const std::optional<ProcessStat> running = ParseProcessStat(kRunningWorker);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, 'R');
  EXPECT_EQ(running->ppid, 4240);
  EXPECT_EQ(running->pgrp, 4240);
  EXPECT_EQ(running->utime, 1234u);
  EXPECT_EQ(running->stime, 56u);
  EXPECT_EQ(running->start_ticks, 177128u);
  EXPECT_EQ(running->exit_code, 0);
  EXPECT_EQ(running->processor, 3);
  EXPECT_EQ(running->children_ticks, 0u);

  const std::optional<ProcessStat> zombie = ParseProcessStat(kAbortedZombie);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  // This is the raw wait status, not an exit code: 6 in the low bits means ended by signal 6,
  // SIGABRT. An exit with code 6 would read 1536.
  EXPECT_EQ(zombie->exit_code, 6);
  EXPECT_EQ(zombie->start_ticks, 177130u);
  EXPECT_EQ(zombie->processor, 1);

  const std::optional<ProcessStat> launcher = ParseProcessStat(kLauncherAfterAReap);
  ASSERT_TRUE(launcher);
  // 250 user ticks and 7 system ticks of collected children; the launcher's own 1 and 2, in fields
  // 14 and 15, stay out of the sum.
  EXPECT_EQ(launcher->children_ticks, 257u);
  EXPECT_EQ(launcher->processor, 5);
}

// Fields are counted from the last ")" of the text. Stopping at the first one, after "a", would
// take "b" for the state and shift the numbers behind it.
TEST(ProcessStat, TakesTheNameUpToItsLastParenthesis) {
  const std::optional<ProcessStat> stat = ParseProcessStat(kOddName);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->pgrp, 77);
  EXPECT_EQ(stat->utime, 5u);
}

TEST(ProcessStat, RefusesATextCutShort) {
  const std::string whole = kRunningWorker;
  // Cuts off the last blank and the final 0, which leaves 51 of the 52 fields. The whole text is
  // refused, so that a lost exit status is not taken for 0.
  EXPECT_FALSE(ParseProcessStat(whole.substr(0, whole.rfind(' '))));
  EXPECT_FALSE(ParseProcessStat("4242 Hestrovane R 1 2"));
  EXPECT_FALSE(ParseProcessStat(""));
}

TEST(Cmdline, SplitsAtEachNul) {
  using Args = std::vector<std::string>;
  // The length, 11 + 5 + 3 = 19, is passed because a string built from the bare literal would end
  // at the first NUL. The literal is split before "12" because "\012" would be read as one octal
  // escape, a line feed.
  EXPECT_EQ(ParseCmdline(std::string("Hestrovane\0core\0"
                                     "12\0",
                                     19)),
            (Args{"Hestrovane", "core", "12"}));
  EXPECT_EQ(ParseCmdline(""), Args{});  // a zombie's
  // An empty argument in the middle is kept, while the final NUL only ends "b" and adds no fourth
  // argument.
  EXPECT_EQ(ParseCmdline(std::string("a\0\0b\0", 5)), (Args{"a", "", "b"}));
}

TEST(CpusAllowed, ComesFromItsStatusLine) {
  const std::string status =
      "Name:\tHestrovane\nState:\tR (running)\nCpus_allowed:\t0004\nCpus_allowed_list:\t2\n"
      "Mems_allowed_list:\t0\n";
  // The answer has to come from the list line: the mask line above it, read as a list, would give
  // 4, and the memory nodes' line below would give 0.
  EXPECT_EQ(CpusAllowedInStatus(status), std::vector<int>{2});
  EXPECT_EQ(CpusAllowedInStatus("Cpus_allowed_list:\t0-3,8\n"), (std::vector<int>{0, 1, 2, 3, 8}));
  // The mask alone is no substitute: without the list line there is no result.
  EXPECT_FALSE(CpusAllowedInStatus("Name:\tx\nCpus_allowed:\tf\n"));
}

struct ListCase {
  std::string name;
  std::string text;
  // No value means the text is refused; an empty vector is a valid list that names no CPU.
  std::optional<std::vector<int>> cpus;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const ListCase& c) { return out << c.name; }

// The table runs as the suite Table/CpuList, apart from the plain CpuList suite of the formatting
// test below, so a filter on CpuList.* picks only the latter.
class CpuList : public testing::TestWithParam<ListCase> {};

TEST_P(CpuList, ReadsAsTheKernelWritesIt) {
  EXPECT_EQ(ParseCpuList(GetParam().text), GetParam().cpus) << GetParam().text;
}

// Accepted lists come back ascending and without duplicates: "5,1-2,1" gives 1, 2, 5. One bad part
// refuses the whole text, so "1," does not yield 1, and "3-1" is neither swapped nor read as
// empty. "0-99999999" is refused rather than expanded into a hundred million entries.
INSTANTIATE_TEST_SUITE_P(Table, CpuList,
                         testing::Values(ListCase{"One", "3", std::vector<int>{3}},
                                         ListCase{"Range", "0-3\n", std::vector<int>{0, 1, 2, 3}},
                                         ListCase{"Gap", "0,2-3", std::vector<int>{0, 2, 3}},
                                         ListCase{"Unordered", "5,1-2,1",
                                                  std::vector<int>{1, 2, 5}},
                                         ListCase{"Empty", "\n", std::vector<int>{}},
                                         ListCase{"BackwardRange", "3-1", std::nullopt},
                                         ListCase{"TrailingComma", "1,", std::nullopt},
                                         ListCase{"Letters", "a-b", std::nullopt},
                                         ListCase{"Negative", "-1", std::nullopt},
                                         ListCase{"Huge", "0-99999999", std::nullopt}),
                         support::CaseName<ListCase>);

// Input may be unsorted and hold duplicates: 3, 0, 1, 2, 5, 5 becomes "0-3,5". Two neighbours
// already make a range, as 4 and 5 do in "4-5".
TEST(CpuList, WritesRangesAndNone) {
  EXPECT_EQ(FormatCpuList({}), "none");
  EXPECT_EQ(FormatCpuList({0}), "0");
  EXPECT_EQ(FormatCpuList({3, 0, 1, 2, 5, 5}), "0-3,5");
  EXPECT_EQ(FormatCpuList({0, 2, 4, 5}), "0,2,4-5");
}

// A /proc made of directories: each process's stat, and its tasks' children.
class ProcTree {
 public:
  // Makes the task directory but no children file in it, which is how a kernel without those files
  // looks to the reader. The numbers after the group only fill the row, since the parser refuses a
  // stat that is cut short.
  void Process(pid_t pid, pid_t ppid, pid_t pgrp, char state) {
    const fs::path dir = fs::path(root_.path()) / std::to_string(pid);
    fs::create_directories(dir / "task" / std::to_string(pid));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // reader opens it.
    std::ofstream(dir / "stat") << pid << " (Hestrovane) " << state << " " << ppid << " " << pgrp
                                << " 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 100 0 0 1 0 0 0 0 0 0 0 0 "
                                   "0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  }
  // Creates the task's directory if needed, so a second thread can be added without another
  // Process call. Writing again for the same task replaces its list.
  void Children(pid_t pid, pid_t task, const std::string& list) {
    const fs::path dir =
        fs::path(root_.path()) / std::to_string(pid) / "task" / std::to_string(task);
    fs::create_directories(dir);
    std::ofstream(dir / "children") << list;
  }
  const std::string& path() const { return root_.path(); }

 private:
  support::TempDir root_;
};

// Group and parent are matched independently: 200 has parent 100 but its own group, so it is only
// among the children, while 100 leads the group and is not its own child. The zombie 102 counts in
// both, and 300 in neither.
TEST(ProcessList, FindsTheGroupAndTheChildrenOfAProcess) {
  ProcTree proc;
  proc.Process(100, 1, 100, 'S');  // a launcher
  proc.Process(101, 100, 100, 'R');
  proc.Process(102, 100, 100, 'Z');
  proc.Process(200, 100, 200, 'R');  // a child that left the group
  proc.Process(300, 1, 300, 'S');
  fs::create_directories(proc.path() + "/self");  // not a process number
  EXPECT_EQ(ProcessGroupMembers(proc.path(), 100), (std::vector<pid_t>{100, 101, 102}));
  EXPECT_EQ(ChildrenOf(proc.path(), 100), (std::vector<pid_t>{101, 102, 200}));
  EXPECT_EQ(ReadProcessStat(proc.path(), 102)->state, 'Z');
  EXPECT_FALSE(ReadProcessStat(proc.path(), 999));
  EXPECT_EQ(ProcessName(proc.path(), 101), "Hestrovane");
  EXPECT_EQ(ProcessName(proc.path(), 999), "?");
}

// The kernel lists a child under the thread that created it, so the files of all tasks are merged
// and sorted: "103 101 " and "102 " give 101, 102, 103.
TEST(ProcessList, ReadsEveryTasksChildrenFile) {
  ProcTree proc;
  proc.Process(100, 1, 100, 'S');
  EXPECT_FALSE(ChildrenFromTaskFiles(proc.path(), 100));  // a kernel without the files
  proc.Children(100, 100, "103 101 ");
  proc.Children(100, 105, "102 ");
  EXPECT_EQ(ChildrenFromTaskFiles(proc.path(), 100), (std::vector<pid_t>{101, 102, 103}));
  // An empty file is a thread without children and must not void what the other task's file lists.
  // Only when no file can be read, as for process 999, is there no result.
  proc.Children(100, 105, "");
  EXPECT_EQ(ChildrenFromTaskFiles(proc.path(), 100), (std::vector<pid_t>{101, 103}));
  EXPECT_FALSE(ChildrenFromTaskFiles(proc.path(), 999));
}

}  // namespace
}  // namespace hestrovane::platform
