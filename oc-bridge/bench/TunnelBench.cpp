// How fast tovik-oc-bridge brings a tunnel up and carries it: against ocserv
// in the test lab, the connect time (start line to "connected") and iperf3's
// TCP throughput across the tunnel in both directions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "oc-bridge/tests/BridgeHost.hpp"
#include "tests/lab/OcservPeer.hpp"

using namespace tovik::testing;
using tovik::lab::OcservPeer;

namespace {

// An odd count gives the median a middle element: with 3 rounds it is index 1 of the sorted times.
constexpr int kRounds = 3;

// Returns only after the hello line, so the process has started and can take its start line before
// a caller starts its clock.
std::unique_ptr<BridgeHost> bridgeIn(OcservPeer& lab, const char* mode) {
  auto bridge = std::make_unique<BridgeHost>(lab.lab(), lab.client(), mode);
  if (!bridge->untilType("hello")) throw std::runtime_error("the bridge wrote no hello");
  return bridge;
}

// Runs a whole auth mode and waits for that bridge to exit, so it is gone before the connect
// bridge starts. The result line carries the cookie and the pin that connect mode needs.
Json signIn(OcservPeer& lab) {
  auto bridge = bridgeIn(lab, "auth");
  bridge->send(
      {{"v", 1}, {"type", "start"}, {"mode", "auth"}, {"protocol", "anyconnect"}, {"server", lab.serverURL()}});
  Json result = signInAs(*bridge, lab.user(), lab.password());
  if (result.is_null() || result["type"] != "result") throw std::runtime_error("sign-in failed");
  bridge->wait();
  return result;
}

// The client sends by default; with -R the server sends. Both directions read the receiver's
// total, so only data that arrived counts, and 250000000 bits per second comes out as 250.
double megabitsPerSecond(OcservPeer& lab, const std::string& server, bool reverse) {
  std::vector<std::string> argv = {"iperf3", "-J", "-t", "5", "-c", server};
  if (reverse) argv.push_back("-R");
  auto result = lab.lab().run(lab.client(), {.argv = argv});
  if (result.status != 0) throw std::runtime_error("iperf3 failed: " + result.output.substr(0, 400));
  return Json::parse(result.output)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

}  // namespace

int main() {
  try {
    OcservPeer lab;
    auto iperf = lab.lab().start(lab.server(), {.argv = {"iperf3", "-s"}, .log = lab.folder() / "iperf3.log"});
    // The wait also ends when iperf3 exits early, so a failed start does not use up the 10
    // seconds. That is why running() is asked again afterwards.
    if (!tovik::lab::waitUntil([&] { return !iperf.running() || lab.server().listens("tcp", 5201); }, 10s) ||
        !iperf.running())
      throw std::runtime_error("cannot start iperf3 in the lab");
    std::vector<double> connectMilliseconds;
    double up = 0, down = 0;
    for (int round = 0; round < kRounds; ++round) {
      Json result = signIn(lab);
      auto bridge = bridgeIn(lab, "connect");
      // The clock starts after sign-in and hello, which keeps both out of the connect time.
      auto started = std::chrono::steady_clock::now();
      bridge->send(connectStartFrom(result, "/usr/share/vpnc-scripts/vpnc-script"));
      if (!bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s))
        throw std::runtime_error("the tunnel did not come up");
      connectMilliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      // Throughput is measured in the last round only, after its connect time is stored and while
      // its tunnel is still up.
      if (round == kRounds - 1) {
        // The gateway's end of the tunnel is the first address of ocserv's pool.
        up = megabitsPerSecond(lab, "10.232.0.1", false);
        down = megabitsPerSecond(lab, "10.232.0.1", true);
      }
      // The bridge must be gone before the next round, or two tunnels would overlap and disturb
      // the timing.
      bridge->send({{"v", 1}, {"type", "cancel"}});
      bridge->wait(60s);
    }
    std::sort(connectMilliseconds.begin(), connectMilliseconds.end());
    printf("tovik-oc-bridge against ocserv (AnyConnect, DTLS when offered):\n");
    printf("  connect time  %.0f ms (median of %d; start line to \"connected\")\n",
           connectMilliseconds[connectMilliseconds.size() / 2], kRounds);
    printf("  throughput    %.0f Mbit/s client to gateway, %.0f Mbit/s gateway to client (iperf3 TCP, 5 s)\n", up,
           down);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "oc_bridge_tunnel_bench: " << e.what() << "\n";
    return 1;
  }
}
