// A real IPsec gateway for tests: two network namespaces joined by veth, a
// responder charon in one and, on request, an initiator charon in the other
// with its own strongswan.conf. Test-only: both charons use kernel-libipsec
// (userspace ESP on an ipsec0 tun device) because the test kernels have no
// ESP.
//
//   client namespace                      server namespace
//   tvkc<pid>-<n> 198.51.100.1/24 <-veth-> tvks<pid>-<n> 198.51.100.2/24
//   initiator charon                      responder charon (private /run)
//   ipsec0: virtual IP from the pool      lo: 10.99.0.1 (protected subnet)
//
// The responder takes IKEv1 main mode with a pre-shared key plus XAuth,
// hands out an address of 10.99.1.0/28 with the DNS server 10.99.0.53 and
// offers only 10.99.0.0/24 (a split include).
//
// Everything lives under names made from the process id and a counter. A
// guardian process, started before the first change, removes the namespaces,
// their processes and the temporary folder when this object goes away or the
// test process dies in any way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tovik::harness {

class CharonTestNetwork {
 public:
  struct Credentials {
    std::string preSharedKey = "tovik test psk 7f3a";
    std::string xauthUser = "alice";
    std::string xauthPassword = "alice xauth 91c2";
  };

  // What the responder accepts. Throws std::runtime_error when a step
  // fails; what was set up by then is removed again.
  CharonTestNetwork();
  explicit CharonTestNetwork(Credentials responder);
  ~CharonTestNetwork();
  CharonTestNetwork(const CharonTestNetwork&) = delete;
  CharonTestNetwork& operator=(const CharonTestNetwork&) = delete;

  // Why the network cannot run here (not root, a program or plugin
  // missing); empty when it can.
  static std::string unavailableReason();

  const Credentials& responderCredentials() const { return credentials_; }
  static constexpr const char* gatewayAddress = "198.51.100.2";
  static constexpr const char* protectedAddress = "10.99.0.1";
  static constexpr const char* protectedSubnet = "10.99.0.0/24";
  static constexpr const char* dnsServer = "10.99.0.53";
  static constexpr const char* poolPrefix = "10.99.1.";

  const std::string& clientNamespace() const { return clientNamespace_; }
  const std::string& serverNamespace() const { return serverNamespace_; }
  // The temporary folder holding every file of this network.
  const std::string& folder() const { return folder_; }

  // The initiator's run folder, its strongswan.conf, its VICI socket and the
  // file its resolve plugin writes in place of resolv.conf.
  std::string initiatorRunFolder() const { return folder_ + "/initiator"; }
  std::string initiatorConfiguration() const { return folder_ + "/initiator/strongswan.conf"; }
  std::string initiatorSocket() const { return folder_ + "/initiator/charon.vici"; }
  std::string initiatorResolvConf() const { return folder_ + "/initiator/resolv.conf"; }

  // Starts charon in the client namespace (in a mount namespace of its own
  // with a private /run) and waits until its VICI socket accepts.
  void startInitiator();
  pid_t initiatorPid() const { return initiator_.value_or(-1); }
  pid_t responderPid() const { return responder_.value_or(-1); }

  std::string initiatorLog() const;
  std::string responderLog() const;

  // Sends a UDP datagram from the client namespace to the protected
  // address and waits for its echo. Gives the source address the server
  // saw, or none when the datagram or its echo did not arrive in time.
  std::optional<std::string> udpEcho();

  // Pings the protected address from the client namespace (ICMP echo on a
  // raw socket); true when the reply came within a few seconds.
  bool ping();

  // A thread that runs `body` inside the client namespace: sockets it makes
  // and processes it spawns (such as a supervisor's charon) live there.
  // Throws when the namespace cannot be entered.
  std::thread threadInClientNamespace(std::function<void()> body) const;

 private:
  void setUp();
  void startGuardian();
  void tearDown() noexcept;
  pid_t startCharon(const std::string& netns, const std::string& configuration, const std::string& log,
                    const std::string& socket);

  Credentials credentials_;
  std::string clientNamespace_;
  std::string serverNamespace_;
  std::string clientLink_;
  std::string serverLink_;
  std::string folder_;
  int guardianPipe_ = -1;
  pid_t guardian_ = -1;
  std::optional<pid_t> responder_;
  std::optional<pid_t> initiator_;
};

}  // namespace tovik::harness
