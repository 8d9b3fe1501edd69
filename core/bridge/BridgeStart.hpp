// The host's first line to tovik-oc-bridge: what to do in the mode the bridge
// was started in. Auth mode signs in and reports an AuthResult; connect mode
// builds the tunnel with the cookie of an earlier sign-in. On a line the
// start's "mode" stands beside its own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bridge/AuthResult.hpp"
#include "core/model/Enums.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/model/URL.hpp"

namespace tovik {

struct AuthStart {
  VPNProtocol vpnProtocol = VPNProtocol::anyconnect;
  std::string server;                       // a URL or host[:port][/path], as libopenconnect parses it
  std::optional<std::string> username{};    // filled into the gateway's empty user-name input
  std::optional<std::string> usergroup{};   // the path to sign in at when "server" names none
  std::optional<std::string> authgroup{};   // the group to pick when the gateway offers a choice
  std::optional<ReportedOS> reportedOS{};
  std::optional<LogLevel> logLevel{};

  friend bool operator==(const AuthStart&, const AuthStart&) = default;
};

// The ranges the bridge accepts (MTU 576 to 9000, reconnect timeout 0 to
// 3600, an https connect URL) are checked by the bridge, not here.
struct ConnectStart {
  VPNProtocol vpnProtocol = VPNProtocol::anyconnect;
  URL connectURL;
  SecretString cookie;
  CertificatePin serverCertPin;  // the only server certificate the tunnel may meet
  std::optional<ResolvePin> resolve{};
  std::string vpncScript;  // absolute path of the script that configures the interface
  std::optional<ReportedOS> reportedOS{};
  std::optional<std::int64_t> mtu{};
  std::optional<bool> disableUDP{};
  std::optional<std::int64_t> reconnectTimeout{};  // seconds
  std::optional<LogLevel> logLevel{};

  friend bool operator==(const ConnectStart&, const ConnectStart&) = default;
};

// "mode" = "auth" or "connect".
struct BridgeStart {
  std::variant<AuthStart, ConnectStart> value;

  friend bool operator==(const BridgeStart&, const BridgeStart&) = default;
};

void to_json(Json& j, const AuthStart& start);
void from_json(const Json& j, AuthStart& start);
void to_json(Json& j, const ConnectStart& start);
ConnectStart fromJSON(const Json& j, std::type_identity<ConnectStart>);
// An unknown "mode" throws BridgeProtocolError invalidMessage.
void to_json(Json& j, const BridgeStart& start);
void from_json(const Json& j, BridgeStart& start);

}  // namespace tovik
