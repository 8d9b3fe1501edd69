// What a successful sign-in yields: the start data for the helper, the
// servers whose certificate the user accepted on the way, and a password
// the user asked to remember.
#pragma once

#include <optional>
#include <vector>

#include "core/model/Secrets.hpp"
#include "core/profile/TrustedServer.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace tovik {

struct AuthenticatedSession {
  TunnelCredentials credentials;
  std::vector<TrustedServer> acceptedServers{};  // in the order accepted
  std::optional<SecretString> passwordToRemember{};

  friend bool operator==(const AuthenticatedSession&, const AuthenticatedSession&) = default;
};

}  // namespace tovik
