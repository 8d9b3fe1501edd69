// The text form of dates in force on the current thread. TovikJSON uses
// rfc3339Milliseconds; the helper link's envelope and the usage state file
// select theirs for the extent of one encode or decode.
#pragma once

#include <chrono>

#include "core/json/Json.hpp"

namespace tovik {

using Date = std::chrono::system_clock::time_point;

enum class DateStrategy {
  rfc3339Milliseconds,        // "2025-01-31T08:05:09.042Z"; whole seconds also read
  secondsSinceReferenceDate,  // a number: seconds since 2001-01-01T00:00:00Z
  iso8601Seconds,             // "2025-01-31T08:05:09Z"
};

class DateStrategyScope {
 public:
  explicit DateStrategyScope(DateStrategy strategy);
  ~DateStrategyScope();
  DateStrategyScope(const DateStrategyScope&) = delete;
  DateStrategyScope& operator=(const DateStrategyScope&) = delete;

 private:
  DateStrategy previous_;
};

DateStrategy currentDateStrategy();

// A date in the current thread's form; reading refuses any other form.
Json encodeDate(Date date);
Date decodeDate(const Json& j);

}  // namespace tovik

// Dates inside containers (vectors, optionals) follow the thread's strategy.
template <>
struct nlohmann::adl_serializer<tovik::Date> {
  static void to_json(nlohmann::json& j, const tovik::Date& d) { j = tovik::encodeDate(d); }
  static void from_json(const nlohmann::json& j, tovik::Date& d) { d = tovik::decodeDate(j); }
};
