// How a running worker holds the system's random source: one descriptor on
// /dev/urandom, read-only, close-on-exec and non-blocking, kept open for as
// long as it burns.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

// The descriptor numbers of `pid` that lead to `target`.
std::vector<int> DescriptorsOn(pid_t pid, const std::string& target) {
  std::vector<int> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return found;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char link[PATH_MAX];
    const ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (length > 0 && std::string(link, static_cast<size_t>(length)) == target) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(fds);
  return found;
}

// The "flags:" line of /proc/PID/fdinfo/FD, octal as the kernel writes it.
std::optional<int> DescriptorFlags(pid_t pid, int fd) {
  std::istringstream lines(
      ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("flags:", 0) == 0)
      return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  return std::nullopt;
}

TEST(RandomDevice, AWorkerKeepsOneReadOnlyCloseOnExecNonBlockingDescriptorOpen) {
  SKIP_UNLESS_USABLE_INDICES(1);
  const int cpu = UsableIndices().front();
  Spawn spawn;
  spawn.args = {"cores", std::to_string(cpu)};
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers[0].pid;
  EXPECT_TRUE(DescriptorsOn(launcher.pid(), "/dev/urandom").empty())
      << "the launcher itself opened the device";

  std::vector<int> first;
  ASSERT_TRUE(WaitUntil([&] { return !(first = DescriptorsOn(worker, "/dev/urandom")).empty(); }))
      << "the worker never opened /dev/urandom";
  ASSERT_EQ(first.size(), 1u) << "the worker holds " << first.size() << " descriptors on it";
  const auto flags = DescriptorFlags(worker, first[0]);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & O_ACCMODE, O_RDONLY) << std::oct << *flags;
  EXPECT_NE(*flags & O_CLOEXEC, 0) << std::oct << *flags;
  EXPECT_NE(*flags & O_NONBLOCK, 0) << std::oct << *flags;

  // Through the worker's next tenth of a second of CPU time, whatever the
  // machine's load makes of it in wall time, some hundred thousand seeds,
  // every look finds that same one descriptor: a device opened per seed
  // would show none, another number or several.
  int looks = 0;
  const CpuWatch watch = WatchCpu(worker, cpu, 100ms, kPatience, [&] {
    const std::vector<int> now = DescriptorsOn(worker, "/dev/urandom");
    ++looks;
    if (now == first) return true;
    ADD_FAILURE() << "look " << looks << ": descriptors on /dev/urandom "
                  << testing::PrintToString(now) << ", at first " << first[0];
    return false;
  });
  EXPECT_TRUE(watch.Computed()) << watch.Describe();
  EXPECT_GT(looks, 1);
}

}  // namespace
}  // namespace hestrovane::it
