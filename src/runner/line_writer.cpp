// The runner's writer thread.
#include "runner/line_writer.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/run_events.h"

namespace hestrovane::runner {

LineWriter::LineWriter() : thread_([this] { Loop(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineWriter::Out(std::string line) { Put(STDOUT_FILENO, std::move(line) + "\n"); }
void LineWriter::Err(std::string line) { Put(STDERR_FILENO, std::move(line) + "\n"); }
void LineWriter::ErrBytes(std::string bytes) { Put(STDERR_FILENO, std::move(bytes)); }

void LineWriter::Put(int fd, std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(fd, std::move(bytes));
  }
  changed_.notify_all();
}

void LineWriter::Flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void LineWriter::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    auto [fd, bytes] = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    // Each line in as few writes as the descriptor allows; a closed reader
    // drops it, as the tool's own lines are dropped.
    platform::WriteAll(fd, std::vector<char>(bytes.begin(), bytes.end()));
    // A file-size limit's signal goes to the thread that wrote, where the
    // supervisor's signal descriptor cannot see it: it is handed on to the
    // process, whose run it ends.
    sigset_t limit;
    sigemptyset(&limit);
    sigaddset(&limit, SIGXFSZ);
    const timespec now = {0, 0};
    if (sigtimedwait(&limit, nullptr, &now) == SIGXFSZ) kill(getpid(), SIGXFSZ);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace hestrovane::runner
