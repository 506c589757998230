// The read-call count of /proc/PID/io, from texts as the kernel writes them,
// from a /proc tree made in a directory, and from this process's own.

#include "platform/process_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

constexpr const char* kWorkerIo =
    "rchar: 5061210\n"
    "wchar: 0\n"
    "syscr: 632687\n"
    "syscw: 0\n"
    "read_bytes: 0\n"
    "write_bytes: 0\n"
    "cancelled_write_bytes: 0\n";

struct IoCase {
  std::string name;
  std::string text;
  std::optional<uint64_t> calls;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const IoCase& c) { return out << c.name; }

class ParseIo : public testing::TestWithParam<IoCase> {};

TEST_P(ParseIo, TakesTheSyscrLine) {
  const IoCase& c = GetParam();
  EXPECT_EQ(ParseReadCalls(c.text), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIo,
    testing::Values(IoCase{"AWorkersIo", kWorkerIo, 632687},
                    IoCase{"NotRcharOrSyscw", "rchar: 1\nsyscw: 2\nsyscr: 3\n", 3},
                    IoCase{"LastLineWithoutLineFeed", "rchar: 1\nsyscr: 18446744073709551615",
                           18446744073709551615u},
                    IoCase{"NoSyscrLine", "rchar: 1\nwchar: 2\n", std::nullopt},
                    IoCase{"Empty", "", std::nullopt},
                    IoCase{"NotANumber", "syscr: many\n", std::nullopt},
                    IoCase{"Signed", "syscr: -1\n", std::nullopt}),
    support::CaseName<IoCase>);

TEST(ReadReadCalls, ReadsTheIoFileOfThePidUnderTheGivenProc) {
  support::TempDir dir;
  std::filesystem::create_directories(dir / "4242");
  std::ofstream(dir / "4242/io") << kWorkerIo;
  std::filesystem::create_directories(dir / "4243/io");  // a directory: unreadable as text
  EXPECT_EQ(ReadReadCalls(dir.path(), 4242), 632687u);
  EXPECT_EQ(ReadReadCalls(dir.path(), 4243), std::nullopt);
  EXPECT_EQ(ReadReadCalls(dir.path(), 4244), std::nullopt);  // gone
}

TEST(ReadReadCalls, CountsEachReadOfThisProcess) {
  const std::optional<uint64_t> before = ReadReadCalls("/proc", getpid());
  if (!before) GTEST_SKIP() << "this kernel keeps no I/O accounting";
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(fd, &byte, 1), 1);
  close(fd);
  const std::optional<uint64_t> after = ReadReadCalls("/proc", getpid());
  ASSERT_TRUE(after);
  // Reading the io file is a read call of its own too.
  EXPECT_GE(*after, *before + 3);
}

}  // namespace
}  // namespace hestrovane::platform
