// Where the launcher finds the worker executable (beside itself, in the
// working directory, along PATH) and whether the file found may be run.

#include "platform/worker_lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "support/access_list.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

using support::TempDir;

struct ModeCase {
  mode_t mode;
  uid_t owner;
  gid_t group;
  Identity who;
  bool expected;
};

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
const Identity kUser{1000, 1000, {27, 100}};

INSTANTIATE_TEST_SUITE_P(
    Modes, ExecutableForTest,
    testing::Values(ModeCase{0755, 5, 5, kUser, true}, ModeCase{0644, 0, 0, kRoot, false},
                    ModeCase{0744, 5, 5, kRoot, true}, ModeCase{0700, 1000, 5, kUser, true},
                    ModeCase{0070, 1000, 1000, kUser, false},  // the owner's bit decides
                    ModeCase{0010, 5, 1000, kUser, true}, ModeCase{0010, 5, 100, kUser, true},
                    ModeCase{0001, 5, 100, kUser, false}, ModeCase{0001, 5, 6, kUser, true},
                    ModeCase{0110, 5, 6, kUser, false}));

// A scratch tree of lookup places.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"own", "cwd", "path1", "path2"}) {
      ASSERT_EQ(mkdir(Dir(dir).c_str(), 0755), 0) << dir;
    }
  }

  std::string Dir(const char* name) const { return root_ / name; }
  std::string Worker(const char* dir) const { return Dir(dir) + "/Hestrovane"; }
  void Make(const char* dir, mode_t mode) const {
    std::ofstream(Worker(dir)) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(Worker(dir).c_str(), mode), 0);
  }
  LookupPlaces Places(std::optional<std::string> path) const {
    return {Dir("own"), Dir("cwd"), std::move(path)};
  }

  // The file the lookup takes, with the error that running it would give.
  std::optional<std::pair<std::string, int>> Lookup(const LookupPlaces& places) const {
    const std::optional<Found> found = LookUpWorker(places, user_);
    if (!found) return std::nullopt;
    EXPECT_EQ(found->name, found->path) << "a short path is used as it is";
    return std::pair(found->path, found->execute_error);
  }

  TempDir root_;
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
  ASSERT_EQ(mkdir(Worker("own").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root_ / "missing").c_str(), Worker("cwd").c_str()), 0);
  EXPECT_EQ(Lookup(Places(std::nullopt)), std::pair(Worker("cwd"), ENOENT));
}

TEST_F(LookupTest, PathTakesTheFirstExecutableAndDropsEmptyPieces) {
  Make("path1", 0644);
  Make("path2", 0755);
  const std::string path = "::" + Dir("path1") + "/::" + Dir("path2") + ":";
  EXPECT_EQ(Lookup(Places(path)), std::pair(Worker("path2"), 0));
  // Empty pieces never stand for the working directory.
  EXPECT_EQ(Lookup({std::nullopt, std::nullopt, "::"}), std::nullopt);
}

// A directory of that name has execute bits that the mode rule passes; PATH
// goes on past it all the same.
TEST_F(LookupTest, PathPassesOverADirectoryOfThatName) {
  ASSERT_EQ(mkdir(Worker("path1").c_str(), 0755), 0);
  Make("path2", 0755);
  EXPECT_EQ(Lookup(Places(Dir("path1") + ":" + Dir("path2"))), std::pair(Worker("path2"), 0));
}

TEST_F(LookupTest, NothingFoundWithoutPath) {
  Make("path1", 0755);
  EXPECT_EQ(Lookup(Places(std::nullopt)), std::nullopt);
  EXPECT_EQ(Lookup(Places("")), std::nullopt);
}

// ------------------------------------------------ execute permission from an access list

enum class Place { kOwn, kCwd, kPath };

struct AccessListCase {
  const char* name;
  Place place;   // where the file with the access list lies
  bool granted;  // whether its list grants the user read and execute
  // What the lookup takes: "{place}" for that file, "path2" for the plain
  // executable further along PATH; with the error number of its check.
  const char* takes;
  int error;
  friend void PrintTo(const AccessListCase& row, std::ostream* os) { *os << row.name; }
};

// A file of mode 0750 that root owns, run as nobody: only an access-list
// entry lets nobody run it, which the kernel honours and the mode bits do not
// show. The first two places take the file and ask the kernel; PATH judges
// by the mode bits and passes over it.
class AccessList : public LookupTest, public testing::WithParamInterface<AccessListCase> {
 protected:
  // The lookup as nobody sees it, run in a child that becomes nobody: the
  // file taken and its error, or "none".
  std::string LookupAsNobody(const LookupPlaces& places) const {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // the bound of the child's whole life
      std::string answer = "cannot become nobody";
      if (support::BecomeUser(support::kNobodyUser, support::kNobodyGroup) == 0) {
        const std::optional<Found> found = LookUpWorker(places, Identity::Current());
        answer = found ? found->path + " " + std::strerror(found->execute_error) : "none";
      }
      ssize_t ignored = write(out[1], answer.data(), answer.size());
      (void)ignored;
      _exit(0);
    }
    close(out[1]);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    pollfd ready{out[0], POLLIN, 0};
    while (poll(&ready, 1, 10000) > 0 && (got = read(out[0], buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return answer;
  }
};

TEST_P(AccessList, IsHonouredWhereTheKernelIsAskedAndNotByThePathRule) {
  const AccessListCase& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // nobody must pass through the scratch tree to reach the files.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const char* dir = row.place == Place::kOwn ? "own" : row.place == Place::kCwd ? "cwd" : "path1";
  Make(dir, 0750);
  if (row.granted) {
    if (const int error = support::GrantReadAndExecute(Worker(dir), support::kNobodyUser)) {
      if (error == EOPNOTSUPP) GTEST_SKIP() << "no access lists on " << root_.path();
      FAIL() << "setxattr: " << std::strerror(error);
    }
  }
  Make("path2", 0755);
  LookupPlaces places = Places(Dir("path1") + ":" + Dir("path2"));
  if (row.place != Place::kOwn) places.own_directory.reset();
  if (row.place == Place::kPath) places.working_directory.reset();

  const std::string takes = std::string(row.takes) == "path2" ? Worker("path2") : Worker(dir);
  EXPECT_EQ(LookupAsNobody(places), takes + " " + std::strerror(row.error));
}

INSTANTIATE_TEST_SUITE_P(
    AsNobody, AccessList,
    testing::Values(
        AccessListCase{"OwnDirectory", Place::kOwn, true, "{place}", 0},
        AccessListCase{"OwnDirectoryWithoutTheEntry", Place::kOwn, false, "{place}", EACCES},
        AccessListCase{"WorkingDirectory", Place::kCwd, true, "{place}", 0},
        AccessListCase{"WorkingDirectoryWithoutTheEntry", Place::kCwd, false, "{place}", EACCES},
        AccessListCase{"PathJudgesByTheModeBits", Place::kPath, true, "path2", 0}),
    support::CaseName<AccessListCase>);

}  // namespace
}  // namespace hestrovane::platform
