// The shared bus client: no bus is a BusError that names the address, a
// connection is a client whose calls give up after the time it was given,
// and an error reads as the peer put it.
#include "platform/dbus/Bus.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/dbus/BusValues.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::dbus {
namespace {

using namespace std::chrono_literals;

TEST(BusTest, NoBusAtTheAddressIsABusErrorNamingIt) {
  try {
    Bus bus = connect("unix:path=/nonexistent/tovik-no-bus", 5s);
    ADD_FAILURE() << "a connection without a bus";
  } catch (const BusError& error) {
    EXPECT_EQ(std::string(error.what()),
              "no system bus at unix:path=/nonexistent/tovik-no-bus: " + std::string(std::strerror(ENOENT)));
  }
}

class BusOnPrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBus::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    bus_.emplace(folder_.path(), folder_.path() / "bus.socket");
  }
  TempDir folder_{"tovik-dbus"};
  std::optional<PrivateBus> bus_;
};

// A peer that holds its name but never reads: a call to it must come back
// failed once the caller's time is up, not hang.
TEST_F(BusOnPrivateBusTest, ACallToAPeerThatNeverAnswersGivesUpInTime) {
  Bus silent = connect(bus_->address(), 5s);
  ASSERT_GE(sd_bus_request_name(silent.get(), "org.example.Silent", 0), 0);

  Bus caller = connect(bus_->address(), 300ms);
  std::uint64_t timeout = 0;
  ASSERT_GE(sd_bus_get_method_call_timeout(caller.get(), &timeout), 0);
  EXPECT_EQ(timeout, 300'000u);
  const char* unique = nullptr;
  EXPECT_GE(sd_bus_get_unique_name(caller.get(), &unique), 0) << "a client that said hello to the bus";

  Error error;
  Message reply;
  const auto started = std::chrono::steady_clock::now();
  const int r = sd_bus_call_method(caller.get(), "org.example.Silent", "/", "org.example.Silent", "Answer",
                                   &error.value, &reply.value, "");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r, -ETIMEDOUT);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 4s);
}

TEST(BusErrorTextTest, ThePeersMessageThenItsNameThenTheCause) {
  struct Case {
    const char* name;
    const char* message;
    int r;
    std::string expected;
  };
  const Case cases[] = {
      {"org.example.Refused", "the link is not ours", -EINVAL, "the link is not ours"},
      {"org.example.Refused", nullptr, -EINVAL, "org.example.Refused"},
      {nullptr, nullptr, -ETIMEDOUT, std::strerror(ETIMEDOUT)},
  };
  for (const auto& c : cases) {
    Error error;
    if (c.name != nullptr) sd_bus_error_set_const(&error.value, c.name, c.message);
    EXPECT_EQ(error.text(c.r), c.expected) << (c.name ? c.name : "no name");
  }
}

}  // namespace
}  // namespace tovik::dbus
