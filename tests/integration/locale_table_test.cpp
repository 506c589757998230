// The real executable against the table of locale answers that the oracle
// wrote from the system's full ICU data, run in a root directory that holds
// nothing but the executable (a chroot in a mount namespace of its own) where
// this machine allows it; and ICU_DATA naming rival data, which must change
// nothing.
//
// The executable runs under another name than Hestrovane, with PATH and the
// working directory naming only where it lies, so that no worker can be
// found: a `count` that accepts its argument as "all" (or as a number above
// 0) then ends at once with the failure report of its first start, and no
// row keeps a CPU busy.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "locale_table/table.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/temp_dir.h"

namespace hestrovane::it {
namespace {

using namespace support;
using locale_table::Kind;
using locale_table::Row;

constexpr int kShards = 16;
// Every locale's rows are all asked in the unit tests; here each locale is
// asked every third of its questions, in turn (so that across neighbouring
// locales every question comes up), and the locales below all of theirs.
constexpr int kEveryNth = 3;
const char* const kAskedInFull[] = {"",      "sv_SE", "he_IL", "fa_IR", "ar",
                                    "tr_TR", "az",    "cy_GB", "sq_MK", "en_US_POSIX"};
constexpr size_t kAtOnce = 8;
const char* const kProbe = "probe";

// Whether the executable asks for a program interpreter, the dynamic loader,
// which a root directory holding only the executable lacks.
bool IsDynamic(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Elf64_Ehdr header{};
  bool dynamic = false;
  if (fd >= 0 && pread(fd, &header, sizeof header, 0) == sizeof header) {
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment{};
      const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
      if (pread(fd, &segment, sizeof segment, at) == sizeof segment &&
          segment.p_type == PT_INTERP) {
        dynamic = true;
      }
    }
  }
  if (fd >= 0) close(fd);
  return dynamic;
}

// Enters a mount namespace of its own (and a user namespace too, without
// root) and makes `root` the root directory. 0 or the errno of the failing
// step; run in the child before exec.
int EnterRoot(const std::string& root) {
  const int flags = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
  if (unshare(flags) != 0) return errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) return errno;
  return 0;
}

// Why no root directory of its own can be given here, or "" when it can.
std::string WhyNoEmptyRoot(const std::string& binary, const std::string& root) {
  // Without the path, which differs between builds, so that the reason reads
  // the same in each.
  if (IsDynamic(binary)) return "the tool is linked dynamically and needs its loader";
  const pid_t pid = fork();
  if (pid == 0) _exit(EnterRoot(root));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return std::string("fork: ") + strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("a mount namespace and chroot: ") + strerror(WEXITSTATUS(status));
}

// The executable under another name, alone in a directory, which is also the
// root directory of each run where that is possible.
class Place {
 public:
  Place() {
    std::filesystem::copy_file(ToolPath(), dir_ / kProbe);
    chmod((dir_ / kProbe).c_str(), 0755);
    why_not_ = WhyNoEmptyRoot(ToolPath(), dir_.path());
  }
  bool empty_root() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // In the root directory of its own where possible, unless `outside` asks
  // for the directory as it is, in this system's root.
  Spawn For(const Row& row, const std::vector<std::string>& extra_env = {},
            bool outside = false) const {
    const bool in_root = empty_root() && !outside;
    const std::string home = in_root ? "/" : dir_.path();
    Spawn spawn;
    spawn.file = in_root ? std::string("/") + kProbe : dir_ / kProbe;
    spawn.argv0 = kProbe;
    spawn.env = {"PATH=" + home};
    if (!row.locale.empty()) spawn.env->push_back("LC_ALL=" + row.locale);
    spawn.env->insert(spawn.env->end(), extra_env.begin(), extra_env.end());
    spawn.cwd = dir_.path();
    if (row.kind == Kind::kWord) {
      spawn.args = {row.argument, "-1"};
    } else {
      spawn.args = {"count", row.argument};
    }
    if (in_root) {
      const std::string root = dir_.path();
      spawn.before_exec = [root] { return EnterRoot(root); };
    }
    return spawn;
  }

 private:
  TempDir dir_;
  std::string why_not_;
};

const Place& ThePlace() {
  static const Place place;
  return place;
}

struct Expected {
  int exit_code;  // -1: ended by SIGABRT after the failure report
  std::string out;
};

// What the executable does on the table's answer.
Expected ExpectedFor(const Row& row) {
  if (row.kind == Kind::kWord) {
    if (row.answer == "count") return {253, kNoCount};
    if (row.answer == "core") return {254, kNoCore};
    if (row.answer == "cores") return {254, IgnoredLine("-1") + kNoCore};
    return {1, kUsage};
  }
  if (row.answer == locale_table::kNeither) return {253, kNoCount};
  if (row.answer == locale_table::kAll) return {-1, ""};
  const int number = std::stoi(row.answer);
  if (number < 0) return {253, kNoCount};
  return number == 0 ? Expected{0, ""} : Expected{-1, ""};
}

