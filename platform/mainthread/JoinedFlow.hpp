// A main-thread flow of which one run goes at a time: starting it while it
// runs joins that run instead of starting a second, and everyone who
// started or joined it is told when it ends. For work that must not overlap
// itself (a check of the helper, a usage report that would be posted and
// subtracted twice). Destroying the object abandons a run.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class JoinedFlow {
 public:
  using Make = std::function<MainTask<void>()>;

  // `make` makes one run; the run catches its own failures.
  explicit JoinedFlow(Make make) : make_(std::move(make)) {}
  JoinedFlow(const JoinedFlow&) = delete;
  JoinedFlow& operator=(const JoinedFlow&) = delete;

  // Starts a run, or joins the one that goes; `done` runs when it has ended.
  void run(std::function<void()> done = {}) {
    if (running_) {
      if (done) running_->waiting.push_back(std::move(done));
      return;
    }
    running_ = std::make_unique<Running>();
    if (done) running_->waiting.push_back(std::move(done));
    running_->job = std::make_unique<MainJob>(make_(), [this](std::exception_ptr) {
      // Cleared before anyone is told, so that a waiter may start the next
      // run at once; the finished job goes with `finished`.
      auto finished = std::move(running_);
      for (auto& waiter : finished->waiting) waiter();
    });
    running_->job->start();
  }

  // The same, awaited.
  MainTask<void> joined() {
    auto join = [this](Completion<void> done) { run([done] { done(Outcome<void>()); }); };
    co_await awaitCompletion<void>(join);
  }

  bool running() const noexcept { return running_ != nullptr; }

 private:
  struct Running {
    std::unique_ptr<MainJob> job;
    std::vector<std::function<void()>> waiting;
  };
  Make make_;
  std::unique_ptr<Running> running_;
};

}  // namespace tovik
