// Blocking work awaited from a main-thread flow: it runs on another thread,
// its value or exception resumes the flow on the main thread, and a flow
// abandoned meanwhile is not resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/system/SerialExecutor.hpp"
#include "platform/mainthread/OffMainThread.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

TEST(OffMainThread, ResumesOnTheMainThreadWithTheWorksValueOrError) {
  ManualExecutor main;
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workedOn, resumedOn;
  int value = 0;
  std::string error;
  auto flow = [&]() -> MainTask<void> {
    value = co_await offMainThread<int>(main, [&workedOn] {
      workedOn = std::this_thread::get_id();
      return 42;
    });
    resumedOn = std::this_thread::get_id();
    try {
      co_await offMainThread<void>(main, [] { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  };
  bool ended = false;
  MainJob job(flow(), [&](std::exception_ptr) { ended = true; });
  job.start();
  ASSERT_TRUE(main.runUntil([&] { return ended; }));
  EXPECT_EQ(value, 42);
  EXPECT_NE(workedOn, mainThread);
  EXPECT_EQ(resumedOn, mainThread);
  EXPECT_EQ(error, "disk full");
}

TEST(OffMainThread, WorksOnAWorkerRunInTheOrderTheyWereStarted) {
  ManualExecutor main;
  SerialExecutor worker;
  std::vector<int> ran;  // touched by the worker only, read once it is idle
  int flowsEnded = 0;
  std::vector<std::unique_ptr<MainJob>> jobs;
  for (int i = 0; i < 5; ++i) {
    auto flow = [&, i]() -> MainTask<void> {
      auto note = [&ran, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 - i));
        ran.push_back(i);
      };
      co_await onWorker<void>(worker, main, note);
    };
    jobs.push_back(std::make_unique<MainJob>(flow(), [&](std::exception_ptr) { ++flowsEnded; }));
    jobs.back()->start();
  }
  ASSERT_TRUE(main.runUntil([&] { return flowsEnded == 5; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

struct CountingExecutor : ManualExecutor {
  void post(Task task) override {
    ManualExecutor::post(std::move(task));
    ++posts;
  }
  std::atomic<int> posts{0};
};

TEST(OffMainThread, AnAbandonedFlowIsNotResumedAndTheWorkStillEnds) {
  CountingExecutor main;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool resumed = false;
  auto flow = [&]() -> MainTask<void> {
    auto wait = [released] { released.wait(); };
    co_await offMainThread<void>(main, wait);
    resumed = true;
  };
  auto job = std::make_unique<MainJob>(flow(), [](std::exception_ptr) {});
  job->start();
  job.reset();
  release.set_value();
  // The work's result arrives as one task, which finds no flow to resume.
  ASSERT_TRUE(main.runUntil([&] { return main.posts > 0; }));
  main.runPending();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tovik
