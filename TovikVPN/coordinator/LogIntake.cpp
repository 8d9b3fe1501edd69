/*
 * Queues log events under a mutex and lets one drain thread append them to the file, so producers
 * wait only for the short lock.
 */
#include "TovikVPN/coordinator/LogIntake.hpp"

#include <utility>

namespace tovik {

void LogEventStream::push(LogEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  arrived_.notify_one();
}

std::optional<LogEvent> LogEventStream::next() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  // Closing does not drop the backlog: with two events queued at close, two more calls return them
  // and the third returns none.
  if (queue_.empty()) return std::nullopt;
  LogEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void LogEventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

void followLogEvents(const std::shared_ptr<LogFile>& file, LogEventStream& stream) {
  if (!file) return;
  while (auto event = stream.next()) file->append(std::move(*event));
}

LogDrain::LogDrain(std::shared_ptr<LogFile> file, std::shared_ptr<LogEventStream> stream)
    : stream_(std::move(stream)),
      thread_([file = std::move(file), stream = stream_] { followLogEvents(file, *stream); }) {}

LogDrain::~LogDrain() {
  // Must precede the join: without it the thread would wait in next for good.
  stream_->close();
  thread_.join();
}

}  // namespace tovik
