// The bridge supervisor driving the real tovik-oc-bridge against Debian's
// ocserv in the lab, with our pinned vpnc-script:
//
//   [client] bridge (spawned by the supervisor here, in the client's network
//            namespace with a mount namespace of its own: /run a tmpfs,
//            /etc/resolv.conf the namespace's) -- tun device, routes
//      to-server 10.231.0.2/24 <==veth==> 10.231.0.1/24 [server] ocserv :4443
//
// The tunnel comes up (tun device with ocserv's address, routes, ping), the
// script leaves DNS alone, and a stop restores the routes; a stop while the
// TLS handshake hangs still ends as a stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>

#include "TovikVPNHelper/bridge/BridgeSupervisor.hpp"
#include "TovikVPNHelper/bridge/tests/BridgeLab.hpp"
#include "TovikVPNHelper/process/tests/ProcessTestSupport.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string describe(const SupervisorOutput& output) {
  std::ostringstream text;
  PrintTo(output, &text);
  if (const auto* event = std::get_if<BridgeEvent>(&output.value)) {
    if (const auto* log = std::get_if<BridgeLog>(&event->value)) text << " log " << log->message;
    if (const auto* error = std::get_if<BridgeError>(&event->value))
      text << " error " << rawValue(error->code) << " " << error->message.value_or("");
    if (const auto* stage = std::get_if<ConnectionStage>(&event->value)) text << " stage " << rawValue(*stage);
  }
  return text.str();
}

std::string describe(const std::vector<SupervisorOutput>& outputs) {
  std::string text;
  for (const auto& output : outputs) text += describe(output) + "\n";
  return text;
}

class BridgeTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { supervisor_.reset(); }

  static lab::OcservPeer& gateway() { return bridgeGateway(); }
  static AuthResult signedIn() { return signInWithTheBridge(gateway()); }

  void startBridge(ConnectStart start, BridgeSupervisor::StopTimings timings = BridgeSupervisor::StopTimings()) {
    supervisor_ = std::make_unique<BridgeSupervisor>(context_.executor(), bridgePath(), std::move(start),
                                                     recorder_.handler(), timings);
    inClientNamespace(gateway(), [&] { supervisor_->start(); });
  }

  bool waitForStage(ConnectionStage stage, Clock::duration within = 60s) {
    return lab::waitUntil(
        [&] {
          for (const auto& output : recorder_.outputs())
            if (output == SupervisorOutput{BridgeEvent{stage}}) return true;
          return false;
        },
        within);
  }

  std::vector<TunnelInfo> tunnelInfos() {
    std::vector<TunnelInfo> found;
    for (const auto& output : recorder_.outputs())
      if (const auto* event = std::get_if<BridgeEvent>(&output.value))
        if (const auto* info = std::get_if<TunnelInfo>(&event->value)) found.push_back(*info);
    return found;
  }

  std::size_t errorEvents() {
    std::size_t n = 0;
    for (const auto& output : recorder_.outputs())
      if (const auto* event = std::get_if<BridgeEvent>(&output.value))
        n += std::holds_alternative<BridgeError>(event->value);
    return n;
  }

  // Every route of the client, in every table, but the kernel's own for the
  // veth's link-local address, which comes whenever the address has settled.
  static std::string clientRoutes() {
    std::string routes;
    std::istringstream all(gateway().inClient({"ip", "route", "show", "table", "all"}).output +
                           gateway().inClient({"ip", "-6", "route", "show", "table", "all"}).output);
    for (std::string line; std::getline(all, line);)
      if (!contains(line, "fe80:")) routes += line + "\n";
    return routes;
  }

  RunningContext context_;
  OutputRecorder recorder_;
  Completions stops_;
  std::unique_ptr<BridgeSupervisor> supervisor_;
};

