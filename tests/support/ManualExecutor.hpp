// A main thread for tests: posted tasks wait until the test runs them, and
// delayed tasks wait for the test to move a virtual clock, so retry waits of
// seconds pass in no time and in a known order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

class ManualExecutor : public MainExecutor {
 public:
  void post(Task task) override;
  void postAfter(Clock::duration delay, Task task) override;

  // Runs queued tasks, including those they queue, until none is left; gives
  // the number run. Timers stay where they are.
  std::size_t runPending();
  // Moves the virtual clock forward by `by`, firing every timer that falls
  // due on the way in due order (each at its own time), with the tasks it
  // queues.
  void advance(Clock::duration by);
  // Runs tasks as they arrive from other threads until `done` holds or the
  // real-time limit passes; gives whether `done` held. `done` is also polled
  // every few milliseconds, for conditions that other threads change.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Virtual time since creation.
  Clock::duration elapsed() const;
  std::size_t pendingTimers() const;
  // Tasks posted and not run yet.
  std::size_t queued() const;

 private:
  bool runOne();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> queue_;
  std::multimap<Clock::duration, Task> timers_;
  Clock::duration now_{};
};

template <class Predicate>
bool ManualExecutor::runUntil(Predicate done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)),
                        [&] { return !queue_.empty(); });
  }
}

}  // namespace tovik
