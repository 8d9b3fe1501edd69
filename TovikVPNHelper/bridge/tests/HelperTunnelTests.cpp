// The first real tunnel through the helper, end to end: the application's
// road with the real programs in the lab.
//
//   [client] the test signs in with tovik-oc-bridge in auth mode, then talks
//            to the helper (tovik-test-helper, under a temporary root) over
//            its socket; the helper stages the engines, runs the bridge in
//            connect mode with our pinned vpnc-script, publishes the
//            tunnel's DNS in the root's etc/resolv.conf and restores it
//      to-server 10.231.0.2/24 <==veth==> 10.231.0.1/24 [server]
//      default via 10.231.0.1                       ocserv :4445, a full tunnel
//                                                   (10.236.0.0/24, DNS 10.236.0.53)
//
// A start over the socket brings the tunnel up (tun device with ocserv's
// address, DNS, routes, ping), its events reach the owner only, numbered;
// a stop restores DNS and routes exactly. A helper killed with SIGKILL and
// started again ends the orphaned bridge and restores everything; many
// tunnels through one helper leave its descriptors and memory flat; no
// secret reaches a log or an event.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "TovikVPNHelper/bridge/tests/BridgeLab.hpp"
#include "TovikVPNHelper/service/StateFile.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const char* kResolvConf = "nameserver 10.231.0.1\nsearch lab-outside.test\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of one name=value pair of a cookie text.
std::string cookieValue(const std::string& cookie, const std::string& name) {
  std::smatch match;
  return std::regex_search(cookie, match, std::regex("(^|; )" + name + "=([^;]+)")) ? match[2].str() : "";
}

// Every route of the client, in every table, but the kernel's own for the
// veth's link-local address, which comes whenever the address has settled.
std::string clientRoutes(lab::OcservPeer& gateway) {
  std::string routes;
  std::istringstream all(gateway.inClient({"ip", "route", "show", "table", "all"}).output +
                         gateway.inClient({"ip", "-6", "route", "show", "table", "all"}).output);
  for (std::string line; std::getline(all, line);)
    if (!contains(line, "fe80:")) routes += line + "\n";
  return routes;
}

