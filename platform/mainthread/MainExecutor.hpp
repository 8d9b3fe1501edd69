// Where the application's models run: one thread (Qt's main thread in the
// application, a manual queue in tests). Work done elsewhere (the helper
// client's socket thread, a waited-for child process) reaches a model only by
// posting a task here, so a model never needs a lock.
#pragma once

#include <chrono>
#include <functional>

namespace tovik {

class MainExecutor {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  virtual ~MainExecutor() = default;

  // Runs the task later on the main thread, after every task posted before
  // it. May be called from any thread.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once the delay has passed on a monotonic
  // clock. May be called from any thread.
  virtual void postAfter(Clock::duration delay, Task task) = 0;
};

}  // namespace tovik
