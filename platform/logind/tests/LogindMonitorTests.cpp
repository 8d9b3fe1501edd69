// The logind notices against a fake login1 on a private bus: sleep and wake,
// the console user as each active session gives it, and no bus at all.
#include "platform/logind/LogindMonitor.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/FakeLogin1.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, on the monitor's thread.
struct Seen {
  std::mutex mutex;
  std::vector<bool> sleeps;
  std::vector<std::optional<uid_t>> users;

  LogindMonitor::Handlers handlers() {
    return {[this](bool sleeping) {
              std::lock_guard lock(mutex);
              sleeps.push_back(sleeping);
            },
            [this](std::optional<uid_t> uid) {
              std::lock_guard lock(mutex);
              users.push_back(uid);
            }};
  }
  // What `list` holds once it has `count` entries, waited for up to ten seconds.
  template <class T>
  std::vector<T> after(const std::vector<T>& list, std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mutex);
      if (list.size() >= count) return list;
    }
    std::lock_guard lock(mutex);
    return list;
  }
  std::vector<std::optional<uid_t>> usersAfter(std::size_t count) { return after(users, count); }
  std::vector<bool> sleepsAfter(std::size_t count) { return after(sleeps, count); }
};

class LogindMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = FakeLogin1::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    login1_.emplace();
  }
  std::optional<FakeLogin1> login1_;
};

TEST_F(LogindMonitorTest, ReportsSleepAndWake) {
  Seen seen;
  LogindMonitor monitor(login1_->address(), seen.handlers());
  login1_->sleep();
  login1_->wake();
  EXPECT_EQ(seen.sleepsAfter(2), (std::vector<bool>{true, false}));
}

TEST_F(LogindMonitorTest, ReportsTheConsoleUserOfEveryActiveSessionAndNobodyForAGreeter) {
  Seen seen;
  LogindMonitor monitor(login1_->address(), seen.handlers());
  login1_->activate("c1", 1000);
  login1_->activate("c2", 0, "greeter");
  login1_->activate("c3", 1001);
  login1_->deactivate();
  login1_->activate("c3", 1001);  // the same user again is reported again
  EXPECT_EQ(seen.usersAfter(5), (std::vector<std::optional<uid_t>>{1000, std::nullopt, 1001, std::nullopt, 1001}));
  // Nothing was reported at the start, and nothing of sleep.
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.sleeps.empty());
}

TEST(LogindMonitorWithoutBusTest, RefusesToStartWithoutABus) {
  try {
    LogindMonitor monitor("unix:path=/nonexistent/tovik-no-bus", {});
    ADD_FAILURE() << "a monitor without a bus";
  } catch (const LogindError& error) {
    EXPECT_NE(std::string(error.what()).find("no system bus at unix:path=/nonexistent/tovik-no-bus"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace tovik
