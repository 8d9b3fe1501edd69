// What an OpenVPN profile keeps of its imported configuration: the rendered
// text without key material (the key blocks are kept apart, as secrets), how
// a one-time code joins the password, and whether the tunnel may reconnect.
#pragma once

#include <string>

#include "core/model/Enumeration.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct OpenVPNOptions {
  enum class OTP { none, append, comma };

  // Exactly the importer's rendering; it is parsed and checked again when
  // connecting, never on reading the profile.
  std::string config;
  OTP otp = OTP::none;
  bool reconnect = false;

  friend bool operator==(const OpenVPNOptions&, const OpenVPNOptions&) = default;
};

template <>
struct EnumTable<OpenVPNOptions::OTP> {
  using E = OpenVPNOptions::OTP;
  static constexpr std::string_view name = "OTP";
  static constexpr std::array<std::pair<E, std::string_view>, 3> cases{{
      {E::none, "none"},
      {E::append, "append"},
      {E::comma, "comma"},
  }};
};

void to_json(Json& j, const OpenVPNOptions& options);
void from_json(const Json& j, OpenVPNOptions& options);

}  // namespace tovik
