// A real openvpn 2.6 server and client in two namespaces. The server runs from construction to destruction;
// the test starts and stops the client, which has a private /run (the lab's folder run/), so what it writes
// to /run/tovikvpn-openvpn lands in runFolder() and never in the host's /run.
//
//   [client] openvpn client, to-server 10.203.0.2/24 <==veth==> to-client 10.203.0.1/24, openvpn server [server]
//            tun 10.8.0.x/24                                                            tun 10.8.0.1/24
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/lab/PeerNetwork.hpp"

namespace tovik::lab {

class OpenVPNPeer : public PeerNetwork {
 public:
  static std::string unavailableReason();

  // Starts the server with `serverLines` added to its configuration (push "...", ...) and returns once it
  // listens. Throws LabError with the server's log when it cannot.
  explicit OpenVPNPeer(const std::vector<std::string>& serverLines);
  OpenVPNPeer(const OpenVPNPeer&) = delete;
  OpenVPNPeer& operator=(const OpenVPNPeer&) = delete;

  // The client's /run/tovikvpn-openvpn, seen from outside its mount namespace.
  std::filesystem::path runFolder() const { return lab_.folder() / "run" / "tovikvpn-openvpn"; }
  std::string clientLog() const { return readFile(lab_.folder() / "client.log"); }
  std::string serverLog() const { return readFile(lab_.folder() / "server.log"); }

  // Starts the openvpn client with `options` added to its command line; its output goes to clientLog().
  void startClient(const std::vector<std::string>& options);
  bool clientRunning() { return clientProcess_.running(); }
  // SIGTERM, which makes openvpn run its --down script, then waits for the end; SIGKILL after `timeout`.
  // The exit status; none when no client was started.
  std::optional<int> stopClient(std::chrono::seconds timeout = std::chrono::seconds(15)) {
    return clientProcess_.stop(timeout);
  }

 private:
  Process serverProcess_;
  Process clientProcess_;
};

}  // namespace tovik::lab