// One subscriber of another uid, in a forked child (only system calls there:
// this process has threads): it subscribes and keeps every byte the helper
// sends until stopped, and then hands them over.
class ForeignSubscriber {
 public:
  ForeignSubscriber(const fs::path& socket, uid_t uid, gid_t gid) {
    const std::string frame = encodeLinkFrame(LinkRequest{1, "subscribe", XPCPayload::encode(EventSubscription{})});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int out[2], stop[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw lab::LabError("pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw lab::LabError("fork failed");
    if (child_ == 0) {
      ::close(out[0]);
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(1);
      static char bytes[1 << 20];
      std::size_t got = 0;
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(p, 2, 120000) <= 0 || (p[1].revents != 0 && (p[0].revents & POLLIN) == 0)) break;
        ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::_exit(::write(out[1], bytes, got) == static_cast<ssize_t>(got) ? 0 : 1);
    }
    ::close(out[1]);
    ::close(stop[0]);
    out_ = out[0];
    stop_ = stop[1];
  }
  ~ForeignSubscriber() {
    if (child_ > 0) received();
  }

  // Stops the child; the payloads of the frames it received: the reply to
  // its subscription first, then the events.
  std::vector<std::string> received() {
    ::close(stop_);
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw lab::LabError("the subscriber child failed (" + std::to_string(status) + ")");
    LinkFrameDecoder decoder;
    decoder.feed(bytes);
    std::vector<std::string> payloads;
    while (auto frame = decoder.next()) {
      if (auto* reply = std::get_if<LinkReply>(&*frame)) payloads.push_back(reply->payload);
      if (auto* event = std::get_if<LinkEvent>(&*frame)) payloads.push_back(event->payload);
    }
    return payloads;
  }

 private:
  pid_t child_ = -1;
  int out_ = -1;
  int stop_ = -1;
};

class HelperTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = HelperLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    // The client has a way out, as a real machine has.
    gateway().lab().ip(gateway().client(), {"route", "replace", "default", "via", gateway().serverAddress()});
  }

  static lab::OcservPeer& gateway() { return bridgeGateway(); }

  // A helper in the client's namespace whose root has a resolv.conf of its own.
  HelperLab& helper(HelperLab::Options options = {}) {
    helper_.emplace(gateway().lab(), gateway().client(), std::move(options));
    fs::create_directories(helper_->root() / "etc");
    gateway().lab().writeFile(resolvConf(), kResolvConf, 0644);
    return *helper_;
  }
  fs::path resolvConf() const { return helper_->paths().resolvConf(); }

  // Signs in and asks the helper for the tunnel, as the application does.
  TunnelStartRequest startRequest(LogLevel level = LogLevel::info) {
    result_ = signInWithTheBridge(gateway(), fullTunnelURL(gateway()));
    return TunnelStartRequest{.sessionID = UUID::random(),
                              .profileID = std::nullopt,
                              .credentials = *result_,
                              .mtu = std::nullopt,
                              .logLevel = level};
  }

  // The events of one tunnel up to `until` (included); each one's payload is
  // kept in payloads_.
  std::vector<TunnelEvent> eventsUntil(HelperLab::Client& client, const std::function<bool(const TunnelEvent&)>& until,
                                       lab::Clock::duration within = 60s) {
    std::vector<TunnelEvent> events;
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto payload = client.nextEvent(deadline - Clock::now());
      if (!payload) break;
      payloads_.push_back(*payload);
      events.push_back(XPCPayload::decode<TunnelEvent>(*payload));
      if (until(events.back())) return events;
    }
    ADD_FAILURE() << "the awaited event did not come; the helper's log:\n" << helper_->log();
    return events;
  }
  static bool isConnected(const TunnelEvent& event) {
    auto* stage = std::get_if<ConnectionStage>(&event.kind);
    return stage && *stage == ConnectionStage::connected;
  }
  static bool isEnded(const TunnelEvent& event) { return std::holds_alternative<TunnelEvent::Ended>(event.kind); }

  // Starts a tunnel over `client` and waits until it is connected.
  TunnelStatus connect(HelperLab::Client& client, LogLevel level = LogLevel::info) {
    auto status =
        client.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(startRequest(level))).get();
    auto events = eventsUntil(client, [&](const TunnelEvent& e) { return isConnected(e) || isEnded(e); });
    if (events.empty() || !isConnected(events.back()))
      throw lab::LabError("the tunnel did not come up; the helper's log:\n" + helper_->log());
    return status;
  }
  void stop(HelperLab::Client& client, const UUID& session) {
    EXPECT_TRUE(client.call<HelperResponse<bool>>("stopTunnel", XPCPayload::encode(TunnelReference{session})).get());
    auto events = eventsUntil(client, isEnded);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<TunnelEvent::Ended>(events.back().kind), TunnelEvent::Ended{}) << payloads_.back();
  }

  std::optional<HelperLab> helper_;
  std::optional<AuthResult> result_;
  std::vector<std::string> payloads_;
};

