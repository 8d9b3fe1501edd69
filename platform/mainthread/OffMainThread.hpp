// Blocking work awaited from a main-thread flow (reading files, a child
// process, a network request): the work runs on a thread of its own and its
// result, or the exception it threw, comes back as a task posted to the
// main thread, where the flow resumes. A flow abandoned meanwhile is not
// resumed; the work still runs to its end, so it must own (or share) what
// it touches. The executor must outlive the work.
//
// Name the work before awaiting it: g++ 12 destroys an aggregate temporary
// (a lambda with captures, a braced struct) that is written inside a
// co_await expression twice.
//   auto read = [sources] { return sources.recent(5000); };
//   events = co_await offMainThread<std::vector<LogEvent>>(main, read);
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

namespace detail {

template <class T, class Work>
Outcome<T> runCapturing(Work& work) {
  try {
    if constexpr (std::is_void_v<T>) {
      work();
      return Outcome<void>();
    } else {
      return Outcome<T>(work());
    }
  } catch (...) {
    return Outcome<T>::capture();
  }
}

}  // namespace detail

// `work` is copyable and returns T; it runs on a fresh detached thread.
template <class T, class Work>
CompletionAwaiter<T> offMainThread(MainExecutor& main, Work work) {
  return CompletionAwaiter<T>([&main, work = std::move(work)](Completion<T> done) mutable {
    std::thread([&main, work = std::move(work), done = std::move(done)]() mutable {
      auto outcome = detail::runCapturing<T>(work);
      main.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    }).detach();
  });
}

}  // namespace tovik
