// The Qt main thread as the models' executor: tasks posted from any thread
// run on the application's thread, in order, and timers wait their delay.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <thread>
#include <vector>

#include "TovikVPN/qt/QtMainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

TEST(QtMainExecutorTests, RunsPostedTasksAndTimersOnTheApplicationThread) {
  int argc = 1;
  char name[] = "tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtMainExecutor main(&app);
  auto mainThread = std::this_thread::get_id();

  std::vector<int> order;
  bool allOnMain = true;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i)
      main.post([&, i] {
        allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
        order.push_back(i);
      });
  });
  // The worker has ended before the event loop starts, so all 50 tasks are already queued and none
  // has run yet.
  worker.join();

  // Taken before the flow starts, so the time the loop spends on the 50 queued tasks counts
  // towards the measured wait.
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  auto flow = [&]() -> MainTask<void> {
    co_await sleepFor(main, 30ms);
    waited = std::chrono::steady_clock::now() - started;
    allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
  };
  // The end of the flow quits the loop with code 0, the value expected of exec below.
  MainJob job(flow(), [&](std::exception_ptr) { app.quit(); });
  job.start();
  // Without this limit a lost timer would hang the test; after 10 s the loop ends with code 1
  // instead.
  QTimer::singleShot(10s, &app, [&] { app.exit(1); });
  EXPECT_EQ(app.exec(), 0) << "the timer never fired";

  EXPECT_TRUE(allOnMain);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_GE(waited, 30ms);
}

}  // namespace
}  // namespace tovik
