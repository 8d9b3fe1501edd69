/*
 * Writes the OpenVPN options as a JSON object and reads them back; only "config" has to be
 * present, while a missing "otp" reads as none and a missing "reconnect" as false.
 */
#include "core/profile/OpenVPNOptions.hpp"

namespace tovik {

void to_json(Json& j, const OpenVPNOptions& options) {
  j = Json::object();
  js::put(j, "config", options.config);
  js::put(j, "otp", options.otp);
  js::put(j, "reconnect", options.reconnect);
}

void from_json(const Json& j, OpenVPNOptions& options) {
  options = OpenVPNOptions{
      .config = js::required<std::string>(j, "config"),
      .otp = js::optional(j, "otp", OpenVPNOptions::OTP::none),
      .reconnect = js::optional(j, "reconnect", false),
  };
}

}  // namespace tovik
