// The sign-in engine of WatchGuard, Sophos and plain OpenVPN profiles. It
// runs no process and talks to no server: it checks that the stored
// configuration is still exactly what the importer produced, asks the user
// for what the configuration needs and the profile does not hold (user name,
// password, one-time code, the answer to a static challenge), and returns the
// OpenVPN start data. Questions openvpn itself raises later are the helper's.
#pragma once

#include <set>
#include <string_view>

#include "TovikEngines/signin/VPNEngine.hpp"

namespace tovik {

class OpenVPNEngine : public VPNEngine {
 public:
  static constexpr std::string_view questionID = "openvpn";

  EngineKind kind() const override { return EngineKind::openvpn; }
  const std::set<Vendor>& supportedVendors() const override { return supportedVendors_; }

  // Uses the request's profile, saved password and OpenVPN key blocks. Fails
  // with ConnectionError (no stage)
  //   invalid_input "the profile has no OpenVPN configuration; import its .ovpn"
  //   invalid_input "the profile's OpenVPN configuration cannot be used: <problem>"
  //   invalid_input "the profile's OpenVPN configuration was changed; import its .ovpn again"
  //   auth_cancelled (no detail) for an answer that is not a submit
  // and with the question's failure unchanged. An incomplete answer, or a
  // password line of 128 bytes or more, is asked again with the reason.
  asio::awaitable<AuthenticatedSession> authenticate(AuthenticationRequest request,
                                                     DelegateChannel& delegate) const override;

 private:
  std::set<Vendor> supportedVendors_{Vendor::watchguard, Vendor::sophos, Vendor::openvpn};
};

}  // namespace tovik
