// Which file a launcher runs as its worker: "Hestrovane" in the launcher's
// own directory, else in the working directory, else the first executable
// one along PATH; and the start-failure report when that goes wrong.
//
// Every case runs a copy of the tool stored under another name ("burner"),
// so that its own directory holds a "Hestrovane" only where the case puts
// one.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "child_process.h"
#include "kernel_fixtures.h"
#include "proc_view.h"

namespace hestrovane::it {
namespace {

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
  Entry own;            // next to the launcher
  Entry cwd;            // in the working directory
  const char* path;     // PATH: nullptr unset; "{empty}", "{noexec}" and "{bin}" are directories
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

  std::string Substitute(std::string text) const {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{own}", root_ / "own"},
                                     {"{cwd}", root_ / "cwd"},
                                     {"{empty}", root_ / "empty"},
                                     {"{noexec}", root_ / "noexec"},
                                     {"{bin}", root_ / "bin"}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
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
  if (row.path != nullptr) spawn.env->push_back("PATH=" + Substitute(row.path));

  ChildProcess launcher(spawn);
  if (row.runs[0] != '\0') {
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    EXPECT_EQ(ExecutableOf(workers[0].pid), Substitute(row.runs) + "/Hestrovane");
    // The bare name, not the path it was found at.
    EXPECT_EQ(Cmdline(workers[0].pid), (std::vector<std::string>{"Hestrovane", "core", "0"}));
    EXPECT_FALSE(launcher.HasEnded());
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  const std::string message = "An error occurred trying to start process '" +
                              Substitute(row.failed_file) + "' with working directory '" +
                              (root_ / "cwd") + "'. " + std::strerror(row.error);
  EXPECT_EQ(launcher.err().rfind("Unhandled Exception: ", 0), 0u) << launcher.err();
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
  EXPECT_EQ(launcher.err().back(), '\n');
  EXPECT_TRUE(LiveGroupMembers(launcher.pid()).empty()) << "a worker was started";
}

INSTANTIATE_TEST_SUITE_P(
    Places, ExecutableLookup,
    testing::Values(
        Lookup{"OwnDirectoryFirst", Entry::kExecutable, Entry::kExecutable, "{bin}", "{own}", "", 0},
        Lookup{"OwnDirectoryTakesAnyFileWithoutLookingAtPermission", Entry::kNotExecutable,
               Entry::kExecutable, "{bin}", "", "{own}/Hestrovane", EACCES},
        Lookup{"WorkingDirectoryBeforePath", Entry::kNone, Entry::kExecutable, "{bin}", "{cwd}", "",
               0},
        Lookup{"NotExecutableInWorkingDirectoryEndsTheSearch", Entry::kNone,
               Entry::kNotExecutable, "{bin}", "", "{cwd}/Hestrovane", EACCES},
        Lookup{"DanglingLinkInWorkingDirectoryEndsTheSearch", Entry::kNone, Entry::kDanglingLink,
               "{bin}", "", "{cwd}/Hestrovane", ENOENT},
        // A failed exec is the start's own failure, not a worker that ends at once.
        Lookup{"ExecFailureIsAStartFailure", Entry::kGarbage, Entry::kExecutable, "{bin}", "",
               "{own}/Hestrovane", ENOEXEC},
        Lookup{"DirectoryOfThatNameIsPassedOver", Entry::kDirectory, Entry::kDirectory, "{bin}",
               "{bin}", "", 0},
        Lookup{"PathInOrderPassingOverMissingAndNotExecutable", Entry::kNone, Entry::kNone,
               "{empty}:{noexec}:{bin}:{own}", "{bin}", "", 0},
        Lookup{"NowhereWithPathSet", Entry::kNone, Entry::kNone, "{empty}:{noexec}", "",
               "Hestrovane", ENOENT},
        Lookup{"NowhereWithPathUnset", Entry::kNone, Entry::kNone, nullptr, "", "Hestrovane",
               ENOENT},
        Lookup{"NowhereWithPathOfEmptyPiecesOnly", Entry::kNone, Entry::kNone, "::", "",
               "Hestrovane", ENOENT}),
    CaseName<Lookup>);

}  // namespace
}  // namespace hestrovane::it
