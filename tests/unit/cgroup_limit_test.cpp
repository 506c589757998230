// The CPU limit of the own control group, fed with named tables of real
// mountinfo and cgroup files and the quota files they lead to.

#include "platform/cgroup_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/cgroup_locator.h"
#include "platform/processor_count.h"
#include "support/mountinfo_fixtures.h"
#include "support/patience.h"
#include "support/temp_dir.h"

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define HESTROVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
// The macro holds the query itself, so it is evaluated to 0 or 1 only in the #if inside
// LimitWithin.
#define HESTROVANE_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
// With neither way of asking, the build counts as uninstrumented and the child in LimitWithin gets
// its memory limit.
#define HESTROVANE_ADDRESS_SANITIZER 0
#endif

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;
using support::kHybridMounts;

// The cpu and the cgroup2 line name /load/test while cpuset and cpuacct stay at the root, so
// taking the path from a wrong line leads to a directory without the quota files.
constexpr const char* kHybridGroups = "4:cpuset:/\n3:cpuacct:/\n2:cpu:/load/test\n0::/load/test\n";

// One file tree and the limit it must give. The two /proc texts decide which of the quota files
// counts, if any.
struct LimitCase {
  const char* name;
  const char* mountinfo;
  const char* cgroup;
  // Paths are relative to the case's root. A file that is not listed does not exist, which is how
  // the cases with a missing quota or period are made.
  std::map<std::string, std::string> files;
  // Empty means that no limit applies, which differs from the smallest limit, 1.
  std::optional<uint32_t> expected;
};

// Lets gtest print a failing case by its name instead of by the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class CgroupCpuLimitTest : public testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    // With an empty path the files below would be written relative to the working directory, so
    // the case stops here.
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    const LimitCase& c = GetParam();
    Write("proc/self/mountinfo", c.mountinfo);
    Write("proc/self/cgroup", c.cgroup);
    for (const auto& [path, content] : c.files) Write(path, content);
  }

  // `relative` must not begin with a slash: joining an absolute path to root_ would drop root_ and
  // write into the real /proc or /sys. The stream is a temporary, closed at the end of its
  // statement, so the content is in the file before anything reads it.
  void Write(const std::string& relative, const std::string& content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  support::TempDir dir_;
  fs::path root_;
};

// The paths inside the mountinfo texts are absolute, such as /sys/fs/cgroup; the root given here
// is put before them, so the real control groups of the machine play no part.
TEST_P(CgroupCpuLimitTest, ReadsTheOwnGroupsLimit) {
  EXPECT_EQ(CgroupCpuLimit(root_.string()), GetParam().expected);
}

// Where the cpu mount of kHybridMounts and the cpu line of kHybridGroups lead together. The
// closing slash lets a case append the bare file name.
const std::string kV1Cpu = "sys/fs/cgroup/cpu/load/test/";
const std::string kV2Root = "sys/fs/cgroup/";

