// A throw-away AnyConnect gateway: Debian's ocserv with a test CA and a password file in a namespace of its own,
// reachable from a client namespace over one veth pair, plus small fakes of the GlobalProtect and FortiGate
// sign-in pages (fake-gateway.py) on request.
//
//   [client] to-server 10.231.0.2/24 <==veth==> to-client 10.231.0.1/24 [server]
//   /etc/resolv.conf: nameserver 10.231.0.1,       ocserv :4443 tcp+udp
//     search lab-outside.test                     ocserv :4444 tcp+udp, groups "Engineering" and "Sales"
//   tunnel pools 10.232.0.0/24 and fd00:232::/48 (10.234.0.0/24 and fd00:234::/48 on :4444), a /64 each,
//   DNS 10.232.0.53, domains "lab.test, corp.lab.test", routes 10.232.0.0/24 and 10.233.0.0/16
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/lab/PeerNetwork.hpp"

namespace tovik::lab {

class OcservPeer : public PeerNetwork {
 public:
  // Why the gateway cannot run here; empty when it can.
  static std::string unavailableReason();

  // Builds the lab and starts both gateways; returns once they accept. Throws LabError.
  OcservPeer();
  OcservPeer(const OcservPeer&) = delete;
  OcservPeer& operator=(const OcservPeer&) = delete;

  const std::string& serverAddress() const { return address_; }
  std::string serverURL() const { return "https://" + address_ + ":4443"; }
  // The second gateway, whose first form asks for the group "Engineering" or "Sales" (label "Sales Team").
  std::string groupsURL() const { return "https://" + address_ + ":4444"; }
  const std::string& serverPin() const { return pin_; }
  std::filesystem::path serverCertificate() const { return lab_.folder() / "server.pem"; }
  std::filesystem::path caCertificate() const { return lab_.folder() / "ca.pem"; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Kills ocserv and its workers; the namespaces stay.
  void stopServer();
  // Starts ocserv again and waits until it accepts; false (with the logs in the lab's folder) when it does not.
  bool startServer();
  // Holds the gateway's packets: a drop rule in the server namespace (nft) for everything sent to its ports, so
  // that a client's connection neither opens nor fails until releaseServer(). Throws LabError.
  void holdServer();
  void releaseServer();

  // A fake "gp" or "fortinet" gateway on the server's address with the lab's certificate, user and password;
  // it lives as long as the lab. False when it does not accept within seconds.
  bool startFakeGateway(const std::string& kind, int port);

  // A program run to its end inside one of the namespaces.
  Result inClient(const std::vector<std::string>& argv) { return lab_.run(*client_, Program{.argv = argv}); }
  Result inServer(const std::vector<std::string>& argv) { return lab_.run(*server_, Program{.argv = argv}); }

 private:
  void writeConfiguration(const std::string& name, int port, const std::string& pool, const std::string& pool6,
                          const std::string& device, const std::string& extra);

  std::string address_ = "10.231.0.1";
  std::string pin_;
  std::string user_ = "tovik";
  std::string password_;
  std::vector<Process> servers_;
  std::vector<Process> fakes_;
};

}  // namespace tovik::lab
