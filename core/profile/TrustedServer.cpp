/*
 * Writes a server record as a JSON object of host, port and pin and reads it back; the reader
 * returns a new value, and its type_identity argument serves only to select the overload.
 */
#include "core/profile/TrustedServer.hpp"

namespace tovik {

void to_json(Json& j, const TrustedServer& server) {
  j = Json::object();
  js::put(j, "host", server.host);
  js::put(j, "port", server.port);
  js::put(j, "pin", server.pin);
}

TrustedServer fromJSON(const Json& j, std::type_identity<TrustedServer>) {
  return TrustedServer{js::required<std::string>(j, "host"), js::required<std::int64_t>(j, "port"),
                         js::required<CertificatePin>(j, "pin")};
}

}  // namespace tovik
