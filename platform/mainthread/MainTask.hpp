// Coroutines for the application's models on the main thread. A model writes
// a multi-step flow (ask the helper, wait, register, ask again) as one
// MainTask and suspends at each step; the step's result comes back as a task
// posted to the MainExecutor, so the flow always continues on the main thread
// and the views stay live meanwhile.
//
// MainTask is lazy: it runs when awaited, or when a MainJob starts it. A
// MainJob owns the whole chain of frames; destroying it abandons the flow, and
// a result that arrives afterwards is dropped. Nothing here is synchronised:
// start, await and complete only on the main thread.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

// The result of one asynchronous step: a value or the error that replaced it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<1>, std::move(value)) {}
  Outcome(std::exception_ptr error) : state_(std::in_place_index<0>, std::move(error)) {}
  static Outcome capture() { return Outcome(std::current_exception()); }

  bool hasValue() const noexcept { return state_.index() == 1; }
  std::exception_ptr error() const { return hasValue() ? nullptr : std::get<0>(state_); }
  // The value, or the error rethrown.
  T value() && {
    if (!hasValue()) std::rethrow_exception(std::get<0>(state_));
    return std::move(std::get<1>(state_));
  }

 private:
  std::variant<std::exception_ptr, T> state_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(std::exception_ptr error) : error_(std::move(error)) {}
  static Outcome capture() { return Outcome(std::current_exception()); }

  bool hasValue() const noexcept { return !error_; }
  std::exception_ptr error() const { return error_; }
  void value() && {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

template <class T>
using Completion = std::function<void(Outcome<T>)>;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> result;
  void return_value(T value) { result.emplace(std::move(value)); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] MainTask {
 public:
  struct promise_type : detail::Promise<T> {
    MainTask get_return_object() { return MainTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  MainTask(MainTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  MainTask& operator=(MainTask&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~MainTask() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  explicit MainTask(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// Owns one started flow. The callback runs once when the flow ends, with its
// error or none; it may destroy the job.
class MainJob {
 public:
  using Done = std::function<void(std::exception_ptr)>;

  MainJob(MainTask<void> task, Done done) : root_(run(std::move(task)).handle) {
    root_.promise().done = std::move(done);
  }
  MainJob(const MainJob&) = delete;
  MainJob& operator=(const MainJob&) = delete;
  ~MainJob() { root_.destroy(); }

  void start() { root_.resume(); }

 private:
  struct Root {
    struct promise_type {
      Done done;
      std::exception_ptr error;
      Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      struct Finish {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          // The frame is suspended here, so `done` may destroy the job (and
          // with it this frame); nothing touches the frame afterwards.
          auto done = std::move(self.promise().done);
          auto error = self.promise().error;
          if (done) done(error);
        }
        void await_resume() noexcept {}
      };
      Finish final_suspend() noexcept { return {}; }
      void return_void() noexcept {}
      void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    std::coroutine_handle<promise_type> handle;
  };

  static Root run(MainTask<void> task) { co_await task; }

  std::coroutine_handle<Root::promise_type> root_;
};

// Suspends until `start` hands its completion a result. The completion must
// be called on the main thread (a source on another thread posts it through
// the MainExecutor) and at most once; once the awaiting flow is abandoned it
// does nothing.
template <class T>
class CompletionAwaiter {
 public:
  using Start = std::function<void(Completion<T>)>;
  explicit CompletionAwaiter(Start start) : start_(std::move(start)), state_(std::make_shared<State>()) {}
  CompletionAwaiter(const CompletionAwaiter&) = delete;
  ~CompletionAwaiter() { state_->waiting = {}; }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> caller) {
    state_->waiting = caller;
    // The completion may run before `start` returns and end the frame that
    // holds this awaiter, so nothing of the awaiter is used after the call.
    auto start = std::move(start_);
    start([state = state_](Outcome<T> outcome) {
      auto waiting = std::exchange(state->waiting, {});
      if (!waiting) return;
      state->result.emplace(std::move(outcome));
      waiting.resume();
    });
  }
  T await_resume() { return std::move(*state_->result).value(); }

 private:
  struct State {
    std::coroutine_handle<> waiting;
    std::optional<Outcome<T>> result;
  };
  Start start_;
  std::shared_ptr<State> state_;
};

template <class T>
CompletionAwaiter<T> awaitCompletion(typename CompletionAwaiter<T>::Start start) {
  return CompletionAwaiter<T>(std::move(start));
}

// Waits on the executor's monotonic clock.
inline CompletionAwaiter<void> sleepFor(MainExecutor& executor, MainExecutor::Clock::duration delay) {
  return CompletionAwaiter<void>([&executor, delay](Completion<void> done) {
    executor.postAfter(delay, [done = std::move(done)] { done(Outcome<void>()); });
  });
}

}  // namespace tovik