TEST_F(HelperTunnelTest, StartOverTheSocketBringsTheTunnelUpAndStopRestoresDNSAndRoutes) {
  auto& h = helper({.clientGroup = "nogroup"});
  h.start();
  const std::string routesBefore = clientRoutes(gateway());

  auto owner = h.connect();
  auto backlog =
      owner.call<HelperResponse<std::vector<TunnelEvent>>>("subscribe", XPCPayload::encode(EventSubscription{}));
  EXPECT_TRUE(backlog.get().empty());
  ForeignSubscriber stranger(h.paths().helperSocket(), kNobody, kNogroup);

  TunnelStartRequest request = startRequest(LogLevel::trace);
  auto status = owner.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(request)).get();
  EXPECT_EQ(status.sessionID, request.sessionID);
  auto events = eventsUntil(owner, [](const TunnelEvent& e) { return isConnected(e) || isEnded(e); });
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(isConnected(events.back())) << payloads_.back() << h.log();

  // Numbered from the helper's first event on, one after the other, all of this tunnel.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, std::int64_t(i + 1));
    EXPECT_EQ(events[i].sessionID, request.sessionID);
  }
  std::vector<ConnectionStage> stages;
  std::optional<TunnelInfo> info;
  for (const auto& event : events) {
    if (auto* stage = std::get_if<ConnectionStage>(&event.kind)) stages.push_back(*stage);
    if (auto* tunnel = std::get_if<TunnelInfo>(&event.kind)) info = *tunnel;
  }
  EXPECT_EQ(stages, (std::vector<ConnectionStage>{ConnectionStage::resolve, ConnectionStage::tls,
                                                  ConnectionStage::config, ConnectionStage::tunnel,
                                                  ConnectionStage::routesDNS, ConnectionStage::connected}));
  ASSERT_TRUE(info && info->ipv4);

  // The tunnel: ocserv's address on the tun device, its routes, its DNS.
  EXPECT_TRUE(std::regex_match(info->ifname, std::regex("tun[0-9]+"))) << info->ifname;
  EXPECT_TRUE(contains(gateway().inClient({"ip", "-o", "-4", "addr", "show", "dev", info->ifname}).output,
                       "inet " + info->ipv4->address));
  EXPECT_TRUE(std::regex_match(info->ipv4->address, std::regex(R"(10\.236\.0\.[0-9]+)"))) << info->ipv4->address;
  std::string routes = clientRoutes(gateway());
  EXPECT_TRUE(contains(routes, "default dev " + info->ifname)) << routes;
  std::string resolv = lab::readFile(resolvConf());
  EXPECT_TRUE(contains(resolv, "nameserver 10.236.0.53")) << resolv;
  auto current = owner.call<HelperResponse<std::optional<TunnelStatus>>>("currentTunnel").get();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->stage, ConnectionStage::connected);
  EXPECT_EQ(current->tunnel, info);

  // Traffic through it: the gateway's end of this client's tunnel answers.
  std::smatch peer;
  std::string serverAddresses = gateway().inServer({"ip", "-o", "-4", "addr", "show"}).output;
  ASSERT_TRUE(std::regex_search(serverAddresses, peer, std::regex("inet ([0-9.]+) peer " + info->ipv4->address)))
      << serverAddresses;
  EXPECT_EQ(gateway().inClient({"ping", "-c", "1", "-W", "5", peer[1].str()}).status, 0);

  stop(owner, request.sessionID);
  EXPECT_EQ(lab::readFile(resolvConf()), kResolvConf);
  EXPECT_EQ(clientRoutes(gateway()), routesBefore);
  EXPECT_NE(gateway().inClient({"ip", "link", "show", "dev", info->ifname}).status, 0) << "the tun device stayed";
  EXPECT_FALSE(fs::exists(h.paths().tunnelStateFile()));

  // The other uid's subscriber heard nothing of this tunnel: only the
  // (empty) backlog of its subscription.
  auto heard = stranger.received();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(XPCPayload::decode<HelperResponse<std::vector<TunnelEvent>>>(heard[0]).get().empty());

  // No secret anywhere, at trace level: the helper log, the journal stand-in
  // (the helper's standard error), the events.
  const std::string cookie = result_->cookie.revealed();
  std::vector<std::string> secrets = {cookie, cookieValue(cookie, "webvpn"),
                                      cookieValue(cookie, "openconnect_strapkey"), gateway().password()};
  std::string everything = lab::readFile(h.paths().helperLogFile()) + h.log();
  for (const auto& payload : payloads_) everything += payload;
  EXPECT_FALSE(lab::readFile(h.paths().helperLogFile()).empty());
  EXPECT_TRUE(contains(everything, "Ingested STRAP public key")) << "the trace-level lines did not come";
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_FALSE(contains(everything, secret)) << "a secret in the helper's logs or events";
  }
}

