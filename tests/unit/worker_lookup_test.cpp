// Where the launcher finds the worker executable: beside itself, in the working directory, along
// PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/worker_process.h"

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;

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
  struct stat st {};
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

// A scratch tree of lookup places, removed afterwards.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lookup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"own", "cwd", "path1", "path2"}) fs::create_directory(root_ / dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Dir(const char* name) const { return (root_ / name).string(); }
  std::string Worker(const char* dir) const { return Dir(dir) + "/Hestrovane"; }
  void Make(const char* dir, mode_t mode) const {
    std::ofstream(Worker(dir)) << "#!/bin/sh\n";
    chmod(Worker(dir).c_str(), mode);
  }
  LookupPlaces Places(std::optional<std::string> path) const {
    return {Dir("own"), Dir("cwd"), std::move(path)};
  }

  fs::path root_;
  const Identity user_{1000, 1000, {}};
};

TEST_F(LookupTest, OwnDirectoryComesFirstAndNeedsNoExecuteBit) {
  Make("own", 0644);
  Make("cwd", 0755);
  EXPECT_EQ(FindWorkerExecutable(Places(Dir("path1")), user_), Worker("own"));
}

TEST_F(LookupTest, WorkingDirectoryEntryEndsTheSearchEvenIfNotExecutable) {
  Make("cwd", 0644);
  Make("path1", 0755);
  EXPECT_EQ(FindWorkerExecutable(Places(Dir("path1")), user_), Worker("cwd"));
}

TEST_F(LookupTest, DirectoriesDoNotCountButDanglingLinksDo) {
  fs::create_directory(Worker("own"));
  fs::create_symlink(root_ / "missing", Worker("cwd"));
  EXPECT_EQ(FindWorkerExecutable(Places(std::nullopt), user_), Worker("cwd"));
}

TEST_F(LookupTest, PathTakesTheFirstExecutableAndDropsEmptyPieces) {
  Make("path1", 0644);
  Make("path2", 0755);
  const std::string path = "::" + Dir("path1") + "/::" + Dir("path2") + ":";
  EXPECT_EQ(FindWorkerExecutable(Places(path), user_), Worker("path2"));
  // Empty pieces never stand for the working directory.
  EXPECT_EQ(FindWorkerExecutable({std::nullopt, std::nullopt, "::"}, user_), std::nullopt);
}

TEST_F(LookupTest, NothingFoundWithoutPath) {
  Make("path1", 0755);
  EXPECT_EQ(FindWorkerExecutable(Places(std::nullopt), user_), std::nullopt);
  EXPECT_EQ(FindWorkerExecutable(Places(""), user_), std::nullopt);
}

}  // namespace
}  // namespace hestrovane::platform
