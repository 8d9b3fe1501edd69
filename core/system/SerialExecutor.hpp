// One worker thread that runs queued operations one at a time, in the order
// they were queued: what makes LogFile and UsageLog serialised objects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tovik {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs everything still queued, then stops the worker.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `task` and returns at once, or, when `maxQueued` tasks are
  // already waiting, once there is room: a flood of work slows its producer
  // down instead of growing without bound. A task that throws is abandoned;
  // the worker goes on with the next one.
  void post(std::function<void()> task, std::size_t maxQueued = SIZE_MAX);

  // Queues `operation` and waits for its turn and its result (or exception).
  // Called from inside an operation it runs at once, so that nesting cannot
  // deadlock.
  template <class F>
  std::invoke_result_t<F> run(F&& operation) {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == worker_.get_id()) return operation();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(operation));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;  // last: starts once the queue exists
};

}  // namespace tovik
