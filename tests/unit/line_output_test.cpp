// Writing one line to standard output: the bytes written and how write failures are reported.

#include "platform/line_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/failure.h"
#include "support/patience.h"

namespace hestrovane::platform {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  explicit Pipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | flags), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  std::string ReadAll() {
    close(write_end);
    write_end = -1;
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(read_end, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
};

TEST(WriteLine, AppendsOneLineFeed) {
  Pipe pipe;
  WriteLineTo(pipe.write_end, "No valid core, exit.");
  WriteLineTo(pipe.write_end, "");
  EXPECT_EQ(pipe.ReadAll(), "No valid core, exit.\n\n");
}

TEST(WriteLine, ClosedReaderIsIgnored) {
  IgnoreBrokenPipe();
  Pipe pipe;
  close(pipe.read_end);
  pipe.read_end = -1;
  EXPECT_NO_THROW(WriteLineTo(pipe.write_end, "lost"));
}

TEST(WriteLine, OtherErrorsRaiseWithTheErrorNumber) {
  for (const auto& [fd, code] : {std::pair{-1, EBADF}, {open("/dev/full", O_WRONLY), ENOSPC}}) {
    try {
      WriteLineTo(fd, "x");
      ADD_FAILURE() << "no error for code " << code;
    } catch (const SystemError& error) {
      EXPECT_EQ(error.Code(), code);
    }
    if (fd >= 0) close(fd);
  }
}

TEST(WriteLine, FullNonBlockingPipeIsWaitedForAndNothingIsLostOrRepeated) {
  IgnoreBrokenPipe();
  Pipe pipe(O_NONBLOCK);
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string filler(static_cast<size_t>(capacity), 'f');
  ASSERT_EQ(write(pipe.write_end, filler.data(), filler.size()), capacity);
  ASSERT_EQ(write(pipe.write_end, "x", 1), -1);
  ASSERT_EQ(errno, EAGAIN);

  // The writer closes its end once the line is out, so a line given up on
  // shows at once as the end of the data.
  const std::string line(3 * static_cast<size_t>(capacity) / 2, 'L');
  std::thread writer([&pipe, &line] {
    WriteLineTo(pipe.write_end, line);
    close(pipe.write_end);
    pipe.write_end = -1;
  });
  // The reader has a deadline of its own, so that a writer that waits for
  // ever fails the case instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  const std::string expected = filler + line + "\n";
  std::string received;
  char buffer[4096];
  while (received.size() < expected.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe.read_end, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = read(pipe.read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EAGAIN) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  // A writer still waiting sees the reader gone (EPIPE, dropped) and ends.
  close(pipe.read_end);
  pipe.read_end = -1;
  writer.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes read differ from filler, line and line feed";
}

}  // namespace
}  // namespace hestrovane::platform
