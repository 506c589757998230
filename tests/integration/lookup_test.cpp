// Which file a launcher runs as its worker: "Hestrovane" in the launcher's
// own directory, else in the working directory, else the first executable
// one along PATH; and the start-failure report when that goes wrong.
//
// Every case runs a copy of the tool stored under another name ("burner"),
// so that its own directory holds a "Hestrovane" only where the case puts
// one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

enum class Entry {
  kNone,
  kExecutable,
  kNotExecutable,
  kDirectory,
  kDanglingLink,  // a symbolic link to nothing
  kGarbage,       // executable bits on a file that no kernel can run
};

struct Lookup {
  const char* name;
  Entry own;         // next to the launcher
  Entry cwd;         // in the working directory
  const char* path;  // PATH: nullptr unset; "{empty}", "{noexec}" and "{bin}" are directories
  // The file the worker runs ("{own}", "{cwd}", "{bin}"), or empty for a
  // start failure naming `failed_file` with `error`.
  const char* runs;
  const char* failed_file;
  int error;
  friend void PrintTo(const Lookup& row, std::ostream* os) { *os << row.name; }
};

class ExecutableLookup : public testing::TestWithParam<Lookup> {
 protected:
  void Place(const std::string& file, Entry entry) {
    switch (entry) {
      case Entry::kNone:
        break;
      case Entry::kExecutable:
        CopyFile(ToolPath(), file, 0755);
        break;
      case Entry::kNotExecutable:
        CopyFile(ToolPath(), file, 0644);
        break;
      case Entry::kDirectory:
        ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
        break;
      case Entry::kDanglingLink:
        ASSERT_EQ(symlink((root_ / "missing").c_str(), file.c_str()), 0);
        break;
      case Entry::kGarbage: {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\x01\x02garbage\n", 10), 10);
        close(fd);
        break;
      }
    }
  }

  // The directories that "{own}", "{cwd}", "{empty}", "{noexec}" and "{bin}"
  // stand for in a row.
  std::vector<std::pair<std::string, std::string>> Dirs() const {
    return {{"{own}", root_ / "own"},
            {"{cwd}", root_ / "cwd"},
            {"{empty}", root_ / "empty"},
            {"{noexec}", root_ / "noexec"},
            {"{bin}", root_ / "bin"}};
  }

  TempDir root_;
};

