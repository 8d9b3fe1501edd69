#include "helper-protocol/XPCPayload.hpp"

namespace tovik::XPCPayload {

std::string encodeJSON(const Json& body) {
  Json envelope = Json::object();
  envelope["v"] = currentVersion;
  envelope["body"] = body;
  std::string text = TovikJSON::encode(std::move(envelope));
  // The platform writer escapes every slash; in JSON text a slash can only
  // stand inside a string, so each one is replaced.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/')
      out += "\\/";
    else
      out.push_back(c);
  }
  return out;
}

Json openEnvelope(std::string_view bytes) {
  Json envelope = TovikJSON::parse(bytes);
  auto version = js::required<std::int64_t>(envelope, "v");
  if (version != currentVersion) throw PayloadError::unsupportedVersion(version);
  return envelope;
}

}  // namespace tovik::XPCPayload
