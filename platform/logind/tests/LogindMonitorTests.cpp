// The logind notices against a fake login1 on a private bus: sleep and wake,
// the console user as each active session gives it, and no bus at all.
#include "platform/logind/LogindMonitor.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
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

// Anyone on the system bus may send a signal, to everyone or to one peer;
// only what logind itself sends is a notice. A peer that forges logind's
// signals (to all, and straight to the monitor) is not heard.
TEST_F(LogindMonitorTest, HearsNoOneButLogind) {
  Seen seen;
  LogindMonitor monitor(login1_->address(), seen.handlers());
  login1_->activate("c1", 1000);
  login1_->activate("c2", 1001);
  ASSERT_EQ(seen.usersAfter(2), (std::vector<std::optional<uid_t>>{1000, 1001}));

  sd_bus* forger = nullptr;
  ASSERT_GE(sd_bus_new(&forger), 0);
  ASSERT_GE(sd_bus_set_address(forger, login1_->address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(forger, 1), 0);
  ASSERT_GE(sd_bus_start(forger), 0);
  // Every peer but the forger and the bus: the monitor is one of them (and
  // login1, which ignores what it is sent).
  std::vector<std::string> peers;
  char** names = nullptr;
  ASSERT_GE(sd_bus_list_names(forger, &names, nullptr), 0);
  const char* self = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(forger, &self), 0);
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    if ((*name)[0] == ':' && std::string(*name) != self) peers.emplace_back(*name);
    std::free(*name);
  }
  std::free(names);
  ASSERT_FALSE(peers.empty());

  auto forge = [&](const std::optional<std::string>& to) {
    sd_bus_message* sleep = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(forger, &sleep, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep"),
              0);
    if (to) {
      ASSERT_GE(sd_bus_message_set_destination(sleep, to->c_str()), 0);
    }
    ASSERT_GE(sd_bus_message_append(sleep, "b", 0), 0);
    ASSERT_GE(sd_bus_send(forger, sleep, nullptr), 0);
    sd_bus_message_unref(sleep);
    // c1 back at the console, of uid 1000, as logind itself would say it.
    sd_bus_message* seat = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(forger, &seat, "/org/freedesktop/login1/seat/seat0",
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged"),
              0);
    if (to) {
      ASSERT_GE(sd_bus_message_set_destination(seat, to->c_str()), 0);
    }
    ASSERT_GE(sd_bus_message_append(seat, "sa{sv}as", "org.freedesktop.login1.Seat", 1, "ActiveSession", "(so)", "c1",
                                    "/org/freedesktop/login1/session/_c1", 0),
              0);
    ASSERT_GE(sd_bus_send(forger, seat, nullptr), 0);
    sd_bus_message_unref(seat);
  };
  forge(std::nullopt);
  for (const auto& peer : peers) forge(peer);
  // A round trip through the bus: it has passed on all the forger sent.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               &error, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(forger);

  // What logind says next is heard, and nothing of the forger before it.
  login1_->sleep();
  login1_->activate("c3", 1002);
  EXPECT_EQ(seen.sleepsAfter(1), (std::vector<bool>{true}));
  EXPECT_EQ(seen.usersAfter(3), (std::vector<std::optional<uid_t>>{1000, 1001, 1002}));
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