TEST_P(ExecutableLookup, FindsTheWorkerFileOrReportsTheStartFailure) {
  const Lookup& row = GetParam();
  for (const char* dir : {"own", "cwd", "empty", "noexec", "bin"}) {
    ASSERT_EQ(mkdir((root_ / dir).c_str(), 0755), 0);
  }
  CopyFile(ToolPath(), root_ / "own/burner", 0755);
  Place(root_ / "own/Hestrovane", row.own);
  Place(root_ / "cwd/Hestrovane", row.cwd);
  Place(root_ / "noexec/Hestrovane", Entry::kNotExecutable);
  Place(root_ / "bin/Hestrovane", Entry::kExecutable);

  Spawn spawn;
  spawn.file = root_ / "own/burner";
  spawn.argv0 = "burner";
  spawn.args = {"cores", "0"};
  spawn.cwd = root_ / "cwd";
  spawn.env = std::vector<std::string>{};
  if (row.path != nullptr) spawn.env->push_back("PATH=" + Fill(row.path, Dirs()));

  ChildProcess launcher(spawn);
  if (row.runs[0] != '\0') {
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    EXPECT_EQ(ExecutableOf(workers[0].pid), Fill(row.runs, Dirs()) + "/Hestrovane");
    // The bare name, not the path it was found at.
    EXPECT_EQ(Cmdline(workers[0].pid), (std::vector<std::string>{"Hestrovane", "core", "0"}));
    EXPECT_FALSE(launcher.HasEnded());
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  const std::string message =
      StartFailureMessage(Fill(row.failed_file, Dirs()), root_ / "cwd", std::strerror(row.error));
  EXPECT_EQ(launcher.err().rfind(kFailureReportStart, 0), 0u) << launcher.err();
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
  EXPECT_EQ(launcher.err().back(), '\n');
  EXPECT_TRUE(LiveGroupMembers(launcher.pid()).empty()) << "a worker was started";
}

INSTANTIATE_TEST_SUITE_P(
    Places, ExecutableLookup,
    testing::Values(Lookup{"OwnDirectoryFirst", Entry::kExecutable, Entry::kExecutable, "{bin}",
                           "{own}", "", 0},
                    Lookup{"OwnDirectoryTakesAnyFileWithoutLookingAtPermission",
                           Entry::kNotExecutable, Entry::kExecutable, "{bin}", "",
                           "{own}/Hestrovane", EACCES},
                    Lookup{"WorkingDirectoryBeforePath", Entry::kNone, Entry::kExecutable, "{bin}",
                           "{cwd}", "", 0},
                    Lookup{"NotExecutableInWorkingDirectoryEndsTheSearch", Entry::kNone,
                           Entry::kNotExecutable, "{bin}", "", "{cwd}/Hestrovane", EACCES},
                    Lookup{"DanglingLinkInWorkingDirectoryEndsTheSearch", Entry::kNone,
                           Entry::kDanglingLink, "{bin}", "", "{cwd}/Hestrovane", ENOENT},
                    // A failed exec is the start's own failure, not a worker that ends at once.
                    Lookup{"ExecFailureIsAStartFailure", Entry::kGarbage, Entry::kExecutable,
                           "{bin}", "", "{own}/Hestrovane", ENOEXEC},
                    Lookup{"DirectoryOfThatNameIsPassedOver", Entry::kDirectory, Entry::kDirectory,
                           "{bin}", "{bin}", "", 0},
                    Lookup{"PathInOrderPassingOverMissingAndNotExecutable", Entry::kNone,
                           Entry::kNone, "{empty}:{noexec}:{bin}:{own}", "{bin}", "", 0},
                    Lookup{"NowhereWithPathSet", Entry::kNone, Entry::kNone, "{empty}:{noexec}", "",
                           "Hestrovane", ENOENT},
                    Lookup{"NowhereWithPathUnset", Entry::kNone, Entry::kNone, nullptr, "",
                           "Hestrovane", ENOENT},
                    Lookup{"NowhereWithPathOfEmptyPiecesOnly", Entry::kNone, Entry::kNone, "::", "",
                           "Hestrovane", ENOENT}),
    CaseName<Lookup>);

// ------------------------------------------------ empty pieces of PATH

// A root directory that the case controls, entered in a private mount
// namespace: the system's /usr, /proc, /sys and /dev bound into it, and an
// executable "/Hestrovane" at its top, where an empty piece of PATH joined
// with the name would lead.
class PrivateRoot {
 public:
  PrivateRoot() {
    for (const char* dir : {"usr", "proc", "sys", "dev", "own", "cwd", "pathbin"}) {
      mkdir((root_ / dir).c_str(), 0755);
    }
    // The top-level links of a merged /usr (lib -> usr/lib, ...) as they are.
    for (const char* link : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      char target[256];
      const ssize_t length = readlink(("/" + std::string(link)).c_str(), target, sizeof target - 1);
      if (length > 0) {
        const std::string to(target, static_cast<size_t>(length));
        EXPECT_EQ(symlink(to.c_str(), (root_ / link).c_str()), 0) << link;
      }
    }
    CopyFile(ToolPath(), root_ / "own/burner", 0755);
    CopyFile(ToolPath(), root_ / "Hestrovane", 0755);
    CopyFile(ToolPath(), root_ / "pathbin/Hestrovane", 0755);
  }

  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& name) const { return root_ / name; }

  // Enters the root (in a child, before exec); 0 or the errno value. The
  // bindings stay in the new namespace: / is made private first.
  int Enter() const {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    for (const char* dir : {"/usr", "/proc", "/sys", "/dev"}) {
      const std::string inside = root_.path() + dir;
      if (mount(dir, inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    }
    if (chroot(root_.path().c_str()) != 0 || chdir("/cwd") != 0) return errno;
    return 0;
  }

  // Why the root cannot be entered here, or nullopt when it can.
  std::optional<std::string> WhyNot() const {
    const pid_t probe = fork();
    if (probe == 0) _exit(Enter());
    int status = 0;
    if (probe < 0 || waitpid(probe, &status, 0) != probe) return "cannot fork a probe";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("no private mount namespace with bind mounts here: ") +
           std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  }

 private:
  TempDir root_;
};

struct EmptyPieces {
  const char* name;
  const char* path;  // PATH inside the private root
  const char* runs;  // the file the worker runs there, or empty for ENOENT
  friend void PrintTo(const EmptyPieces& row, std::ostream* os) { *os << row.name; }
};

class EmptyPathPieces : public testing::TestWithParam<EmptyPieces> {};

TEST_P(EmptyPathPieces, NeverStandForAnyDirectory) {
  const EmptyPieces& row = GetParam();
  PrivateRoot root;
  if (const auto why_not = root.WhyNot()) GTEST_SKIP() << *why_not;
  Spawn spawn;
  spawn.file = "/own/burner";  // as seen inside the root
  spawn.argv0 = "burner";
  spawn.args = {"cores", "0"};
  spawn.env = std::vector<std::string>{"PATH=" + std::string(row.path)};
  spawn.before_exec = [&root] { return root.Enter(); };
  ChildProcess launcher(spawn);
  ASSERT_TRUE(launcher.started()) << std::strerror(launcher.start_error());

  if (row.runs[0] != '\0') {
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    struct stat expected = {};
    struct stat running = {};
    ASSERT_EQ(stat((root / row.runs).c_str(), &expected), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(workers[0].pid) + "/exe").c_str(), &running), 0);
    EXPECT_TRUE(expected.st_dev == running.st_dev && expected.st_ino == running.st_ino)
        << "the worker does not run " << row.runs;
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on: an empty piece found /Hestrovane";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string message = StartFailureMessage("Hestrovane", "/cwd", std::strerror(ENOENT));
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
  EXPECT_TRUE(LiveGroupMembers(launcher.pid()).empty()) << "a worker was started";
}

INSTANTIATE_TEST_SUITE_P(
    InAPrivateRoot, EmptyPathPieces,
    testing::Values(
        // The control: the root's own "/Hestrovane" is found through "/".
        EmptyPieces{"RootDirectoryFindsTheTopLevelFile", "/", "Hestrovane"},
        EmptyPieces{"OnlyEmptyPieces", "::", ""}, EmptyPieces{"OneEmptyPiece", ":", ""},
        EmptyPieces{"EmptyValue", "", ""},
        EmptyPieces{"EmptyPiecesBeforeAndAfterADirectory", "::/pathbin:", "pathbin/Hestrovane"}),
    CaseName<EmptyPieces>);

// ------------------------------------------------ a failed execute

// A failed execute is the start's own failure, and the child it happened in
// is collected before the launcher fails: none is left behind as a zombie
// (this process adopts the launcher's orphans, so one would show here).
TEST(FailedExecute, IsReportedByTheStartAndLeavesNoZombie) {
  TempDir dir;
  CopyFile(ToolPath(), dir / "burner", 0755);
  const int fd = open((dir / "Hestrovane").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x01\x02garbage\n", 10), 10);
  close(fd);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  Spawn spawn;
  spawn.file = dir / "burner";
  spawn.argv0 = "burner";
  spawn.args = {"cores", "0"};
  spawn.cwd = dir.path();
  ChildProcess launcher(spawn);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string message =
      StartFailureMessage(dir / "Hestrovane", dir.path(), std::strerror(ENOEXEC));
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();

  // Orphans of the launcher are this process's children now.
  siginfo_t orphan{};
  const int found = waitid(P_PGID, static_cast<id_t>(launcher.pid()), &orphan, WEXITED | WNOHANG);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(found != 0 || orphan.si_pid == 0)
      << "the child whose execute failed was left uncollected (pid " << orphan.si_pid << ")";
}

}  // namespace
}  // namespace hestrovane::it
