// What a successful OpenConnect sign-in yields: the session cookie, where to
// connect, and the certificate and address the tunnel must meet again. It
// travels unchanged from the auth-mode bridge through the application to the
// helper, which builds the connect-mode start from it.
#pragma once

#include <optional>
#include <string>

#include "core/model/Enums.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/model/URL.hpp"

namespace tovik {

// A host name pinned to the one numeric address the sign-in used, so that
// the tunnel does not ask the name service again.
struct ResolvePin {
  std::string host;
  std::string ip;  // IPv4 or IPv6, without brackets

  friend bool operator==(const ResolvePin&, const ResolvePin&) = default;
};

struct AuthResult {
  VPNProtocol vpnProtocol = VPNProtocol::anyconnect;
  SecretString cookie;
  URL connectURL;
  std::string host;
  CertificatePin fingerprint;
  std::optional<ResolvePin> resolve{};

  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

void to_json(Json& j, const ResolvePin& pin);
void from_json(const Json& j, ResolvePin& pin);
void to_json(Json& j, const AuthResult& result);
AuthResult fromJSON(const Json& j, std::type_identity<AuthResult>);

}  // namespace tovik