// Quotas are divided by their period and rounded up: 150000/100000 gives 2, 250000/100000 gives 3
// and 150001/50000 gives 4. Where two hierarchies or levels could answer, their files hold
// different limits, so the result shows which was read: the hybrid case would give 1 from the
// unified cpu.max. A quota of zero or less means no limit in v1 but 1 in v2. Only the own group
// counts: the nested v2 group with "max" has no limit although the group above it allows 1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupCpuLimitTest,
    testing::Values(
        LimitCase{"HybridV1QuotaRoundsUp",
                  kHybridMounts,
                  kHybridGroups,
                  {{kV1Cpu + "cpu.cfs_quota_us", "150000\n"},
                   {kV1Cpu + "cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/unified/load/test/cpu.max", "100000 100000\n"}},
                  2},
        LimitCase{"HybridIgnoresTheCgroup2BelowTheTmpfs",
                  kHybridMounts,
                  kHybridGroups,
                  {{"sys/fs/cgroup/unified/load/test/cpu.max", "100000 100000\n"}},
                  std::nullopt},
        LimitCase{"V1QuotaEqualToPeriodIsOne",
                  kHybridMounts,
                  kHybridGroups,
                  {{kV1Cpu + "cpu.cfs_quota_us", "100000"},  // no trailing newline
                   {kV1Cpu + "cpu.cfs_period_us", "100000"}},
                  1},
        LimitCase{
            "V1QuotaBelowPeriodIsOne",
            kHybridMounts,
            kHybridGroups,
            {{kV1Cpu + "cpu.cfs_quota_us", "50000\n"}, {kV1Cpu + "cpu.cfs_period_us", "100000\n"}},
            1},
        LimitCase{
            "V1NegativeQuotaIsNoLimit",
            kHybridMounts,
            kHybridGroups,
            {{kV1Cpu + "cpu.cfs_quota_us", "-1\n"}, {kV1Cpu + "cpu.cfs_period_us", "100000\n"}},
            std::nullopt},
        LimitCase{
            "V1ZeroQuotaIsNoLimit",
            kHybridMounts,
            kHybridGroups,
            {{kV1Cpu + "cpu.cfs_quota_us", "0\n"}, {kV1Cpu + "cpu.cfs_period_us", "100000\n"}},
            std::nullopt},
        LimitCase{"V1GarbageOrMissingPeriodIsNoLimit",
                  kHybridMounts,
                  kHybridGroups,
                  {{kV1Cpu + "cpu.cfs_quota_us", "2x00000\n"}},
                  std::nullopt},
        LimitCase{"V1CoMountedCpuCpuacctInAContainer",
                  "1 0 0:50 / / rw - overlay overlay rw\n"
                  "60 1 0:55 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs rw,mode=755\n"
                  "61 60 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup "
                  "rw,cpu,cpuacct\n",
                  "5:cpu,cpuacct:/docker/abc\n",
                  {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                  3},
        LimitCase{"V1CpusetOnlyMountIsNotTheCpuController",
                  "60 1 0:55 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                  "61 60 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
                  "3:cpuset:/\n",
                  {{"sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
                   {"sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
                  std::nullopt},
        LimitCase{"V2ContainerAtItsNamespaceRoot",
                  "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
                  "0::/\n",
                  {{kV2Root + "cpu.max", "250000 100000\n"}},
                  3},
        LimitCase{"V2NestedGroupWithoutQuota",
                  "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/user.slice/app.scope\n",
                  {{kV2Root + "user.slice/app.scope/cpu.max", "max 100000\n"},
                   {kV2Root + "cpu.max", "100000 100000\n"}},
                  std::nullopt},
        LimitCase{"V2MountRootIsStrippedAndUnescaped",
                  "30 1 0:26 /kube\\040pods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/kube pods/pod1/c1\n",
                  {{kV2Root + "c1/cpu.max", "200000 100000\n"}},
                  2},
        LimitCase{"V2GroupOutsideTheMountIsNoLimit",
                  "30 1 0:26 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/mine\n",
                  {{kV2Root + "cpu.max", "100000 100000\n"}},
                  std::nullopt},
        LimitCase{"V2MountedOverTheTmpfsWins",
                  "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                  "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                  "90 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "2:cpu:/\n0::/t\n",
                  {{kV2Root + "t/cpu.max", "150001 50000\n"},
                   {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
                   {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
                  4},
        LimitCase{"V2ZeroQuotaIsOne",
                  "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/\n",
                  {{kV2Root + "cpu.max", "0 100000\n"}},
                  1},
        LimitCase{"V2NegativeQuotaIsOne",
                  "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/\n",
                  {{kV2Root + "cpu.max", "-1 100000\n"}},
                  1},
        LimitCase{"V2UnparsableCpuMaxIsNoLimit",
                  "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                  "0::/\n",
                  {{kV2Root + "cpu.max", "lots 100000\n"}},
                  std::nullopt},
        LimitCase{"NoCgroupFileSystemAtTheUsualPlace",
                  "23 1 253:0 / / rw - ext4 /dev/vda rw\n",
                  "0::/\n",
                  {{kV2Root + "cpu.max", "100000 100000\n"}},
                  std::nullopt},
        LimitCase{"EmptyFiles", "", "", {}, std::nullopt}),
    [](const testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

// CgroupCpuLimit run in a child process, so that a read that hangs or grows
// without end fails the case instead of stalling or swamping the suite.
struct TimedLimit {
  bool in_time = false;  // the child answered within the bound
  // Also empty when no answer came, so it means "no limit" only if in_time is true.
  std::optional<uint32_t> limit;
};

// The child computes the limit and sends it through a pipe as one 8-byte number; the parent waits
// for it at most `bound`. Failure of the pipe, the fork, the child or the read leaves in_time
// false, so no breakdown passes for "no limit".
TimedLimit LimitWithin(const std::string& root, std::chrono::milliseconds bound) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
#if !HESTROVANE_ADDRESS_SANITIZER
    // A read that grows without end fails fast instead of taking the machine.
    // (AddressSanitizer reserves terabytes of shadow memory, which no such
    // limit admits.)
    const rlimit memory = {1L << 30, 1L << 30};
    // Past 1 GiB an allocation throws, the catch below ends the child, and the parent sees a
    // closed pipe without an answer.
    setrlimit(RLIMIT_AS, &memory);
#endif
    // Whatever happens, the child ends here and never returns into the
    // test framework that it is a copy of.
    try {
      const std::optional<uint32_t> limit = CgroupCpuLimit(root);
      // A limit has 32 bits, so the largest 64-bit value is free to stand for "no limit".
      const uint64_t answer = limit ? *limit : UINT64_MAX;
      // A pipe takes so small a write whole or not at all, so the parent never sees half a number.
      const bool written = write(fds[1], &answer, sizeof answer) == sizeof answer;
      // _exit, unlike exit, runs no exit handlers and flushes no stdio buffers that were copied
      // from the parent, so no output appears twice.
      _exit(written ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  // The parent's own write end has to go: while it is open, the death of the child would not end
  // the pipe, and poll would sit out the whole bound.
  close(fds[1]);
  TimedLimit result;
  pollfd ready = {fds[0], POLLIN, 0};
  uint64_t answer = 0;
  // poll returns 1 for data and also for a pipe closed without any. In the second case read
  // returns 0, which is not the size of an answer, and in_time stays false.
  if (pid > 0 && poll(&ready, 1, static_cast<int>(bound.count())) == 1 &&
      read(fds[0], &answer, sizeof answer) == sizeof answer) {
    result.in_time = true;
    if (answer != UINT64_MAX) result.limit = static_cast<uint32_t>(answer);
  }
  close(fds[0]);
  // After a failed fork pid is -1, and kill(-1, SIGKILL) would go to every process this user may
  // signal.
  if (pid > 0) {
    // A child stuck in a read would never end by itself. One that has already exited keeps its pid
    // until waitpid collects it, so the signal cannot hit a stranger.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return result;
}

// Far more than a correct read needs, which takes microseconds, even when
// a busy machine is slow to run the child at all.
constexpr std::chrono::milliseconds kPrompt = support::kPatience;

// Both checks are needed: a child that hangs also leaves the limit empty, and only in_time tells
// that apart from a real "no limit".
void ExpectNoLimitInTime(const std::string& root) {
  const TimedLimit answer = LimitWithin(root, kPrompt);
  EXPECT_TRUE(answer.in_time) << "no answer within " << kPrompt.count() << " ms";
  EXPECT_EQ(answer.limit, std::nullopt);
}

// A cgroup2 root whose cpu.max (or, for v1, cpu.cfs_quota_us) each case
// replaces with something that is not a small file.
class OddControlFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    fs::create_directories(root_ / "proc/self");
    fs::create_directories(root_ / "sys/fs/cgroup/cpu");
    // Holds a v1 cpu line and a cgroup2 line, both for the root group, so the same file serves
    // V2CpuMax and V1Quota; the mountinfo that either of them writes picks the layout.
    std::ofstream(root_ / "proc/self/cgroup") << "2:cpu:/\n0::/\n";
  }
  void TearDown() override {
    // Only MakeFifo with `held` sets writer_; in the other cases it is still -1.
    if (writer_ >= 0) close(writer_);
  }

  // Where cpu.max is read from, under a cgroup2 /sys/fs/cgroup.
  fs::path V2CpuMax() {
    // Calling this also sets the layout: it replaces the mountinfo, so the last call of V2CpuMax
    // or V1Quota in a case decides.
    std::ofstream(root_ / "proc/self/mountinfo")
        << "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    // The file itself is not created, so the name is free for mkfifo or a symlink.
    return root_ / "sys/fs/cgroup/cpu.max";
  }

  // Where the v1 quota is read from, under a tmpfs /sys/fs/cgroup.
  fs::path V1Quota() {
    std::ofstream(root_ / "proc/self/mountinfo")
        << "32 1 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
           "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
    // A good period leaves the quota file as the only thing that can take the limit away.
    std::ofstream(root_ / "sys/fs/cgroup/cpu/cpu.cfs_period_us") << "100000\n";
    return root_ / "sys/fs/cgroup/cpu/cpu.cfs_quota_us";
  }

  // A FIFO that nobody writes; with `held`, this process keeps a write end
  // open, so a reader finds a writer but never any data.
  void MakeFifo(const fs::path& path, bool held) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    if (held) {
      // On Linux, opening a FIFO for reading and writing returns at once, whereas opening it only
      // for writing would wait for a reader that does not exist yet.
      writer_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer_, 0);
    }
  }

  std::string Root() const { return root_.string(); }

  support::TempDir dir_;
  fs::path root_;
  int writer_ = -1;
};

// Without a writer it is the open that can hang: a plain blocking open for reading waits until
// someone opens the other end.
TEST_F(OddControlFile, V2FifoWithoutAWriterGivesNoLimitPromptly) {
  MakeFifo(V2CpuMax(), false);
  ExpectNoLimitInTime(Root());
}

// Here the open succeeds because a writer exists, and it is the read that would wait for data for
// ever.
TEST_F(OddControlFile, V2FifoWithASilentWriterGivesNoLimitPromptly) {
  MakeFifo(V2CpuMax(), true);
  ExpectNoLimitInTime(Root());
}

// The same trap on the v1 path, which reads its quota from another file than v2 does.
TEST_F(OddControlFile, V1FifoWithASilentWriterGivesNoLimitPromptly) {
  MakeFifo(V1Quota(), true);
  ExpectNoLimitInTime(Root());
}

TEST_F(OddControlFile, EndlessDeviceGivesNoLimitPromptly) {
  // The device never reports an end of file, so reading "to the end" would go on until memory runs
  // out.
  fs::create_symlink("/dev/zero", V2CpuMax());
  ExpectNoLimitInTime(Root());
}

// The file begins with a valid limit of 2, so an answer of 2 would mean that only its beginning
// was read. Too long a file must be refused as a whole.
TEST_F(OddControlFile, FileLongerThanAControlFileIsNotRead) {
  const fs::path path = V2CpuMax();
  std::ofstream(path) << "200000 100000\n";
  fs::resize_file(path, 64 << 20);  // sparse: costs no disk
  EXPECT_EQ(CgroupCpuLimit(Root()), std::nullopt);
}

TEST_F(OddControlFile, FileOfExactlyTheBoundIsRead) {
  const fs::path path = V2CpuMax();
  // The first line has 14 bytes and 4082 newlines follow, 4096 in all: the largest file that is
  // still accepted. The blank lines must not disturb the parsing.
  std::ofstream(path) << "300000 100000\n" << std::string(4096 - 14, '\n');
  ASSERT_EQ(fs::file_size(path), 4096u);
  EXPECT_EQ(CgroupCpuLimit(Root()), 3u);
}

// The /proc files in a cgroup2 layout whose cpu.max gives 3 CPUs, each
// padded to `size` bytes with a line that no parser takes.
class OddProcFile : public OddControlFile {
 protected:
  void SetUp() override {
    // The base has to run first, since it sets root_ and makes the directories that V2CpuMax
    // writes into.
    OddControlFile::SetUp();
    std::ofstream(V2CpuMax()) << "300000 100000\n";
  }
  // The result has exactly `size` bytes: "0::/\n" has 5, so for 100 it gets 94 times x and a
  // newline. `size` must be greater than the text's length, because the subtraction is unsigned
  // and would wrap. The text must end in a newline to keep the padding on a line of its own.
  static std::string PaddedTo(const std::string& text, size_t size) {
    return text + std::string(size - text.size() - 1, 'x') + "\n";
  }
  void PadMountInfo(size_t size) {
    std::ofstream(root_ / "proc/self/mountinfo")
        << PaddedTo("30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", size);
  }
  void PadCgroup(size_t size) {
    std::ofstream(root_ / "proc/self/cgroup") << PaddedTo("0::/\n", size);
  }
};

TEST_F(OddProcFile, MountInfoThatIsAnEndlessDeviceGivesNoLimitPromptly) {
  // SetUp has left a regular file here, and create_symlink fails on a name that exists.
  fs::remove(root_ / "proc/self/mountinfo");
  fs::create_symlink("/dev/zero", root_ / "proc/self/mountinfo");
  ExpectNoLimitInTime(Root());
}

// The mountinfo and cpu.max stay good for 3 CPUs, so only the refusal of the cgroup file can bring
// "no limit".
TEST_F(OddProcFile, CgroupFileThatIsAnEndlessDeviceGivesNoLimitPromptly) {
  fs::remove(root_ / "proc/self/cgroup");
  fs::create_symlink("/dev/zero", root_ / "proc/self/cgroup");
  ExpectNoLimitInTime(Root());
}

// The bound is inclusive: a file of just that size still gives the 3 CPUs of cpu.max.
TEST_F(OddProcFile, MountInfoOfExactlyItsBoundIsRead) {
  PadMountInfo(kMountInfoBound);
  EXPECT_EQ(CgroupCpuLimit(Root()), 3u);
}

// The good line still stands at the front, so cutting the file at the bound would give 3. One byte
// too many makes the whole file count as unreadable.
TEST_F(OddProcFile, MountInfoLongerThanItsBoundIsUnreadable) {
  PadMountInfo(kMountInfoBound + 1);
  EXPECT_EQ(CgroupCpuLimit(Root()), std::nullopt);
}

TEST_F(OddProcFile, CgroupFileOfExactlyItsBoundIsRead) {
  PadCgroup(kProcCgroupBound);
  EXPECT_EQ(CgroupCpuLimit(Root()), 3u);
}

// As for mountinfo, the valid "0::/" at the front must not be used once the file is a byte too
// long.
TEST_F(OddProcFile, CgroupFileLongerThanItsBoundIsUnreadable) {
  PadCgroup(kProcCgroupBound + 1);
  EXPECT_EQ(CgroupCpuLimit(Root()), std::nullopt);
}

TEST(CgroupCpuLimit, MissingProcFilesMeanNoLimit) {
  EXPECT_EQ(CgroupCpuLimit("/nonexistent-root"), std::nullopt);
}

TEST(CpuLimitFromQuota, RoundsAFractionUpAndKeepsAWholeQuotient) {
  EXPECT_EQ(CpuLimitFromQuota(1, 100000), 1u);
  EXPECT_EQ(CpuLimitFromQuota(100000, 100000), 1u);
  EXPECT_EQ(CpuLimitFromQuota(100001, 100000), 2u);
  EXPECT_EQ(CpuLimitFromQuota(200000, 100000), 2u);
  // Quotients above 32 bits are clamped to the largest uint32_t. This row proves it, since plain
  // narrowing would give another number; the low 32 bits of INT64_MAX in the next row happen to be
  // that same maximum.
  EXPECT_EQ(CpuLimitFromQuota(1000000000000000000, 1), 4294967295u);
  EXPECT_EQ(CpuLimitFromQuota(INT64_MAX, 1), 4294967295u);
  // Whole quotients stay whole however large; a fraction below 10^-9 does not round up.
  EXPECT_EQ(CpuLimitFromQuota(1677721600000, 100000), 16777216u);
  // 3000000000 does not fit a signed 32-bit int but does fit uint32_t, so it is neither clamped
  // nor negative.
  EXPECT_EQ(CpuLimitFromQuota(300000000000000, 100000), 3000000000u);
  // The quotient is 2.000000001, a fraction of just 10^-9, and still rounds up; the next row,
  // 2.0000000001, lies below that and stays 2.
  EXPECT_EQ(CpuLimitFromQuota(2000000001, 1000000000), 3u);
  EXPECT_EQ(CpuLimitFromQuota(20000000001, 10000000000), 2u);
  // A period that is not positive cannot divide anything: no limit.
  EXPECT_EQ(CpuLimitFromQuota(5, 0), 4294967295u);
  // Dividing by -1 would give -5; the largest value comes back instead, which limits nothing in
  // practice.
  EXPECT_EQ(CpuLimitFromQuota(5, -1), 4294967295u);
}

struct LimitAroundMask {
  const char* name;
  int offset;  // the limit less the number of CPUs in the affinity mask
  friend void PrintTo(const LimitAroundMask& row, std::ostream* os) { *os << row.name; }
};

// A cgroup2 layout whose own group's cpu.max allows a number of CPUs.
class ProcessorCountUnderLimit : public testing::TestWithParam<LimitAroundMask> {
 protected:
  // Gives 0 if the mask cannot be read, which the test's ASSERT_GT turns into a failure.
  static int AffinityCount() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  }
  void WriteLimit(int limit) const {
    const fs::path root = dir_.path();
    fs::create_directories(root / "proc/self");
    fs::create_directories(root / "sys/fs/cgroup");
    std::ofstream(root / "proc/self/mountinfo")
        << "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    std::ofstream(root / "proc/self/cgroup") << "0::/\n";
    // The quota is a whole multiple of the period, so the limit comes out as exactly `limit` with
    // no rounding. The product fits an int: cpu_set_t holds at most 1024 CPUs, and the rows add at
    // most 5.
    std::ofstream(root / "sys/fs/cgroup/cpu.max") << limit * 100000 << " 100000\n";
  }
  support::TempDir dir_;
};

// The limit lowers the affinity mask's count, and never raises it: the rows
// lie below, at and above the number of CPUs that this process may use.
TEST_P(ProcessorCountUnderLimit, IsTheSmallerOfMaskAndLimit) {
  const int mask = AffinityCount();
  ASSERT_GT(mask, 0);
  // With a single CPU the row "OneBelowTheMask" would ask for 0, so it is raised to 1. On 4 CPUs
  // the rows give limits of 3, 4, 5 and 9, and the expected counts are 3, 4, 4 and 4.
  const int limit = std::max(1, mask + GetParam().offset);
  WriteLimit(limit);
  EXPECT_EQ(ComputeProcessorCount(dir_.path()), std::min(mask, limit))
      << "limit " << limit << " over " << mask << " CPUs";
}

INSTANTIATE_TEST_SUITE_P(AroundTheMask, ProcessorCountUnderLimit,
                         testing::Values(LimitAroundMask{"OneBelowTheMask", -1},
                                         LimitAroundMask{"EqualToTheMask", 0},
                                         LimitAroundMask{"OneAboveTheMask", 1},
                                         LimitAroundMask{"FiveAboveTheMask", 5}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ProcessorCount, IsTheAffinityMaskWithoutALimit) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(ComputeProcessorCount("/nonexistent-root"), CPU_COUNT(&set));
  // ProcessorCount takes no root, and the limit of the group that the test runs in is not known
  // here, so only the range can be checked: at least 1 and no more than the mask.
  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_LE(ProcessorCount(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace hestrovane::platform
