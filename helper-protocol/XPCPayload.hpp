// The envelope of every argument, reply and event between the application
// and the helper: {"body":B,"v":1}. Written with sorted keys, every "/"
// escaped as "\/", dates as seconds since 2001-01-01T00:00:00Z and
// identifiers in upper case; read with the version checked before the body.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json/TovikJSON.hpp"

namespace tovik {

namespace XPCPayload {

inline constexpr std::int64_t currentVersion = 1;

// The version check's one failure: unsupportedVersion(N).
class PayloadError : public std::exception {
 public:
  static PayloadError unsupportedVersion(std::int64_t version) { return PayloadError(version); }
  std::int64_t version() const noexcept { return version_; }
  const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const PayloadError& a, const PayloadError& b) { return a.version_ == b.version_; }

 private:
  explicit PayloadError(std::int64_t version)
      : version_(version), description_("unsupportedVersion(" + std::to_string(version) + ")") {}
  std::int64_t version_;
  std::string description_;
};

// The envelope's text for a body already in JSON form.
std::string encodeJSON(const Json& body);
// The parsed envelope after the version check (JSONError or PayloadError).
Json openEnvelope(std::string_view bytes);

template <class T>
std::string encode(const T& value) {
  DateStrategyScope scope(DateStrategy::secondsSinceReferenceDate);
  return encodeJSON(Json(value));
}

// A reply as the helper sends it: the payload, or empty data when the value
// cannot be written.
template <class T>
std::string encodeReply(const T& value) noexcept {
  try {
    return encode(value);
  } catch (...) {
    return {};
  }
}

template <class T>
T decode(std::string_view bytes) {
  Json envelope = openEnvelope(bytes);
  DateStrategyScope scope(DateStrategy::secondsSinceReferenceDate);
  return js::required<T>(envelope, "body");
}

}  // namespace XPCPayload

}  // namespace tovik
