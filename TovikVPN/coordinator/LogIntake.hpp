// The road of the application's log events into its log file: the
// coordinator writes every event it records into an unbounded stream, so
// that recording never waits for the disk, and a drain of its own thread
// appends them to the file in the order written.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logging/LogEvent.hpp"
#include "core/logging/LogFile.hpp"

namespace tovik {

class LogEventStream {
 public:
  // Any thread; never waits. Once closed, nothing more is taken.
  void push(LogEvent event);
  // The next event, waiting for one; none once the stream is closed and
  // every event written before has been taken.
  std::optional<LogEvent> next();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LogEvent> queue_;
  bool closed_ = false;
};

// Appends each event of `stream` to `file`, in order, until the stream is
// closed and drained; ends at once without a file. Blocks its thread.
void followLogEvents(const std::shared_ptr<LogFile>& file, LogEventStream& stream);

// followLogEvents on a thread of its own, for the stream's life: the
// destructor closes the stream and waits until every event written before
// is in the file.
class LogDrain {
 public:
  LogDrain(std::shared_ptr<LogFile> file, std::shared_ptr<LogEventStream> stream);
  ~LogDrain();
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;

 private:
  std::shared_ptr<LogEventStream> stream_;
  std::thread thread_;
};

}  // namespace tovik
