// Blocking work awaited from a main-thread flow (reading files, a child
// process, a network request): the work runs on a thread of its own, or on
// a worker that runs what it is given in order, and its result, or the
// exception it threw, comes back as a task posted to the main thread, where
// the flow resumes. A flow abandoned meanwhile is not
// resumed; the work still runs to its end, so it must own (or share) what
// it touches. The executor must outlive the work.
//
// Name the work before awaiting it: g++ 12 destroys an aggregate temporary
// (a lambda with captures, a braced struct) that is written inside a
// co_await expression twice.
//   auto read = [sources] { return sources.recent(5000); };
//   events = co_await offMainThread<std::vector<LogEvent>>(main, read);
#pragma once

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

namespace detail {

// Runs the work, then posts its outcome to the main thread.
template <class T, class Work>
auto delivering(MainExecutor& main, Work work, Completion<T> done) {
  return [&main, work = std::move(work), done = std::move(done)]() mutable {
    std::optional<Outcome<T>> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        outcome.emplace();
      } else {
        outcome.emplace(work());
      }
    } catch (...) {
      outcome.emplace(Outcome<T>::capture());
    }
    main.post([done = std::move(done), outcome = std::move(*outcome)]() mutable { done(std::move(outcome)); });
  };
}

}  // namespace detail

// `work` is copyable and returns T; it runs on a fresh detached thread.
template <class T, class Work>
CompletionAwaiter<T> offMainThread(MainExecutor& main, Work work) {
  return CompletionAwaiter<T>([&main, work = std::move(work)](Completion<T> done) mutable {
    std::thread(detail::delivering<T>(main, std::move(work), std::move(done))).detach();
  });
}

// The same on `worker`, anything with post(std::function<void()>) that runs
// the tasks in the order posted (a SerialExecutor): works started one after
// the other on the main thread also run one after the other.
template <class T, class Worker, class Work>
CompletionAwaiter<T> onWorker(Worker& worker, MainExecutor& main, Work work) {
  return CompletionAwaiter<T>([&worker, &main, work = std::move(work)](Completion<T> done) mutable {
    worker.post(detail::delivering<T>(main, std::move(work), std::move(done)));
  });
}

}  // namespace tovik