std::string Describe(const Row& row) { return locale_table::FormatRow(row); }

// Runs the rows a few at a time; a failure names the row.
void CheckRows(const std::vector<Row>& rows, const std::vector<std::string>& extra_env = {},
               bool outside = false) {
  for (size_t first = 0; first < rows.size(); first += kAtOnce) {
    std::vector<std::unique_ptr<ChildProcess>> runs;
    const size_t end = std::min(rows.size(), first + kAtOnce);
    for (size_t i = first; i < end; ++i) {
      runs.push_back(std::make_unique<ChildProcess>(ThePlace().For(rows[i], extra_env, outside)));
    }
    for (size_t i = first; i < end; ++i) {
      ChildProcess& run = *runs[i - first];
      const Row& row = rows[i];
      ASSERT_TRUE(run.started()) << Describe(row) << ": " << strerror(run.start_error());
      const std::optional<int> status = run.WaitExit();
      ASSERT_TRUE(status) << Describe(row) << ": still running";
      const Expected expected = ExpectedFor(row);
      if (expected.exit_code < 0) {
        EXPECT_TRUE(KilledBy(*status, SIGABRT))
            << Describe(row) << ": " << DescribeStatus(*status) << " " << run.out() << run.err();
        EXPECT_EQ(run.err().rfind(kFailureReportStart, 0), 0u)
            << Describe(row) << ": " << run.err();
      } else {
        EXPECT_TRUE(ExitedWith(*status, expected.exit_code))
            << Describe(row) << ": " << DescribeStatus(*status) << " " << run.err();
        EXPECT_EQ(run.err(), "") << Describe(row);
      }
      EXPECT_EQ(run.out(), expected.out) << Describe(row);
    }
  }
}

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = locale_table::ReadTable(HESTROVANE_LOCALE_TABLE);
  return rows;
}

class LocaleTable : public testing::TestWithParam<int> {};

// Each shard takes every kShards-th locale of the table.
TEST_P(LocaleTable, AnswersAsTheFullData) {
  ASSERT_GT(Table().size(), 10000u) << HESTROVANE_LOCALE_TABLE;
  if (!ThePlace().empty_root()) {
    std::cout << "without a root directory of its own: " << ThePlace().why_not() << "\n";
  }
  std::vector<Row> rows;
  std::string locale = "\n";
  int index = -1;
  int question = 0;
  for (const Row& row : Table()) {
    if (row.locale != locale) {
      locale = row.locale;
      ++index;
      question = 0;
    }
    const bool in_full = std::find(std::begin(kAskedInFull), std::end(kAskedInFull), locale) !=
                         std::end(kAskedInFull);
    if (index % kShards == GetParam() && (in_full || (question + index) % kEveryNth == 0)) {
      rows.push_back(row);
    }
    ++question;
  }
  ASSERT_FALSE(rows.empty());
  CheckRows(rows);
}

INSTANTIATE_TEST_SUITE_P(Shards, LocaleTable, testing::Range(0, kShards));

// The rows themselves hold where the executable has a root directory of its
// own; this case says so, or why not.
TEST(EmptyRoot, HoldsOnlyTheExecutable) {
  if (!ThePlace().empty_root()) GTEST_SKIP() << ThePlace().why_not();
  Row row{"sv_SE", Kind::kCount, "\u22120", "0"};
  Spawn spawn = ThePlace().For(row);
  const std::string root = spawn.cwd.value();
  // What the executable sees as / is the directory holding it alone.
  spawn.before_exec = [root] {
    const int error = EnterRoot(root);
    if (error != 0) return error;
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/")) {
      entries += entry.path().filename() == kProbe ? 1 : 100;
    }
    return entries == 1 ? 0 : ENOTEMPTY;
  };
  const Finished run = RunToEnd(spawn);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status) << run.out << run.err;
}

// Rival data where ICU_DATA points: Persian's bundle as Swedish's, a root
// bundle that is no bundle, and a package holding both Persian Swedish and
// Persian as xx, visible outside the root directory of its own. Swedish's rows and the root
// locale's rows (asked as xx_YY, which ICU lacks and so reads by the root's rules) keep their
// answers.
TEST(IcuData, NamingRivalDataChangesNothing) {
  std::vector<Row> rows;
  for (const Row& row : Table()) {
    if (row.locale == "sv_SE") rows.push_back(row);
    if (row.locale.empty()) {
      rows.push_back(row);
      rows.back().locale = "xx_YY";
    }
  }
  ASSERT_GT(rows.size(), 20u);
  CheckRows(rows, {"ICU_DATA=" + std::string(HESTROVANE_PLANTED_ICU_DATA)}, true);
}

}  // namespace
}  // namespace hestrovane::it
