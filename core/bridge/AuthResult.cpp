/*
 * Converts a sign-in result, and the host and address pair it may carry, to and from JSON objects.
 */
#include "core/bridge/AuthResult.hpp"

namespace tovik {

void to_json(Json& j, const ResolvePin& pin) {
  j = Json::object();
  js::put(j, "host", pin.host);
  js::put(j, "ip", pin.ip);
}

void from_json(const Json& j, ResolvePin& pin) {
  // Both members are read as strings, so swapping them would still compile.
  pin = ResolvePin{js::required<std::string>(j, "host"), js::required<std::string>(j, "ip")};
}

void to_json(Json& j, const AuthResult& result) {
  j = Json::object();
  js::put(j, "protocol", result.vpnProtocol);
  js::put(j, "cookie", result.cookie);
  js::put(j, "connect_url", result.connectURL);
  js::put(j, "host", result.host);
  js::put(j, "fingerprint", result.fingerprint);
  js::put(j, "resolve", result.resolve);
}

// Returns a finished value instead of filling in an existing one, so no default-constructed
// AuthResult is needed.
AuthResult fromJSON(const Json& j, std::type_identity<AuthResult>) {
  // Initialisers are positional and must follow the member order; only resolve may be absent.
  return AuthResult{js::required<VPNProtocol>(j, "protocol"),     js::required<SecretString>(j, "cookie"),
                      js::required<URL>(j, "connect_url"),          js::required<std::string>(j, "host"),
                      js::required<CertificatePin>(j, "fingerprint"), js::optional<ResolvePin>(j, "resolve")};
}

}  // namespace tovik
