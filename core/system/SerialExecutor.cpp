#include "core/system/SerialExecutor.hpp"

namespace tovik {

SerialExecutor::SerialExecutor() : worker_([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialExecutor::post(std::function<void()> task, std::size_t maxQueued) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < maxQueued; });
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialExecutor::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_all();
    try {
      task();
    } catch (...) {
      // Logging and usage counting never fail their callers; a task that
      // throws costs only itself.
    }
  }
}

}  // namespace tovik
