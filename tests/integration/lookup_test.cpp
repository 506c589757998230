// Which file a launcher runs as its worker: "Hestrovane" in the launcher's
// own directory, else in the working directory, else the first executable
// one along PATH; and the start-failure report when that goes wrong.
//
// The cases run a copy of the tool stored under another name ("burner"), so
// that its own directory holds a "Hestrovane" only where the case puts one;
// the one case about a launcher that finds itself runs a "Hestrovane".

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/access_list.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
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
  Entry own;  // next to the launcher
  Entry cwd;  // in the working directory
  // PATH: nullptr unset; "{empty}", "{noexec}", "{subdir}", "{garbage}" and
  // "{bin}" are directories
  const char* path;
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

  // The directories that "{own}", "{cwd}", "{empty}", "{noexec}", "{subdir}",
  // "{garbage}" and "{bin}" stand for in a row.
  std::vector<std::pair<std::string, std::string>> Dirs() const {
    return {{"{own}", root_ / "own"},       {"{cwd}", root_ / "cwd"},
            {"{empty}", root_ / "empty"},   {"{noexec}", root_ / "noexec"},
            {"{subdir}", root_ / "subdir"}, {"{garbage}", root_ / "garbage"},
            {"{bin}", root_ / "bin"}};
  }

  TempDir root_;
};