// SIGKILL to the helper while its tunnel runs, then a new helper: it ends
// the orphaned bridge and restores DNS and routes, each of ten times.
TEST_F(HelperTunnelTest, AHelperKilledMidTunnelIsCleanedUpAfterByTheNextOne) {
  auto& h = helper();
  const std::string routesBefore = clientRoutes(gateway());
  constexpr int kRounds = 10;
  int recovered = 0;
  for (int round = 1; round <= kRounds; ++round) {
    h.start();
    auto client = h.connect();
    client.call("subscribe", XPCPayload::encode(EventSubscription{}));
    auto status = connect(client);
    auto contents = StateFile(h.paths().tunnelStateFile()).read();
    ASSERT_TRUE(contents && contents->bridge) << "round " << round;
    const pid_t bridge = contents->bridge->pid;
    ASSERT_TRUE(contains(lab::readFile(resolvConf()), "10.236.0.53"));

    h.process().signal(SIGKILL);
    ASSERT_TRUE(h.waitForExit(10s)) << "round " << round;

    const bool orphanRan = ::kill(bridge, 0) == 0;
    auto restarted = Clock::now();
    h.start();
    bool restored = lab::waitUntil(
        [&] {
          return ::kill(bridge, 0) != 0 && lab::readFile(resolvConf()) == kResolvConf &&
                 clientRoutes(gateway()) == routesBefore && !fs::exists(h.paths().tunnelStateFile());
        },
        10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted);
    EXPECT_TRUE(restored) << "round " << round << ": after 10 s the bridge "
                          << (::kill(bridge, 0) == 0 ? "still runs" : "is gone") << ", resolv.conf:\n"
                          << lab::readFile(resolvConf()) << "routes:\n"
                          << clientRoutes(gateway()) << h.log();
    recovered += restored;
    // This round's recovery line: the last one of the log.
    std::string log = h.log();
    std::string note;
    const std::regex recoveredLine("recovered after tunnel [^\n]*");
    for (std::sregex_iterator match(log.begin(), log.end(), recoveredLine), end; match != end; ++match)
      note = match->str();
    std::cout << "round " << round << ": the bridge " << (orphanRan ? "still ran" : "had gone") << " at the restart; "
              << note << "; restored in " << took.count() << " ms\n";
    h.process().stop();
  }
  std::cout << recovered << " of " << kRounds << " recoveries within 10 s\n";
  EXPECT_EQ(recovered, kRounds);
}

struct Usage {
  std::size_t descriptors = 0;
  long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++usage.descriptors;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
  return usage;
}

TEST_F(HelperTunnelTest, FiftyTunnelsThroughOneHelperLeaveItsDescriptorsAndMemoryFlat) {
  // A sanitized helper keeps what it frees in quarantine, 256 MiB of it by
  // default, which would hide a flat heap behind a growing one.
  auto& h = helper({.environment = {"ASAN_OPTIONS=quarantine_size_mb=4"}});
  h.start();
  auto client = h.connect();
  client.call("subscribe", XPCPayload::encode(EventSubscription{}));
  const pid_t pid = h.process().pid();
  constexpr int kWarmUp = 10;
  constexpr int kCycles = 50;
  Usage warm;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    auto status = connect(client);
    stop(client, status.sessionID);
    if (HasFatalFailure()) return;
    if (cycle == kWarmUp) warm = usageOf(pid);
  }
  Usage last = usageOf(pid);
  std::cout << "after " << kWarmUp << " tunnels: " << warm.descriptors << " descriptors, " << warm.rssKiB
            << " KiB resident; after " << kCycles << ": " << last.descriptors << " descriptors, " << last.rssKiB
            << " KiB resident\n";
  EXPECT_EQ(last.descriptors, warm.descriptors);
  // Flat, with room for the allocator's own slack and the event log, which
  // fills up to its 1000 events over the first tunnels.
  EXPECT_LT(last.rssKiB, warm.rssKiB + warm.rssKiB / 20) << "the helper's memory grew with each tunnel";
}

}  // namespace
}  // namespace tovik::testing
