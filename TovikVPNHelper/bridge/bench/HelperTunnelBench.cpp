// What the helper adds to bringing a tunnel up: against ocserv in the lab,
// the connect time through the helper's socket (startTunnel to the
// "connected" event: staging, the bridge supervisor, DNS, the state file)
// and the same tunnel with tovik-oc-bridge driven directly on its pipes
// (spawn to "connected"), the two taken in turns so that the machine's load
// falls on both alike, and their medians' ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <vector>

#include "TovikVPNHelper/bridge/tests/BridgeLab.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "tests/support/HelperLab.hpp"

using namespace tovik;
using namespace tovik::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool connected(const TunnelEvent& event) {
  auto* stage = std::get_if<ConnectionStage>(&event.kind);
  return stage && *stage == ConnectionStage::connected;
}

// Start line to "connected" with the bridge on the bench's own pipes, then a cancel.
double direct(lab::OcservPeer& gateway) {
  AuthResult result = signInWithTheBridge(gateway);
  // As the helper builds it from the same request.
  ConnectStart connect = connectStartFor(result);
  connect.logLevel = LogLevel::info;
  connect.disableUDP = false;
  Json start = Json::parse(BridgeMessage{BridgeInput{BridgeStart{connect}}}.encodedLine());
  auto began = Clock::now();
  BridgeHost bridge(gateway.lab(), gateway.client(), "connect");
  if (!bridge.untilType("hello")) throw lab::LabError("the bridge wrote no hello");
  bridge.send(start);
  if (!bridge.until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s))
    throw lab::LabError("the tunnel did not come up on the bridge's pipes");
  double took = millisecondsSince(began);
  bridge.send({{"v", 1}, {"type", "cancel"}});
  bridge.wait(60s);
  return took;
}

// startTunnel to the "connected" event through the helper, then a stop;
// `replied` gets the time to startTunnel's reply (staging the engines, the
// network snapshot, the state file and the spawn).
double throughTheHelper(lab::OcservPeer& gateway, HelperLab::Client& client, double* replied = nullptr) {
  AuthResult result = signInWithTheBridge(gateway);
  TunnelStartRequest request{
      .sessionID = UUID::random(), .profileID = std::nullopt, .credentials = result, .mtu = std::nullopt};
  auto began = Clock::now();
  client.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(request)).get();
  if (replied) *replied = millisecondsSince(began);
  for (;;) {
    auto event = client.nextEvent<TunnelEvent>(60s);
    if (!event) throw lab::LabError("no event from the helper");
    if (std::holds_alternative<TunnelEvent::Ended>(event->kind)) throw lab::LabError("the tunnel ended");
    if (connected(*event)) break;
  }
  double took = millisecondsSince(began);
  client.call<HelperResponse<bool>>("stopTunnel", XPCPayload::encode(TunnelReference{request.sessionID})).get();
  while (auto event = client.nextEvent<TunnelEvent>(60s))
    if (std::holds_alternative<TunnelEvent::Ended>(event->kind)) break;
  return took;
}

}  // namespace

int main() {
  try {
    if (auto why = HelperLab::unavailableReason(); !why.empty()) throw lab::LabError(why);
    lab::OcservPeer& gateway = bridgeGateway();
    HelperLab helper(gateway.lab(), gateway.client());
    std::filesystem::create_directories(helper.root() / "etc");
    gateway.lab().writeFile(helper.paths().resolvConf(), "nameserver 10.231.0.1\n", 0644);
    helper.start();
    auto client = helper.connect();
    client.call("subscribe", XPCPayload::encode(EventSubscription{}));

    // One of each first, unmeasured: caches, the first staging, ocserv's first worker.
    direct(gateway);
    throughTheHelper(gateway, client);
    std::vector<double> bridgeTimes, helperTimes, replyTimes;
    for (int round = 0; round < kRounds; ++round) {
      bridgeTimes.push_back(direct(gateway));
      double replied = 0;
      helperTimes.push_back(throughTheHelper(gateway, client, &replied));
      replyTimes.push_back(replied);
    }
    double bridge = median(bridgeTimes);
    double helped = median(helperTimes);
    std::printf("tunnel connect time against ocserv (AnyConnect), median of %d, taken in turns:\n", kRounds);
    std::printf("  the bridge driven directly   %7.1f ms (spawn to \"connected\")\n", bridge);
    std::printf("  through the helper           %7.1f ms (startTunnel to the \"connected\" event)\n", helped);
    std::printf("    of which startTunnel's reply %5.1f ms (staging, network snapshot, state file, spawn)\n",
                median(replyTimes));
    std::printf("  the helper adds              %+6.1f %% (aim: under 5 %%)\n", (helped / bridge - 1) * 100);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "helper_bridge_tunnel_bench: " << e.what() << "\n";
    return 1;
  }
}
