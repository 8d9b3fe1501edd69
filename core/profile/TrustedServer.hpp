// A server whose certificate the user chose to trust: host and port as the
// connection named them, and the pin of the accepted certificate's key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct TrustedServer {
  std::string host;
  std::int64_t port = 0;
  CertificatePin pin;

  friend bool operator==(const TrustedServer&, const TrustedServer&) = default;
};

// "host", "port" and "pin", all required.
void to_json(Json& j, const TrustedServer& server);
TrustedServer fromJSON(const Json& j, std::type_identity<TrustedServer>);

}  // namespace tovik

template <>
struct std::hash<tovik::TrustedServer> {
  std::size_t operator()(const tovik::TrustedServer& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.host);
    h = h * 31 + std::hash<std::int64_t>{}(s.port);
    return h * 31 + std::hash<tovik::CertificatePin>{}(s.pin);
  }
};
