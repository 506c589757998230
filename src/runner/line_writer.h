// The runner's lines written by a thread of their own, so that a full pipe,
// a terminal stopped by XOFF or a reader that never reads holds up only
// that thread, never the end of a load.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "runner/report.h"

namespace hestrovane::runner {

class LineWriter : public LineSink {
 public:
  LineWriter();
  /// Writes what is left, then ends the thread.
  ~LineWriter() override;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Out(std::string line) override;
  void Err(std::string line) override;
  void ErrBytes(std::string bytes) override;
  /// Waits until every line handed over so far has been written.
  void Flush();

 private:
  void Put(int fd, std::string bytes);
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<int, std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace hestrovane::runner