TEST_F(BridgeTunnelTest, BringsTheTunnelUpAndAStopTakesItDownWithItsRoutes) {
  AuthResult result = signedIn();
  std::string routesBefore = clientRoutes();
  std::string resolvBefore = lab::readFile(gateway().client().resolvConf());

  startBridge(connectStartFor(result));
  ASSERT_TRUE(waitForStage(ConnectionStage::connected)) << describe(recorder_.outputs());
  ASSERT_EQ(tunnelInfos().size(), 1u);
  TunnelInfo info = tunnelInfos()[0];
  EXPECT_TRUE(std::regex_match(info.ifname, std::regex("tun[0-9]+"))) << info.ifname;
  ASSERT_TRUE(info.ipv4);
  EXPECT_TRUE(std::regex_match(info.ipv4->address, std::regex(R"(10\.232\.0\.[0-9]+)"))) << info.ipv4->address;
  EXPECT_EQ(info.dns, (std::vector<std::string>{"10.232.0.53"}));

  // The tun device has ocserv's address and the pushed routes, and carries traffic.
  EXPECT_TRUE(contains(gateway().inClient({"ip", "-o", "-4", "addr", "show", "dev", info.ifname}).output,
                       "inet " + info.ipv4->address));
  std::string routes = clientRoutes();
  EXPECT_TRUE(contains(routes, "10.233.0.0/16 dev " + info.ifname)) << routes;
  std::smatch peer;
  std::string serverAddresses = gateway().inServer({"ip", "-o", "-4", "addr", "show"}).output;
  ASSERT_TRUE(std::regex_search(serverAddresses, peer, std::regex("inet ([0-9.]+) peer " + info.ipv4->address)))
      << serverAddresses;
  EXPECT_EQ(gateway().inClient({"ping", "-c", "1", "-W", "5", peer[1].str()}).status, 0);
  // The script set up the interface and routes and left DNS to the helper.
  EXPECT_EQ(lab::readFile(gateway().client().resolvConf()), resolvBefore);

  auto asked = Clock::now();
  supervisor_->stop(stops_.next());
  ASSERT_TRUE(recorder_.waitForExited(30s));
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  EXPECT_LT(Clock::now() - asked, 15s) << "the bridge did not act on its cancel line";
  auto outputs = recorder_.outputs();
  EXPECT_EQ(outputs.back(), SupervisorOutput{SupervisorOutput::Exited{0}}) << describe(outputs);
  EXPECT_EQ(errorEvents(), 0u) << describe(outputs);
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), SupervisorOutput{BridgeEvent{ConnectionStage::disconnect}}),
            outputs.end())
      << describe(outputs);

  EXPECT_NE(gateway().inClient({"ip", "link", "show", "dev", info.ifname}).status, 0) << "the tun device stayed";
  EXPECT_EQ(clientRoutes(), routesBefore);
  EXPECT_EQ(lab::readFile(gateway().client().resolvConf()), resolvBefore);
  // No output carries the cookie.
  for (const auto& output : outputs) EXPECT_FALSE(contains(describe(output), result.cookie.revealed()));
}

// A gateway that takes the connection and never answers the ClientHello.
// libopenconnect 9.01 waits for the answer in a poll of its socket alone,
// for up to 40 seconds, which neither the cancel line nor the bridge's
// SIGTERM handler (it writes the cancel into the same unread pipe) ends:
// only the escalation's SIGKILL of the group does. No tun device, route or
// DNS setting existed yet, and the tunnel ends as the stop it was.
TEST_F(BridgeTunnelTest, StopWhileTheTLSHandshakeHangsEndsAsAStop) {
  AuthResult result = signedIn();
  int listener = gateway().server().socket(AF_INET, SOCK_STREAM);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeListener{listener};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5443);
  ::inet_pton(AF_INET, gateway().serverAddress().c_str(), &address.sin_addr);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);

  ConnectStart start = connectStartFor(result);
  start.connectURL = *URL::fromString("https://" + gateway().serverAddress() + ":5443/");
  constexpr BridgeSupervisor::StopTimings timings{1s, 2s, 5s};
  startBridge(start, timings);

  // The bridge is in its handshake once its ClientHello has arrived.
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << describe(recorder_.outputs());
  int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  Close closeConnection{connection};
  pollfd hello{connection, POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 30000), 1);

  auto asked = Clock::now();
  supervisor_->stop(stops_.next());
  ASSERT_TRUE(recorder_.waitForExited(60s));
  auto took = Clock::now() - asked;
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  auto outputs = recorder_.outputs();
  EXPECT_EQ(outputs.back(), SupervisorOutput{SupervisorOutput::Exited{0}}) << describe(outputs);
  EXPECT_EQ(errorEvents(), 0u) << describe(outputs);
  // How the end came is said, not hidden.
  ASSERT_GE(outputs.size(), 2u);
  const SupervisorOutput howItEnded{BridgeEvent{BridgeLog{
      LogLevel::warning, std::nullopt,
      "the bridge did not act on its cancel line before the tunnel was set up; the stop ended it with signal 9"}}};
  EXPECT_EQ(outputs[outputs.size() - 2], howItEnded) << describe(outputs);
  std::cout << "a stop during the TLS handshake took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (SIGTERM after "
            << timings.grace.count() << " ms, SIGKILL of the group " << timings.kill.count() << " ms later)\n";
}

}  // namespace
}  // namespace tovik::testing
