// What the sign-in tests share: an engine executor on a thread of its own,
// the manual main thread, and a delegate that answers from a script on the
// main thread and records what it was given.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "TovikEngines/signin/AuthenticationDelegate.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {

class ScriptedDelegate : public AuthenticationDelegate {
 public:
  // Answers in order; when none is left, `respond` answers (none: the
  // question stays open in `open`).
  std::deque<Outcome<AuthAnswer>> answers;
  std::function<std::optional<Outcome<AuthAnswer>>(const AuthChallenge&)> respond;

  std::vector<AuthChallenge> asked;
  std::vector<ConnectionStage> stages;
  std::vector<LogEvent> logged;
  std::vector<Completion<AuthAnswer>> open;
  bool calledOffMain = false;

  void ask(AuthChallenge challenge, Completion<AuthAnswer> done) override {
    onMain();
    asked.push_back(std::move(challenge));
    if (answers.empty()) {
      auto answer = respond ? respond(asked.back()) : std::nullopt;
      if (answer)
        done(*answer);
      else
        open.push_back(std::move(done));
      return;
    }
    auto answer = answers.front();
    answers.pop_front();
    done(answer);
  }
  void progress(ConnectionStage stage, std::function<void()> done) override {
    onMain();
    stages.push_back(stage);
    done();
  }
  void log(LogEvent event, std::function<void()> done) override {
    onMain();
    logged.push_back(std::move(event));
    done();
  }

 private:
  void onMain() { calledOffMain |= std::this_thread::get_id() != main_; }
  std::thread::id main_ = std::this_thread::get_id();
};

// The engines' side: an io_context on its own thread, by default a plain
// one (a lab test makes it inside a network namespace).
class EngineThread {
 public:
  using MakeThread = std::function<std::thread(std::function<void()>)>;
  explicit EngineThread(const MakeThread& makeThread = {})
      : thread_(makeThread ? makeThread([this] { io_.run(); }) : std::thread([this] { io_.run(); })) {}
  ~EngineThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `operation` on the engine thread and the main thread's tasks until
  // it has finished; its value or its failure, or none when it did not
  // finish in time. `main` runs on the calling thread.
  template <class T>
  std::optional<std::variant<T, std::exception_ptr>> run(ManualExecutor& main, asio::awaitable<T> operation,
                                                         asio::cancellation_signal* cancel = nullptr,
                                                         std::function<bool()> cancelWhen = {},
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    struct Result {
      std::atomic<bool> done{false};
      std::optional<std::variant<T, std::exception_ptr>> value;
    };
    auto result = std::make_shared<Result>();
    auto finish = [result](std::exception_ptr e, std::variant<std::exception_ptr, T> settled) {
      if (e)
        result->value.emplace(e);
      else if (settled.index() == 0)
        result->value.emplace(std::get<0>(settled));
      else
        result->value.emplace(std::move(std::get<1>(settled)));
      result->done = true;
    };
    if (cancel)
      asio::co_spawn(io_, settle(std::move(operation)), asio::bind_cancellation_slot(cancel->slot(), finish));
    else
      asio::co_spawn(io_, settle(std::move(operation)), finish);
    bool cancelled = false;
    main.runUntil(
        [&] {
          if (cancel && !cancelled && cancelWhen && cancelWhen()) {
            cancelled = true;
            asio::post(io_, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
          }
          return result->done.load();
        },
        limit);
    if (!result->done) return std::nullopt;
    return std::move(result->value);
  }

 private:
  // The operation's value or failure as a value that has a default, as
  // co_spawn's completion needs one (sign-in results have none).
  template <class T>
  static asio::awaitable<std::variant<std::exception_ptr, T>> settle(asio::awaitable<T> operation) {
    try {
      co_return co_await std::move(operation);
    } catch (...) {
      co_return std::current_exception();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace tovik