TEST_P(ExecutableLookup, FindsTheWorkerFileOrReportsTheStartFailure) {
  const Lookup& row = GetParam();
  for (const char* dir : {"own", "cwd", "empty", "noexec", "subdir", "garbage", "bin"}) {
    ASSERT_EQ(mkdir((root_ / dir).c_str(), 0755), 0);
  }
  CopyFile(ToolPath(), root_ / "own/burner", 0755);
  Place(root_ / "own/Hestrovane", row.own);
  Place(root_ / "cwd/Hestrovane", row.cwd);
  Place(root_ / "noexec/Hestrovane", Entry::kNotExecutable);
  Place(root_ / "subdir/Hestrovane", Entry::kDirectory);
  Place(root_ / "garbage/Hestrovane", Entry::kGarbage);
  Place(root_ / "bin/Hestrovane", Entry::kExecutable);

  Spawn spawn;
  spawn.file = root_ / "own/burner";
  spawn.argv0 = "burner";
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
  spawn.cwd = root_ / "cwd";
  spawn.env = std::vector<std::string>{};
  if (row.path != nullptr) spawn.env->push_back("PATH=" + Fill(row.path, Dirs()));

  ChildProcess launcher(spawn);
  if (row.runs[0] != '\0') {
    SKIP_UNLESS_USABLE_INDICES(1);
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    EXPECT_EQ(ExecutableOf(workers[0].pid), Fill(row.runs, Dirs()) + "/Hestrovane");
    // The bare name, not the path it was found at.
    EXPECT_EQ(Cmdline(workers[0].pid), WorkerArgv(AnyValidIndex()));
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
                    // Its execute bits pass the mode rule; it is still no file.
                    Lookup{"PathPassesOverADirectoryOfThatName", Entry::kNone, Entry::kNone,
                           "{subdir}:{bin}", "{bin}", "", 0},
                    // The report names the file as it was joined: one slash only.
                    Lookup{"PathDirectoryEndingInASlashGetsNoSecondOne", Entry::kNone, Entry::kNone,
                           "{garbage}/:{bin}", "", "{garbage}/Hestrovane", ENOEXEC},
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
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
  spawn.env = std::vector<std::string>{"PATH=" + std::string(row.path)};
  spawn.before_exec = [&root] { return root.Enter(); };
  ChildProcess launcher(spawn);
  ASSERT_TRUE(launcher.started()) << std::strerror(launcher.start_error());

  if (row.runs[0] != '\0') {
    SKIP_UNLESS_USABLE_INDICES(1);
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
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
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

// ------------------------------------------------ execute permission from an access list

struct AccessListRow {
  const char* name;
  bool launcher_is_the_file;  // the launcher runs from the file it finds in its own directory
  bool granted;               // the file's access list lets nobody run it
  friend void PrintTo(const AccessListRow& row, std::ostream* os) { *os << row.name; }
};

class AccessListLookup : public testing::TestWithParam<AccessListRow> {};

// A "Hestrovane" of mode 0750 that root owns, which the launcher, run as
// nobody, may run only through an entry of its access list: the kernel's
// answer decides, as it does for the launcher's own execute.
TEST_P(AccessListLookup, FileThatTheListLetsRunIsRun) {
  const AccessListRow& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // for nobody to pass
  for (const char* dir : {"own", "cwd"}) ASSERT_EQ(mkdir((root / dir).c_str(), 0755), 0);
  const std::string file = root / (row.launcher_is_the_file ? "own/Hestrovane" : "cwd/Hestrovane");
  CopyFile(ToolPath(), file, 0750);
  if (row.granted) {
    if (const int error = GrantReadAndExecute(file, kNobodyUser)) {
      if (error == EOPNOTSUPP) GTEST_SKIP() << "no access lists on " << root.path();
      FAIL() << "setxattr: " << std::strerror(error);
    }
  }

  Spawn spawn;
  if (row.launcher_is_the_file) {
    spawn.file = file;
  } else {
    CopyFile(ToolPath(), root / "own/burner", 0755);
    spawn.file = root / "own/burner";
    spawn.argv0 = "burner";
  }
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
  spawn.cwd = root / "cwd";
  spawn.env = std::vector<std::string>{};
  spawn.before_exec = [] { return BecomeUser(kNobodyUser, kNobodyGroup); };
  ChildProcess launcher(spawn);
  ASSERT_TRUE(launcher.started()) << std::strerror(launcher.start_error());

  if (row.granted) {
    SKIP_UNLESS_USABLE_INDICES(1);
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    EXPECT_EQ(ExecutableOf(workers[0].pid), file);
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string message = StartFailureMessage(file, root / "cwd", std::strerror(EACCES));
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
}

INSTANTIATE_TEST_SUITE_P(
    AsNobody, AccessListLookup,
    testing::Values(AccessListRow{"LauncherRunsFromTheFileItFinds", true, true},
                    AccessListRow{"InTheWorkingDirectory", false, true},
                    AccessListRow{"InTheWorkingDirectoryWithoutTheEntry", false, false}),
    CaseName<AccessListRow>);

// ------------------------------------------------ a set-ID launch

// A launcher run by root from a set-user-ID (and set-group-ID) copy of the
// tool, so that its real ids are root's and its effective ids another's: the
// PATH place judges a file's mode bits for the effective ids, the ones its
// execute is checked for.
struct SetIdRow {
  const char* name;
  mode_t launcher_mode;  // of the copy that nobody owns: 04755 or 06755
  gid_t file_group;      // of the "Hestrovane" along PATH, which root owns
  mode_t file_mode;
  bool runs;  // the worker runs it, or the start fails with ENOENT for "Hestrovane"
  friend void PrintTo(const SetIdRow& row, std::ostream* os) { *os << row.name; }
};

class SetIdLaunch : public testing::TestWithParam<SetIdRow> {
 protected:
  // Why a set-ID copy does not take the ids of its owner here, or nullopt.
  std::optional<std::string> WhySetIdFails(const std::string& dir, mode_t mode) {
    const std::string probe = dir + "/id";
    CopyFile("/usr/bin/id", probe, 0755);
    if (chown(probe.c_str(), kNobodyUser, kNobodyGroup) != 0 || chmod(probe.c_str(), mode) != 0) {
      return std::string("cannot make a set-ID file: ") + std::strerror(errno);
    }
    Spawn spawn;
    spawn.file = probe;
    spawn.argv0 = "id";
    spawn.args = {(mode & S_ISGID) != 0 ? "-g" : "-u"};
    ChildProcess id(spawn);
    const auto status = id.WaitExit();
    unlink(probe.c_str());
    if (!status || !ExitedWith(*status, 0)) return "the set-ID probe did not run";
    if (id.out() != std::to_string(kNobodyUser) + "\n") {
      return "set-ID has no effect here (a nosuid mount or no_new_privs): id says " + id.out();
    }
    return std::nullopt;
  }
};

TEST_P(SetIdLaunch, PathFileIsJudgedForTheEffectiveIds) {
  const SetIdRow& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-ID copy owned by another user";
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // for nobody to pass
  for (const char* dir : {"own", "cwd", "bin"}) ASSERT_EQ(mkdir((root / dir).c_str(), 0755), 0);
  if (const auto why_not = WhySetIdFails(root / "own", row.launcher_mode)) GTEST_SKIP() << *why_not;
  const std::string launcher_file = root / "own/burner";
  CopyFile(ToolPath(), launcher_file, 0755);
  ASSERT_EQ(chown(launcher_file.c_str(), kNobodyUser, kNobodyGroup), 0);
  ASSERT_EQ(chmod(launcher_file.c_str(), row.launcher_mode), 0);  // after chown, which clears it
  const std::string file = root / "bin/Hestrovane";
  CopyFile(ToolPath(), file, row.file_mode);
  ASSERT_EQ(chown(file.c_str(), 0, row.file_group), 0);
  ASSERT_EQ(chmod(file.c_str(), row.file_mode), 0);

  Spawn spawn;
  spawn.file = launcher_file;
  spawn.argv0 = "burner";
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
  spawn.cwd = root / "cwd";
  spawn.env = std::vector<std::string>{"PATH=" + root / "bin"};
  // Root's own groups would decide for the group class; the case has none.
  spawn.before_exec = [] { return setgroups(0, nullptr) == 0 ? 0 : errno; };
  ChildProcess launcher(spawn);
  ASSERT_TRUE(launcher.started()) << std::strerror(launcher.start_error());

  if (row.runs) {
    SKIP_UNLESS_USABLE_INDICES(1);
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    EXPECT_EQ(ExecutableOf(workers[0].pid), file);
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string message =
      StartFailureMessage("Hestrovane", root / "cwd", std::strerror(ENOENT));
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
}

INSTANTIATE_TEST_SUITE_P(RootRunsACopyThatNobodyOwns, SetIdLaunch,
                         testing::Values(
                             // Root, the real user, may run a file with any execute bit; the
                             // effective user, nobody, falls in the group's class, which may not.
                             SetIdRow{"SetUidIsNotRoot", 04755, 0, 0744, false},
                             // The effective group, nobody's, may run it; the real one, root's,
                             // falls in the others' class, which may not.
                             SetIdRow{"SetGidDecidesTheGroupClass", 06755, kNobodyGroup, 0754,
                                      true}),
                         CaseName<SetIdRow>);

// ------------------------------------------------ a working directory at and beyond PATH_MAX

// A directory below `top` whose path is exactly `length` bytes long, made and
// removed one level at a time through descriptors, since no path the kernel
// takes can name it once it reaches PATH_MAX.
class DeepDirectory {
 public:
  DeepDirectory(const std::string& top, size_t length) : path_(top) {
    fds_.push_back(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (path_.size() < length && fds_.back() >= 0) {
      const std::string level(LevelLength(length - path_.size()), 'd');
      if (mkdirat(fds_.back(), level.c_str(), 0755) != 0) break;
      fds_.push_back(openat(fds_.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      levels_.push_back(level);
      path_ += "/" + level;
    }
    EXPECT_EQ(path_.size(), length) << std::strerror(errno);
  }
  ~DeepDirectory() {
    for (const std::string& file : files_) unlinkat(fd(), file.c_str(), 0);
    for (size_t i = fds_.size() - 1; i > 0; --i) {
      close(fds_[i]);
      if (fds_[i - 1] >= 0) unlinkat(fds_[i - 1], levels_[i - 1].c_str(), AT_REMOVEDIR);
    }
    if (fds_[0] >= 0) close(fds_[0]);
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  int fd() const { return fds_.back(); }
  const std::string& path() const { return path_; }

  // Copies `from` into the deepest directory as `name` with `mode`.
  void Copy(const std::string& from, const char* name, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = openat(fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_TRUE(in >= 0 && out >= 0) << std::strerror(errno);
    files_.push_back(name);
    ssize_t sent = 0;
    while ((sent = sendfile(out, in, nullptr, 1 << 20)) > 0) {
    }
    EXPECT_EQ(sent, 0) << std::strerror(errno);
    EXPECT_EQ(fchmod(out, mode), 0);
    close(in);
    close(out);
  }

 private:
  // The name length of the next level when `missing` bytes are still to be
  // added, a slash included: as long as a name may be, but never leaving a
  // single byte, which no further level could fill.
  static size_t LevelLength(size_t missing) {
    const size_t longest = std::min<size_t>(NAME_MAX, missing - 1);
    return missing - 1 - longest == 1 ? longest - 1 : longest;
  }

  std::string path_;
  std::vector<int> fds_;             // from `top` down to the deepest
  std::vector<std::string> levels_;  // the name of each level below `top`
  std::vector<std::string> files_;
};

struct DeepRow {
  const char* name;
  size_t file_path_length;  // of "<working directory>/Hestrovane"
  mode_t mode;              // of the "Hestrovane" there
  int error;                // of the start, or 0 when the worker runs
  friend void PrintTo(const DeepRow& row, std::ostream* os) { *os << row.name; }
};

class DeepWorkingDirectory : public testing::TestWithParam<DeepRow> {};

// The worker is found and run at any depth, the file's whole path being too
// long for the kernel from PATH_MAX bytes on (the terminating zero does not
// fit); a start failure there names the whole directory, however long.
TEST_P(DeepWorkingDirectory, StillHoldsTheWorker) {
  const DeepRow& row = GetParam();
  TempDir root;
  constexpr size_t kSlashAndName = sizeof "/Hestrovane" - 1;
  DeepDirectory deep(root.path(), row.file_path_length - kSlashAndName);
  ASSERT_FALSE(testing::Test::HasFailure());
  deep.Copy(ToolPath(), "Hestrovane", row.mode);
  CopyFile(ToolPath(), root / "burner", 0755);

  Spawn spawn;
  spawn.file = root / "burner";
  spawn.argv0 = "burner";
  spawn.args = {"cores", std::to_string(AnyValidIndex())};
  spawn.env = std::vector<std::string>{};
  const int deepest = deep.fd();
  spawn.before_exec = [deepest] { return fchdir(deepest) == 0 ? 0 : errno; };
  ChildProcess launcher(spawn);
  ASSERT_TRUE(launcher.started()) << std::strerror(launcher.start_error());

  if (row.error == 0) {
    SKIP_UNLESS_USABLE_INDICES(1);
    const auto workers = WaitForWorkers(launcher.pid(), 1);
    ASSERT_EQ(workers.size(), 1u) << "stderr: " << launcher.err();
    struct stat expected = {};
    struct stat running = {};
    ASSERT_EQ(fstatat(deep.fd(), "Hestrovane", &expected, 0), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(workers[0].pid) + "/exe").c_str(), &running), 0);
    EXPECT_TRUE(expected.st_dev == running.st_dev && expected.st_ino == running.st_ino)
        << "the worker does not run the file in the working directory";
    return;
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher runs on";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string message =
      StartFailureMessage(deep.path() + "/Hestrovane", deep.path(), std::strerror(row.error));
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin the report\n  " << launcher.err();
}

INSTANTIATE_TEST_SUITE_P(
    AroundPathMax, DeepWorkingDirectory,
    testing::Values(DeepRow{"RunsTheWorkerJustBelowPathMax", PATH_MAX - 1, 0755, 0},
                    DeepRow{"RunsTheWorkerAtExactlyPathMax", PATH_MAX, 0755, 0},
                    DeepRow{"RunsTheWorkerBeyondPathMax", PATH_MAX + 300, 0755, 0},
                    DeepRow{"ReportsTheWholeDirectoryAtExactlyPathMax", PATH_MAX, 0644, EACCES},
                    DeepRow{"ReportsTheWholeDirectoryBeyondPathMax", PATH_MAX + 300, 0644, EACCES}),
    CaseName<DeepRow>);

}  // namespace
}  // namespace hestrovane::it
