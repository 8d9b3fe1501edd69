/*
 * Converts the host's start message between its structs and flat JSON, in an auth and a connect
 * form. BridgeStart delegates to the writer of the form it holds and adds "mode"; on reading,
 * "mode" decides which decoder runs over the same object. The decoders check that keys are present
 * and convertible, while limits on the values are left to the bridge.
 */
#include "core/bridge/BridgeStart.hpp"

#include "core/bridge/BridgeProtocolError.hpp"

namespace tovik {

void to_json(Json& j, const AuthStart& start) {
  j = Json::object();
  js::put(j, "protocol", start.vpnProtocol);
  js::put(j, "server", start.server);
  js::put(j, "username", start.username);
  js::put(j, "usergroup", start.usergroup);
  js::put(j, "authgroup", start.authgroup);
  js::put(j, "reported_os", start.reportedOS);
  js::put(j, "log_level", start.logLevel);
}

void from_json(const Json& j, AuthStart& start) {
  // Filled by position: username, usergroup and authgroup are neighbours of one type, so swapping
  // two of them here would compile and send each value to the wrong member.
  start = AuthStart{js::required<VPNProtocol>(j, "protocol"),  js::required<std::string>(j, "server"),
                    js::optional<std::string>(j, "username"),  js::optional<std::string>(j, "usergroup"),
                    js::optional<std::string>(j, "authgroup"), js::optional<ReportedOS>(j, "reported_os"),
                    js::optional<LogLevel>(j, "log_level")};
}

void to_json(Json& j, const ConnectStart& start) {
  j = Json::object();
  js::put(j, "protocol", start.vpnProtocol);
  js::put(j, "connect_url", start.connectURL);
  js::put(j, "cookie", start.cookie);
  js::put(j, "server_cert_pin", start.serverCertPin);
  js::put(j, "resolve", start.resolve);
  js::put(j, "vpnc_script", start.vpncScript);
  js::put(j, "reported_os", start.reportedOS);
  js::put(j, "mtu", start.mtu);
  js::put(j, "disable_udp", start.disableUDP);
  js::put(j, "reconnect_timeout", start.reconnectTimeout);
  js::put(j, "log_level", start.logLevel);
}

ConnectStart fromJSON(const Json& j, std::type_identity<ConnectStart>) {
  // Braced initializers run from left to right, so the first bad key in this order is the one
  // reported: with both "protocol" and "cookie" missing, the error comes from "protocol".
  return ConnectStart{js::required<VPNProtocol>(j, "protocol"),
                       js::required<URL>(j, "connect_url"),
                       js::required<SecretString>(j, "cookie"),
                       js::required<CertificatePin>(j, "server_cert_pin"),
                       js::optional<ResolvePin>(j, "resolve"),
                       js::required<std::string>(j, "vpnc_script"),
                       js::optional<ReportedOS>(j, "reported_os"),
                       js::optional<std::int64_t>(j, "mtu"),
                       js::optional<bool>(j, "disable_udp"),
                       js::optional<std::int64_t>(j, "reconnect_timeout"),
                       js::optional<LogLevel>(j, "log_level")};
}

void to_json(Json& j, const BridgeStart& start) {
  if (const auto* auth = std::get_if<AuthStart>(&start.value)) {
    // The form's writer replaces j with a new object, so a "mode" set before this call would be
    // lost.
    to_json(j, *auth);
    j["mode"] = "auth";
  } else {
    to_json(j, std::get<ConnectStart>(start.value));
    j["mode"] = "connect";
  }
}

void from_json(const Json& j, BridgeStart& start) {
  // "mode" is required and has no default. Its names must match the ones to_json writes, since
  // they are plain strings here and no enum table ties the two together.
  auto mode = js::required<std::string>(j, "mode");
  if (mode == "auth")
    start = BridgeStart{js::decode<AuthStart>(j)};
  else if (mode == "connect")
    start = BridgeStart{js::decode<ConnectStart>(j)};
  else
    throw BridgeProtocolError::invalidMessage("unknown start mode " + mode);
}

}  // namespace tovik
