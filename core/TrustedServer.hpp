// One server whose certificate the user chose to trust: kept per profile,
// carried by the SAML sign-in challenge, and reported by the sign-in engines
// for the servers accepted during a sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Secrets.hpp"
#include "core/TovikJSON.hpp"

namespace tovik {

struct TrustedServer {
  std::string host;  // as the connection named it; compared exactly, letter case included
  std::int64_t port = 0;
  CertificatePin pin;

  friend bool operator==(const TrustedServer&, const TrustedServer&) = default;
};

void to_json(Json& j, const TrustedServer& server);
void from_json(const Json& j, TrustedServer& server);

}  // namespace tovik

template <>
struct std::hash<tovik::TrustedServer> {
  std::size_t operator()(const tovik::TrustedServer& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.host);
    h ^= std::hash<std::int64_t>{}(s.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<tovik::CertificatePin>{}(s.pin) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
