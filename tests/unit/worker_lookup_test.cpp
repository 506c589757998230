// Where the launcher finds the worker executable: beside itself, in the working directory, along
// PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "platform/worker_process.h"

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;

// Feeds permission bits, real files and status text to the worker lookup and launch helpers, and
// checks what they report. The mode table runs on a hand-filled stat and touches no disk. The
// lookup tests build a fresh scratch tree, place worker files in some of its directories, and
// compare the path taken together with the errno that running it would give. The signal tests
// change the dispositions of the whole process, so they restore them before checking.
struct ModeCase {
  mode_t mode;
  uid_t owner;
  gid_t group;
  Identity who;
  bool expected;
};

// GoogleTest finds this by argument-dependent lookup. The octal flag stays set on a stream, hence
// the switch back to decimal before the ids.
void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << std::oct << c.mode << std::dec << " owner " << c.owner << " group " << c.group
       << " for uid " << c.who.euid;
}

class ExecutableForTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ExecutableForTest, AppliesTheBitForRootOwnerGroupOrOthers) {
  const ModeCase& c = GetParam();
  struct stat st = {};
  st.st_mode = S_IFREG | c.mode;
  st.st_uid = c.owner;
  st.st_gid = c.group;
  EXPECT_EQ(ExecutableFor(st, c.who), c.expected) << std::oct << c.mode;
}

const Identity kRoot{0, 0, {}};
// Groups 27 and 100 are supplementary, so a file of group 100 falls in this user's group class
// although the primary group is 1000.
const Identity kUser{1000, 1000, {27, 100}};

// One class is chosen and its bit alone decides: 0001 with group 100 fails for kUser because the
// group class applies and lacks the bit, while group 6 falls through to others and passes. Root
// needs an execute bit in some class, so 0744 passes and 0644 fails.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExecutableForTest,
    testing::Values(ModeCase{0755, 5, 5, kUser, true}, ModeCase{0644, 0, 0, kRoot, false},
                    ModeCase{0744, 5, 5, kRoot, true}, ModeCase{0700, 1000, 5, kUser, true},
                    ModeCase{0070, 1000, 1000, kUser, false},  // the owner's bit decides
                    ModeCase{0010, 5, 1000, kUser, true}, ModeCase{0010, 5, 100, kUser, true},
                    ModeCase{0001, 5, 100, kUser, false}, ModeCase{0001, 5, 6, kUser, true},
                    ModeCase{0110, 5, 6, kUser, false}));

// A scratch tree of lookup places, removed afterwards.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/lookup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"own", "cwd", "path1", "path2"}) fs::create_directory(root_ / dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Dir(const char* name) const { return (root_ / name).string(); }
  std::string Worker(const char* dir) const { return Dir(dir) + "/Hestrovane"; }
  // The temporary stream closes at the end of its statement. The chmod then sets the exact mode,
  // which creation alone would leave to the umask and without execute bits.
  void Make(const char* dir, mode_t mode) const {
    std::ofstream(Worker(dir)) << "#!/bin/sh\n";
    chmod(Worker(dir).c_str(), mode);
  }
  // A null path means PATH is unset, as distinct from set but empty.
  LookupPlaces Places(std::optional<std::string> path) const {
    return {Dir("own"), Dir("cwd"), std::move(path)};
  }

  // The file the lookup takes, with the error that running it would give.
  std::optional<std::pair<std::string, int>> Lookup(const LookupPlaces& places) const {
    const std::optional<Found> found = LookUpWorker(places, user_);
    if (!found) return std::nullopt;
    return std::pair(found->path, found->execute_error);
  }

  fs::path root_;
  // Fixed rather than taken from the process. The modes used here, 0644 and 0755, treat owner,
  // group and others alike on execution, so results don't depend on who runs the tests.
  const Identity user_{1000, 1000, {}};
};

TEST_F(LookupTest, OwnDirectoryComesFirstEvenWithoutAnExecuteBit) {
  Make("own", 0644);
  Make("cwd", 0755);
  EXPECT_EQ(Lookup(Places(Dir("path1"))), std::pair(Worker("own"), EACCES));
}

TEST_F(LookupTest, WorkingDirectoryEntryEndsTheSearchEvenIfNotExecutable) {
  Make("cwd", 0644);
  Make("path1", 0755);
  EXPECT_EQ(Lookup(Places(Dir("path1"))), std::pair(Worker("cwd"), EACCES));
}

