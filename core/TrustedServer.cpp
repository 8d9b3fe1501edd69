/*
 * Converts a trusted server to and from a JSON object, using the same member names both ways and
 * requiring each one on reading.
 */
#include "core/TrustedServer.hpp"

namespace tovik {

void to_json(Json& j, const TrustedServer& server) {
  j = Json::object();
  js::put(j, "host", server.host);
  js::put(j, "port", server.port);
  js::put(j, "pin", server.pin);
}

void from_json(const Json& j, TrustedServer& server) {
  server = TrustedServer{
      .host = js::required<std::string>(j, "host"),
      .port = js::required<std::int64_t>(j, "port"),
      .pin = js::required<CertificatePin>(j, "pin"),
  };
}

}  // namespace tovik
