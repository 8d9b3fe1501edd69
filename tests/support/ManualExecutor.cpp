/*
 * Keeps posted tasks and timers under one mutex and runs them on the thread that calls
 * runPending(), advance() or runUntil(). The mutex is released while a task runs, so a task can
 * post more work without deadlock.
 */
#include "tests/support/ManualExecutor.hpp"

#include <utility>

namespace tovik {

void ManualExecutor::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  arrived_.notify_all();
}

void ManualExecutor::postAfter(Clock::duration delay, Task task) {
  std::lock_guard lock(mutex_);
  // Equal due times keep the order in which they were set.
  timers_.emplace(now_ + std::max(delay, Clock::duration::zero()), std::move(task));
}

bool ManualExecutor::runOne() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

std::size_t ManualExecutor::runPending() {
  std::size_t count = 0;
  while (runOne()) ++count;
  return count;
}

void ManualExecutor::advance(Clock::duration by) {
  // Tasks already queued run at the old time, so timers they set count from there.
  runPending();
  Clock::duration end;
  {
    std::lock_guard lock(mutex_);
    end = now_ + by;
  }
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      auto first = timers_.begin();
      // `end` itself is included. With a timer that re-arms every 2 s, advance(5s) from 0 fires at
      // 2 and 4, leaves 6 pending and ends at 5.
      if (first == timers_.end() || first->first > end) break;
      now_ = first->first;
      task = std::move(first->second);
      timers_.erase(first);
    }
    task();
    runPending();
  }
  std::lock_guard lock(mutex_);
  now_ = end;
}

MainExecutor::Clock::duration ManualExecutor::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualExecutor::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace tovik