TEST_F(LookupTest, DirectoriesDoNotCountButDanglingLinksDo) {
  fs::create_directory(Worker("own"));
  fs::create_symlink(root_ / "missing", Worker("cwd"));
  EXPECT_EQ(Lookup(Places(std::nullopt)), std::pair(Worker("cwd"), ENOENT));
}

// Unlike the own and working directories, a PATH entry without an execute bit is passed over and
// the search goes on to path2. The trailing slash on path1 and the empty pieces around it must not
// disturb that.
TEST_F(LookupTest, PathTakesTheFirstExecutableAndDropsEmptyPieces) {
  Make("path1", 0644);
  Make("path2", 0755);
  const std::string path = "::" + Dir("path1") + "/::" + Dir("path2") + ":";
  EXPECT_EQ(Lookup(Places(path)), std::pair(Worker("path2"), 0));
  // Empty pieces never stand for the working directory.
  EXPECT_EQ(Lookup({std::nullopt, std::nullopt, "::"}), std::nullopt);
}

TEST_F(LookupTest, NothingFoundWithoutPath) {
  Make("path1", 0755);
  EXPECT_EQ(Lookup(Places(std::nullopt)), std::nullopt);
  EXPECT_EQ(Lookup(Places("")), std::nullopt);
}

void IgnoreSignal(int) {}

// A child set back to default only the signals that the launch found caught.
TEST(LaunchConstants, NameTheCaughtSignalsAndNoOthers) {
  struct sigaction caught = {};
  caught.sa_handler = IgnoreSignal;
  struct sigaction saved_usr1 = {};
  struct sigaction saved_usr2 = {};
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &saved_usr1), 0);
  // A null new action only reads the current one, saved here because the next call overwrites it.
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &saved_usr2), 0);
  std::signal(SIGUSR2, SIG_IGN);
  const LaunchConstants launch = LaunchConstants::Current();
  sigaction(SIGUSR1, &saved_usr1, nullptr);
  sigaction(SIGUSR2, &saved_usr2, nullptr);

  const std::vector<int>& signals = launch.caught_signals;
  EXPECT_NE(std::find(signals.begin(), signals.end(), SIGUSR1), signals.end());
  EXPECT_EQ(std::find(signals.begin(), signals.end(), SIGUSR2), signals.end()) << "ignored";
  // The test leaves SIGTERM alone, so this relies on nothing else in the process catching it.
  EXPECT_EQ(std::find(signals.begin(), signals.end(), SIGTERM), signals.end()) << "default";
  EXPECT_EQ(launch.who.euid, geteuid());
  EXPECT_TRUE(launch.own_directory.has_value());
}

struct StatusCase {
  const char* status;
  // Null means no mask could be read; an empty vector means a valid mask with no bits set.
  std::optional<std::vector<int>> caught;
};

// Bit n-1 of SigCgt stands for signal n; the C library's own signals 32 and 33
// are never named.
TEST(CaughtSignalsInStatus, ReadsTheSigCgtMask) {
  // In 8000000780000001 bits 0, 31 to 34 and 63 are set, which is signals 1, 32 to 35 and 64;
  // dropping 32 and 33 leaves four. A missing final newline is accepted, but a missing line, a
  // non-hex digit or an empty value gives null.
  const StatusCase cases[] = {
      {"Name:\tx\nSigIgn:\t0000000000001000\nSigCgt:\t0000000000000000\n", std::vector<int>{}},
      {"Name:\tx\nSigCgt:\t0000000000000202\nCapInh:\t0\n", std::vector<int>{2, 10}},
      {"Name:\tx\nSigCgt:\t8000000780000001\n", std::vector<int>{1, 34, 35, 64}},
      {"Name:\tx\nSigCgt:\t0000000000004000", std::vector<int>{15}},
      {"Name:\tx\nSigIgn:\t0000000000000002\n", std::nullopt},
      {"Name:\tx\nSigCgt:\t00000000000zz000\n", std::nullopt},
      {"Name:\tx\nSigCgt:\t\n", std::nullopt},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(CaughtSignalsInStatus(c.status), c.caught) << c.status;
  }
}

}  // namespace
}  // namespace hestrovane::platform
