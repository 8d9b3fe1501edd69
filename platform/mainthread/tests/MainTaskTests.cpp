// Main-thread flows on the manual executor: ordering, virtual time, errors,
// and flows abandoned while a result is still on its way.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainthread/MainTask.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

// A source that answers later through the executor, as the helper client does.
template <class T>
CompletionAwaiter<T> answerLater(ManualExecutor& main, Outcome<T> outcome) {
  // The completion is called from a posted task, never inside the await, so the flow stays
  // suspended until the test runs the executor. Both captures are copies because the task outlives
  // this call.
  return awaitCompletion<T>([&main, outcome](Completion<T> done) { main.post([done, outcome] { done(outcome); }); });
}

TEST(ManualExecutorTests, TimersFireInDueOrderAtTheirOwnTimes) {
  ManualExecutor main;
  std::vector<std::pair<std::string, MainExecutor::Clock::duration>> fired;
  auto note = [&](std::string name) { return [&, name] { fired.emplace_back(name, main.elapsed()); }; };
  main.postAfter(2s, note("b"));
  main.postAfter(500ms, note("a"));
  main.postAfter(2s, note("c"));  // same time as b: set later, runs later
  main.postAfter(5s, note("late"));
  // This task runs at time 0, inside advance, so its timer is due at 1s and lands between a
  // (500ms) and b (2s).
  main.post([&] { main.postAfter(1s, note("from-task")); });

  main.advance(3s);
  using P = std::pair<std::string, MainExecutor::Clock::duration>;
  EXPECT_EQ(fired, (std::vector<P>{{"a", 500ms}, {"from-task", 1s}, {"b", 2s}, {"c", 2s}}));
  EXPECT_EQ(main.elapsed(), 3s);
  EXPECT_EQ(main.pendingTimers(), 1u);
}

TEST(ManualExecutorTests, RunUntilTakesTasksPostedFromOtherThreads) {
  ManualExecutor main;
  int seen = 0;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) main.post([&] { ++seen; });
  });
  EXPECT_TRUE(main.runUntil([&] { return seen == 100; }));
  worker.join();
  // A condition that never holds must end in false after the 20ms limit.
  EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

// A flow awaited by another flow: its end resumes the caller directly, with 21 coming back as 42.
MainTask<int> doubled(ManualExecutor& main, int value) {
  int got = co_await answerLater<int>(main, value);
  co_return got * 2;
}

MainTask<void> flow(ManualExecutor& main, std::vector<std::string>& steps) {
  steps.push_back("start");
  steps.push_back("doubled " + std::to_string(co_await doubled(main, 21)));
  co_await sleepFor(main, 250ms);
  steps.push_back("slept");
  try {
    // The error is rethrown at the co_await, so an ordinary try block around it catches it.
    co_await answerLater<std::string>(main, Outcome<std::string>(std::make_exception_ptr(std::runtime_error("no"))));
  } catch (const std::runtime_error& error) {
    steps.push_back(std::string("caught ") + error.what());
  }
  // Leaves through both coroutine frames: the task's promise stores it, the job's root rethrows it
  // on await, and the callback receives it.
  throw std::logic_error("flow failed");
}

TEST(MainTaskTests, FlowSuspendsAtEachStepAndReportsItsError) {
  ManualExecutor main;
  std::vector<std::string> steps;
  std::exception_ptr error;
  bool ended = false;
  MainJob job(flow(main, steps), [&](std::exception_ptr e) {
    ended = true;
    error = e;
  });
  EXPECT_TRUE(steps.empty()) << "a task is lazy";
  job.start();
  EXPECT_EQ(steps, std::vector<std::string>{"start"});
  // Delivers the answer to doubled, which ends and lets flow go on in the same call until it
  // sleeps.
  main.runPending();
  EXPECT_EQ(steps.back(), "doubled 42");
  main.advance(249ms);
  EXPECT_EQ(steps.size(), 2u);
  // The 250th millisecond ends the sleep; the failing answer posted then is also run within this
  // advance, so the flow reaches its end.
  main.advance(1ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(steps.back(), "caught no");
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

// The completion runs while await_suspend is still on the stack, so the flow ends and its callback
// destroys the job before start() has returned. It holds only because neither touches the frame
// afterwards.
TEST(MainTaskTests, SynchronousCompletionAndDoneThatDestroysTheJob) {
  std::unique_ptr<MainJob> job;
  int result = 0;
  auto immediate = [&]() -> MainTask<void> {
    result = co_await awaitCompletion<int>([](Completion<int> done) { done(7); });
  };
  job = std::make_unique<MainJob>(immediate(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    job.reset();
  });
  job->start();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(job, nullptr);
}

TEST(MainTaskTests, AbandonedFlowIgnoresLateResults) {
  ManualExecutor main;
  auto owned = std::make_shared<int>(0);
  Completion<int> late;
  bool ended = false;
  // `keep` is a parameter, so the frame holds its own copy and the use count shows whether the
  // frame lives. The captures stay in the lambda object, which must outlive the job.
  auto waiting = [&](std::shared_ptr<int> keep) -> MainTask<void> {
    *keep = co_await awaitCompletion<int>([&](Completion<int> done) { late = done; });
    co_await sleepFor(main, 1s);
    *keep = -1;
  };
  {
    MainJob job(waiting(owned), [&](std::exception_ptr) { ended = true; });
    job.start();
    ASSERT_TRUE(late);
    EXPECT_EQ(owned.use_count(), 2) << "the frame holds its argument";
  }
  EXPECT_EQ(owned.use_count(), 1) << "destroying the job destroyed the frames";
  // `late` still shares the awaiter's state, but the awaiter's destructor cleared the handle in
  // it, so the 5 is dropped.
  late(5);  // must not resume a destroyed frame
  main.advance(2s);
  // Neither the 5 nor the -1 was written: the flow did not get past its first await.
  EXPECT_EQ(*owned, 0);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tovik
