// One run at a time: starts during a run join it, a waiter may start the
// next run at once, and destroying the flow abandons its run.
#include <gtest/gtest.h>

#include <memory>

#include "platform/mainthread/JoinedFlow.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

class JoinedFlowTest : public ::testing::Test {
 protected:
  ManualExecutor main;
  int runs = 0, ended = 0;
  MainTask<void> oneRun() {
    ++runs;
    co_await sleepFor(main, 1s);
    ++ended;
  }
  std::unique_ptr<JoinedFlow> flow = std::make_unique<JoinedFlow>([this] { return oneRun(); });
};

TEST_F(JoinedFlowTest, StartsDuringARunJoinIt) {
  int told = 0;
  flow->run([&] { ++told; });
  flow->run([&] { ++told; });
  bool awaited = false;
  auto waiter = [&]() -> MainTask<void> {
    co_await flow->joined();
    awaited = true;
  };
  MainJob job(waiter(), [](std::exception_ptr) {});
  job.start();
  EXPECT_TRUE(flow->running());
  main.advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(awaited);
  EXPECT_FALSE(flow->running());
}

TEST_F(JoinedFlowTest, AWaiterMayStartTheNextRunAtOnce) {
  flow->run([&] { flow->run(); });
  main.advance(1s);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flow->running());
  main.advance(1s);
  EXPECT_EQ(ended, 2);
}

TEST_F(JoinedFlowTest, GoingAbandonsTheRun) {
  bool told = false;
  flow->run([&] { told = true; });
  flow.reset();
  main.advance(1s);
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace tovik
