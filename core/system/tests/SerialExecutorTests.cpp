// The worker behind the serialised services: order, waiting for results,
// nesting, failures and the bound on queued work.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/system/SerialExecutor.hpp"

namespace tovik {
namespace {

TEST(SerialExecutor, RunsInQueueOrderOneAtATimeAndDrainsOnDestruction) {
  std::vector<int> seen;  // touched only by the worker
  std::atomic<int> inside{0};
  bool overlapped = false;
  {
    SerialExecutor executor;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i)
          executor.post(
              [&, t, i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                seen.push_back(t * 1000 + i);
                inside.fetch_sub(1);
              },
              8);  // a small bound: producers wait for room
      });
    for (auto& p : producers) p.join();
  }
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(overlapped);
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's tasks in its own order
    last[v / 1000] = v % 1000;
  }
}

TEST(SerialExecutor, RunReturnsResultsAndExceptionsAndMayNest) {
  SerialExecutor executor;
  EXPECT_EQ(executor.run([&] { return executor.run([] { return 41; }) + 1; }), 42);
  EXPECT_THROW(executor.run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  executor.post([] { throw std::runtime_error("lost"); });
  EXPECT_EQ(executor.run([] { return 7; }), 7);  // the worker survived
}

}  // namespace
}  // namespace tovik
