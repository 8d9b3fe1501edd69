// A real IPsec gateway: two namespaces joined by veth, a responder charon in one and, on request, an initiator
// charon in the other with its own strongswan.conf. Both use kernel-libipsec (userspace ESP on an ipsec0 tun
// device) because the test kernels have no ESP, and each has a private /run.
//
//   [client] to-server 198.51.100.1/24 <==veth==> to-client 198.51.100.2/24 [server]
//   initiator charon                               responder charon
//   ipsec0: virtual IP from the pool               lo: 10.99.0.1 (protected subnet)
//
// The responder takes IKEv1 main mode with a pre-shared key plus XAuth, hands out an address of 10.99.1.0/28
// with the DNS server 10.99.0.53 and offers only 10.99.0.0/24 (a split include). A Gateway value changes that:
// aggressive mode in place of main mode, other proposals, more protected subnets (announced with Cisco Unity
// split includes when `unity` is on).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/PeerNetwork.hpp"

namespace tovik::lab {

class CharonPeer : public PeerNetwork {
 public:
  struct Credentials {
    std::string preSharedKey = "tovik test psk 7f3a";
    std::string xauthUser = "alice";
    std::string xauthPassword = "alice xauth 91c2";
  };

  struct Gateway {
    bool aggressive = false;
    // Each "a.b.c.0/24"; the server holds a.b.c.1 on its loopback.
    std::vector<std::string> subnets{protectedSubnet};
    std::string ikeProposals = "aes256-sha256-modp2048, aes128-sha1-modp2048, default";
    std::string espProposals = "aes256-sha256, aes128-sha1, default";
    // The responder announces Cisco Unity and sends its subnets as split includes.
    bool unity = false;
    // The virtual addresses the responder hands out.
    std::string pool = "10.99.1.0/28";
  };

  // Why the gateway cannot run here (not root, a program or plugin missing); empty when it can.
  static std::string unavailableReason();

  // Starts the responder, accepting `responder`. Throws LabError.
  CharonPeer();
  explicit CharonPeer(Credentials responder);
  CharonPeer(Credentials responder, Gateway gateway);
  CharonPeer(const CharonPeer&) = delete;
  CharonPeer& operator=(const CharonPeer&) = delete;

  const Credentials& responderCredentials() const { return credentials_; }
  static constexpr const char* gatewayAddress = "198.51.100.2";
  static constexpr const char* protectedAddress = "10.99.0.1";
  static constexpr const char* protectedSubnet = "10.99.0.0/24";
  static constexpr const char* dnsServer = "10.99.0.53";
  static constexpr const char* poolPrefix = "10.99.1.";

  // The initiator's run folder, its strongswan.conf, its VICI socket and the file its resolve plugin writes in
  // place of resolv.conf.
  std::string initiatorRunFolder() const { return (folder() / "initiator").string(); }
  std::string initiatorConfiguration() const { return initiatorRunFolder() + "/strongswan.conf"; }
  std::string initiatorSocket() const { return initiatorRunFolder() + "/charon.vici"; }
  std::string initiatorResolvConf() const { return initiatorRunFolder() + "/resolv.conf"; }

  // Starts charon in the client namespace and waits until its VICI socket accepts.
  void startInitiator();
  pid_t initiatorPid() const { return initiator_.pid(); }
  pid_t responderPid() const { return responder_.pid(); }

  std::string initiatorLog() const;
  std::string responderLog() const;

  // Sends a UDP datagram from the client namespace to the protected address and waits for its echo. Gives
  // the source address the server saw, or none when the datagram or its echo did not arrive in time.
  std::optional<std::string> udpEcho();
  // Pings the protected address from the client namespace (ICMP echo on a raw socket); true when the reply
  // came within a few seconds.
  bool ping();
  bool ping(const std::string& address);

  // A thread that runs `body` inside the client namespace: sockets it makes and processes it spawns (such as
  // a supervisor's charon) live there. Throws when the namespace cannot be entered.
  std::thread threadInClientNamespace(std::function<void()> body) const { return client_->thread(std::move(body)); }

 private:
  Process startCharon(const NetworkNamespace& where, const std::string& configuration, const std::string& log,
                      const std::string& socket);

  Credentials credentials_;
  Gateway gateway_;
  Process responder_;
  Process initiator_;
};

}  // namespace tovik::lab
