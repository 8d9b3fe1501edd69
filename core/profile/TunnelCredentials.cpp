/*
 * Builds the password line for openvpn and converts the start data of the three engines to and
 * from JSON. The variant is written as an object with one member, named after the alternative it
 * holds, and the reader tries the same names in turn to find out which alternative to rebuild. The
 * records inside go through their own converters.
 */
#include "core/profile/TunnelCredentials.hpp"

#include "core/text/Base64.hpp"

namespace tovik {

std::optional<SecretString> OpenVPNStart::managementPassword(bool concatenate) const {
  if (!password) return std::nullopt;
  std::string line = password->revealed();
  // With password "pw" and code "123456", append gives "pw123456" and comma gives "pw,123456".
  // Without a code the mode plays no part, so no lone comma is added.
  if (otp) {
    switch (otpMode) {
      case OpenVPNOptions::OTP::none:
        // A code that is present is left out of the line in this mode.
        break;
      case OpenVPNOptions::OTP::append:
        line += otp->revealed();
        break;
      case OpenVPNOptions::OTP::comma:
        line += ',';
        line += otp->revealed();
        break;
    }
  }
  // Without an answer the line is final and the flag is not looked at. Moving the line is possible
  // only because this branch returns; the two forms below still read it.
  if (!challengeResponse) return SecretString(std::move(line));
  // With line "pw" and answer "yes" this gives "pwyes", and the other form gives
  // "SCRV1:cHc=:eWVz". There both parts are Base64, so a colon in the password cannot be taken for
  // a separator.
  if (concatenate) return SecretString(line + challengeResponse->revealed());
  // openvpn's management interface form of a static-challenge answer.
  return SecretString("SCRV1:" + base64::encode(line) + ":" + base64::encode(challengeResponse->revealed()));
}

void to_json(Json& j, const IPsecStart& start) {
  j = Json::object();
  js::put(j, "gateway", start.gateway);
  js::put(j, "options", start.options);
  js::put(j, "username", start.username);
  js::put(j, "password", start.password);
  js::put(j, "pre_shared_key", start.preSharedKey);
}

void from_json(const Json& j, IPsecStart& start) {
  start = IPsecStart{
      .gateway = js::required<std::string>(j, "gateway"),
      .options = js::required<IPsecOptions>(j, "options"),
      .username = js::optional<std::string>(j, "username"),
      .password = js::optional<SecretString>(j, "password"),
      .preSharedKey = js::required<SecretString>(j, "pre_shared_key"),
  };
}

void to_json(Json& j, const OpenVPNStart& start) {
  j = Json::object();
  js::put(j, "config", start.config);
  js::put(j, "secrets", start.secrets);
  js::put(j, "username", start.username);
  js::put(j, "password", start.password);
  js::put(j, "otp", start.otp);
  js::put(j, "otp_mode", start.otpMode);
  js::put(j, "challenge_response", start.challengeResponse);
  js::put(j, "reconnect", start.reconnect);
}

void from_json(const Json& j, OpenVPNStart& start) {
  // Stricter than the profile's own OpenVPN options: "otp_mode" and "reconnect" must be stated
  // here, where the profile reader would fill in none and false.
  start = OpenVPNStart{
      .config = js::required<std::string>(j, "config"),
      .secrets = js::required<OpenVPNConfig::Secrets>(j, "secrets"),
      .username = js::optional<std::string>(j, "username"),
      .password = js::optional<SecretString>(j, "password"),
      .otp = js::optional<SecretString>(j, "otp"),
      .otpMode = js::required<OpenVPNOptions::OTP>(j, "otp_mode"),
      .challengeResponse = js::optional<SecretString>(j, "challenge_response"),
      .reconnect = js::required<bool>(j, "reconnect"),
  };
}

void to_json(Json& j, const TunnelCredentials& credentials) {
  j = Json::object();
  std::visit(
      [&](const auto& start) {
        using T = std::decay_t<decltype(start)>;
        // The lambda takes a const reference, hence the decay before the types are compared. The
        // last branch takes whatever is left, so a new alternative in the variant needs its own
        // branch and its own name here.
        if constexpr (std::is_same_v<T, AuthResult>)
          js::put(j, "openconnect", start);
        else if constexpr (std::is_same_v<T, IPsecStart>)
          js::put(j, "ipsec", start);
        else
          js::put(j, "openvpn", start);
      },
      credentials);
}

TunnelCredentials fromJSON(const Json& j, std::type_identity<TunnelCredentials>) {
  // A missing or null member gives no value and the search goes on, but a member of the wrong form
  // throws at once. Since "ipsec" is required, an object with none of the three names fails with
  // an error about that key.
  if (auto result = js::optional<AuthResult>(j, "openconnect")) return std::move(*result);
  if (auto openvpn = js::optional<OpenVPNStart>(j, "openvpn")) return std::move(*openvpn);
  return js::required<IPsecStart>(j, "ipsec");
}

}  // namespace tovik
