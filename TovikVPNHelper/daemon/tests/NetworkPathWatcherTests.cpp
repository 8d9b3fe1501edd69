// The network path watcher: the signature of a path, and the watcher in a
// lab namespace with two uplinks and a full tunnel.
//
//      a (10.1.0.1) ── to-a ┐
//                           path ── tun0 (10.8.0.2, a full tunnel's own default route)
//      b (10.2.0.1) ── to-b ┘
#include "TovikVPNHelper/daemon/NetworkPathWatcher.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/lab/Lab.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Link = RtnetlinkWatch::Link;

TEST(NetworkPathSignatureTest, NamesThePhysicalLinkTrafficLeavesThrough) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::optional<std::string> previousLead;
    std::string signature;
  };
  const Case cases[] = {
      {"nothing usable", {}, "eth0", "offline"},
      {"tunnel interfaces only", {{5, "tun0", 0}, {6, "ppp0", std::nullopt}}, std::nullopt, "none"},
      {"the default route's link", {{2, "eth0", 100}, {3, "wlan0", 600}}, "wlan0", "eth0"},
      {"a tunnel ahead of it", {{5, "tun0", 0}, {2, "eth0", 100}}, "eth0", "eth0"},
      {"no default route: the first by index",
       {{2, "eth0", std::nullopt}, {3, "wlan0", std::nullopt}},
       std::nullopt,
       "eth0"},
      {"no physical default route: the link that led",
       {{5, "tun0", 0}, {2, "eth0", std::nullopt}, {3, "wlan0", std::nullopt}},
       "wlan0",
       "wlan0"},
      {"a tunnel took the default route of the link that led, beside a second uplink's",
       {{5, "tun0", 0}, {3, "wlan0", 600}, {2, "eth0", std::nullopt}},
       "eth0",
       "eth0"},
      {"the link that led is gone", {{5, "tun0", 0}, {2, "eth0", std::nullopt}}, "wlan0", "eth0"},
      {"a default route leads over the link that led", {{3, "wlan0", 600}, {2, "eth0", std::nullopt}}, "eth0", "wlan0"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkPathWatcher::signature(c.links, c.previousLead), c.signature) << c.name;
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

// An engine the helper starts must get none of the watcher's sockets.
TEST(NetworkPathWatcherDescriptorsTest, NoneReachesAChild) {
  asio::io_context io;
  const auto before = openDescriptors();
  auto watcher = NetworkPathWatcher::create(io.get_executor(), [](const std::string&) {});
  std::size_t added = 0;
  for (int fd : openDescriptors()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (before.contains(fd) || flags < 0) continue;  // the listing's own descriptor is gone by now
    ++added;
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(added, 2u);
}

class NetworkPathWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = lab::Lab::unavailableReason({"/dev/net/tun"}); !reason.empty()) GTEST_SKIP() << reason;
    lab_.emplace();
    path_ = &lab_->addNamespace("path");
    lab_->join(*path_, "10.1.0.2/24", lab_->addNamespace("a"), "10.1.0.1/24");
    lab_->join(*path_, "10.2.0.2/24", lab_->addNamespace("b"), "10.2.0.1/24");
    ip({"route", "add", "default", "via", "10.1.0.1", "dev", "to-a"});

    // The watcher's sockets are made inside the namespace; it runs here.
    path_
        ->thread([&] {
          watcher_ = NetworkPathWatcher::create(io_.get_executor(), [this](const std::string& reason) {
            std::lock_guard lock(mutex_);
            reports_.push_back(reason);
          });
        })
        .join();
    ioThread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (watcher_) watcher_->stop();
    work_.reset();
    if (ioThread_.joinable()) ioThread_.join();
    if (tun_ >= 0) ::close(tun_);
  }

  void ip(const std::vector<std::string>& arguments) { lab_->ip(*path_, arguments); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits for the next settle after `count` of them, and gives its signature.
  std::optional<std::string> settleAfter(std::uint64_t count) {
    EXPECT_TRUE(lab::waitUntil([&] { return watcher_->settled().count > count; }, 10s)) << "nothing settled";
    return watcher_->settled().signature;
  }

  // A tun device in the namespace with carrier: this test holds it open, as
  // an engine would.
  void openTunnel() {
    path_
        ->thread([&] {
          tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
          ifreq request{};
          request.ifr_flags = IFF_TUN | IFF_NO_PI;
          std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
          if (tun_ >= 0 && ::ioctl(tun_, TUNSETIFF, &request) != 0) {
            ::close(tun_);
            tun_ = -1;
          }
        })
        .join();
    ASSERT_GE(tun_, 0);
  }

  std::optional<lab::Lab> lab_;
  lab::NetworkNamespace* path_ = nullptr;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread ioThread_;
  std::shared_ptr<NetworkPathWatcher> watcher_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  int tun_ = -1;
};

