// What the bridge supervisor's lab tests and benchmark share: one ocserv
// gateway for the whole program, the sign-in with the bridge's auth mode as
// the application does it, the connect start the tunnel service builds from
// its result, and a place in the client's namespace to spawn a bridge from.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/bridge/BridgeMessage.hpp"
#include "core/bridge/BridgeStart.hpp"
#include "oc-bridge/tests/BridgeHost.hpp"
#include "tests/lab/OcservPeer.hpp"

namespace tovik::testing {

// Our pinned vpnc-script, as the bundle carries it.
inline std::string pinnedVpncScript() { return std::string(TOVIK_SOURCE_DIR) + "/share/vpnc-script"; }

// The program's gateway: built at the first call and removed when the
// program ends. Throws lab::LabError when it cannot be built (then on every
// call, with the same reason).
inline lab::OcservPeer& bridgeGateway() {
  static std::string failure;
  static std::unique_ptr<lab::OcservPeer> gateway = [] {
    try {
      return std::make_unique<lab::OcservPeer>();
    } catch (const std::exception& e) {
      failure = e.what();
      return std::unique_ptr<lab::OcservPeer>();
    }
  }();
  if (!gateway) throw lab::LabError("the gateway did not start: " + failure);
  return *gateway;
}

// A third gateway beside the lab's two, on the same server with the same
// certificate and users, that pushes no routes: its tunnel takes all traffic
// (the default route) and its DNS answers every query. Started at the first
// call; its URL. Throws lab::LabError when it does not start.
inline std::string fullTunnelURL(lab::OcservPeer& gateway) {
  static lab::Process server;
  constexpr int port = 4445;
  if (!server.running()) {
    const std::string folder = gateway.folder().string();
    gateway.lab().writeFile(gateway.folder() / "ocserv-full.conf",
                            "auth = \"plain[passwd=" + folder +
                                "/ocpasswd]\"\n"
                                "listen-host = " +
                                gateway.serverAddress() +
                                "\n"
                                "tcp-port = " +
                                std::to_string(port) + "\nudp-port = " + std::to_string(port) +
                                "\n"
                                "socket-file = " +
                                folder +
                                "/ocserv-full.sock\n"
                                "pid-file = " +
                                folder +
                                "/ocserv-full.pid\n"
                                "server-cert = " +
                                folder + "/server.pem\nserver-key = " + folder +
                                "/server.key\n"
                                "isolate-workers = false\nmax-clients = 16\nmax-same-clients = 0\nrate-limit-ms = 0\n"
                                "max-ban-score = 0\nmin-reauth-time = 0\nauth-timeout = 240\ncookie-timeout = 300\n"
                                "deny-roaming = false\nkeepalive = 32400\ndpd = 90\ntry-mtu-discovery = false\n"
                                "use-occtl = false\nlog-level = 2\ndevice = vpnf\npredictable-ips = true\n"
                                "ipv4-network = 10.236.0.0\nipv4-netmask = 255.255.255.0\n"
                                "dns = 10.236.0.53\ndefault-domain = full.lab.test\n"
                                "cisco-client-compat = true\ndtls-legacy = true\n");
    server =
        gateway.lab().start(gateway.server(), lab::Program{.argv = {"ocserv", "-f", "-c", folder + "/ocserv-full.conf"},
                                                           .log = gateway.folder() / "ocserv-full.log",
                                                           .privateRun = true});
    if (!lab::waitUntil([&] { return !server.running() || gateway.client().tcpAccepts(gateway.serverAddress(), port); },
                        std::chrono::seconds(20)) ||
        !server.running())
      throw lab::LabError("the full-tunnel ocserv did not start: " +
                          lab::readFile(gateway.folder() / "ocserv-full.log"));
  }
  return "https://" + gateway.serverAddress() + ":" + std::to_string(port);
}

// Signs in as the gateway's user with tovik-oc-bridge in auth mode, in the
// client's namespace, at `server` (the lab's first gateway when empty).
// Throws lab::LabError when the sign-in fails.
inline AuthResult signInWithTheBridge(lab::OcservPeer& gateway, const std::string& server = {}) {
  BridgeHost bridge(gateway.lab(), gateway.client(), "auth");
  if (!bridge.untilType("hello")) throw lab::LabError("the auth-mode bridge wrote no hello");
  bridge.send({{"v", 1},
               {"type", "start"},
               {"mode", "auth"},
               {"protocol", "anyconnect"},
               {"server", server.empty() ? gateway.serverURL() : server}});
  Json result = signInAs(bridge, gateway.user(), gateway.password());
  bridge.wait();
  if (result.is_null() || result["type"] != "result") throw lab::LabError("the sign-in failed: " + result.dump());
  return std::get<AuthResult>(std::get<BridgeEvent>(BridgeMessage::decode(result.dump()).value).value);
}

// The connect start the tunnel service builds from a sign-in's result.
inline ConnectStart connectStartFor(const AuthResult& result) {
  return ConnectStart{.vpnProtocol = result.vpnProtocol,
                      .connectURL = result.connectURL,
                      .cookie = result.cookie,
                      .serverCertPin = result.fingerprint,
                      .resolve = result.resolve,
                      .vpncScript = pinnedVpncScript(),
                      .reportedOS = ReportedOS::linux64,
                      .logLevel = LogLevel::debug};
}

// Runs `body` on a thread inside the client's network namespace, in a mount
// namespace of its own where /run is a fresh tmpfs (the vpnc-script keeps its
// state there) and /etc/resolv.conf is the namespace's: whatever `body`
// spawns sees only the lab, never the host's files. Throws lab::LabError
// when that place cannot be made; `body` then never runs.
inline void inClientNamespace(lab::OcservPeer& gateway, const std::function<void()>& body) {
  std::string failure;
  std::string resolvConf = gateway.client().resolvConf().string();
  gateway.client()
      .thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
            ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("tovik-bridge-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
          failure = std::string("cannot make the bridge's mount namespace: ") + std::strerror(errno);
          return;
        }
        body();
      })
      .join();
  if (!failure.empty()) throw lab::LabError(failure);
}

}  // namespace tovik::testing
