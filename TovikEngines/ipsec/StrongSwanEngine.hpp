// The sign-in engine of Fortinet IPsec profiles (IKEv1 with a pre-shared key
// and optional XAuth), whose tunnels the helper runs with charon. It runs no
// process and contacts no server: it checks the profile's pre-shared key,
// takes its IPsec options (or the defaults of a new profile), and asks the
// user for the XAuth user name and password the profile does not hold.
#pragma once

#include <set>
#include <string_view>

#include "TovikEngines/signin/VPNEngine.hpp"

namespace tovik {

class StrongSwanEngine : public VPNEngine {
 public:
  static constexpr std::string_view questionID = "xauth";

  EngineKind kind() const override { return EngineKind::strongswan; }
  const std::set<Vendor>& supportedVendors() const override { return supportedVendors_; }

  // Uses the request's profile, saved password and pre-shared key. Fails
  // with ConnectionError (no stage)
  //   invalid_input "the profile does not use IPsec"
  //   invalid_input "the profile has no pre-shared key; edit it to enter one"
  //   auth_cancelled (no detail) for an answer that is not a submit or has
  //     no password
  // and with the question's failure unchanged. A missing user name is asked
  // again with the reason.
  asio::awaitable<AuthenticatedSession> authenticate(AuthenticationRequest request,
                                                     DelegateChannel& delegate) const override;

 private:
  std::set<Vendor> supportedVendors_{Vendor::fortinet};
};

}  // namespace tovik
