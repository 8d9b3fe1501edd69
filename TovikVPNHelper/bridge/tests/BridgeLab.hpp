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

// Signs in as the gateway's user with tovik-oc-bridge in auth mode, in the
// client's namespace. Throws lab::LabError when the sign-in fails.
inline AuthResult signInWithTheBridge(lab::OcservPeer& gateway) {
  BridgeHost bridge(gateway.lab(), gateway.client(), "auth");
  if (!bridge.untilType("hello")) throw lab::LabError("the auth-mode bridge wrote no hello");
  bridge.send(
      {{"v", 1}, {"type", "start"}, {"mode", "auth"}, {"protocol", "anyconnect"}, {"server", gateway.serverURL()}});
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