TEST_F(NetworkPathWatcherTest, ReportsOnceWhenTheDefaultRouteMovesAndNeverForATunnelOrAShortFlap) {
  watcher_->start();
  // The first path settles without a report.
  EXPECT_EQ(settleAfter(0), "to-a");
  EXPECT_EQ(reports(), std::vector<std::string>{});

  // The default route moves to the other uplink: one report, two seconds on.
  auto settles = watcher_->settled().count;
  const auto moved = lab::Clock::now();
  ip({"route", "replace", "default", "via", "10.2.0.1", "dev", "to-b"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  EXPECT_GE(lab::Clock::now() - moved, 1900ms);
  EXPECT_EQ(reports(), std::vector<std::string>{"the network changed from to-a to to-b"});

  // A full tunnel comes up with its own default route in place of the
  // uplink's, and goes again: the path still leaves through to-b.
  openTunnel();
  settles = watcher_->settled().count;
  ip({"addr", "add", "10.8.0.2/24", "dev", "tun0"});
  ip({"link", "set", "tun0", "up"});
  ip({"route", "replace", "default", "dev", "tun0"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  settles = watcher_->settled().count;
  ::close(tun_);
  tun_ = -1;
  EXPECT_EQ(settleAfter(settles), "to-b");
  settles = watcher_->settled().count;
  ip({"route", "add", "default", "via", "10.2.0.1", "dev", "to-b"});
  EXPECT_EQ(settleAfter(settles), "to-b");

  // The same beside a second uplink with a default route of its own, the
  // tunnel taking the leading one's away first and then adding its own (the
  // order openvpn uses): the second uplink never takes the lead.
  settles = watcher_->settled().count;
  ip({"route", "add", "default", "via", "10.1.0.1", "dev", "to-a", "metric", "600"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  openTunnel();
  settles = watcher_->settled().count;
  ip({"addr", "add", "10.8.0.2/24", "dev", "tun0"});
  ip({"link", "set", "tun0", "up"});
  ip({"route", "del", "default", "via", "10.2.0.1", "dev", "to-b"});
  ip({"route", "add", "default", "dev", "tun0"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  settles = watcher_->settled().count;
  ::close(tun_);
  tun_ = -1;
  ip({"route", "add", "default", "via", "10.2.0.1", "dev", "to-b"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  settles = watcher_->settled().count;
  ip({"route", "del", "default", "via", "10.1.0.1", "dev", "to-a", "metric", "600"});
  EXPECT_EQ(settleAfter(settles), "to-b");

  // The default route goes to the other uplink and comes back within two
  // seconds: judged by where it ended.
  settles = watcher_->settled().count;
  ip({"route", "replace", "default", "via", "10.1.0.1", "dev", "to-a"});
  std::this_thread::sleep_for(300ms);  // the flap itself, not a wait for readiness
  ip({"route", "replace", "default", "via", "10.2.0.1", "dev", "to-b"});
  EXPECT_EQ(settleAfter(settles), "to-b");
  EXPECT_EQ(watcher_->settled().count, settles + 1) << "a flap settles once";

  EXPECT_EQ(reports(), std::vector<std::string>{"the network changed from to-a to to-b"});
}

}  // namespace
}  // namespace tovik
