// A stream of values written from any thread and read by one consumer on
// the main thread. Unbounded, or keeping only the newest unread values.
// It never ends while it exists.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

template <class T>
class EventStream {
 public:
  // capacity 0: every value is kept until read.
  explicit EventStream(MainExecutor& main, std::size_t capacity = 0) : main_(main), capacity_(capacity) {}

  void push(T value) {
    std::function<void(T)> reader;
    {
      std::lock_guard lock(mutex_);
      if (!reader_) {
        if (capacity_ != 0 && buffer_.size() == capacity_) buffer_.pop_front();
        buffer_.push_back(std::move(value));
        return;
      }
      reader = std::exchange(reader_, {});
    }
    main_.post([reader = std::move(reader), value = std::move(value)]() mutable { reader(std::move(value)); });
  }

  // The next value, handed to `reader` on the main thread; one reader waits
  // at a time (a second call replaces the first).
  void next(std::function<void(T)> reader) {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (buffer_.empty()) {
        reader_ = std::move(reader);
        return;
      }
      value.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    main_.post([reader = std::move(reader), value = std::move(*value)]() mutable { reader(std::move(value)); });
  }

  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    if (buffer_.empty()) return std::nullopt;
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    return value;
  }

  std::size_t buffered() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

 private:
  MainExecutor& main_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  std::function<void(T)> reader_;
};

}  // namespace tovik
