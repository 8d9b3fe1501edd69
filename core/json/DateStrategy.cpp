/*
 * Turns dates into JSON values and back in whichever form is in force on the current thread. That
 * form lives in a thread-local variable that encodeDate and decodeDate consult on each call, so it
 * reaches dates deep inside a record without being passed along. A DateStrategyScope sets it and
 * puts the previous one back when it ends. Text forms are delegated to TovikJSON, while the
 * numeric form is computed here.
 */
#include "core/json/DateStrategy.hpp"

#include <cmath>
#include <cstdint>

#include "core/json/JSONError.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

namespace {

thread_local DateStrategy tlsStrategy = DateStrategy::rfc3339Milliseconds;

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t kReferenceDateUnix = 978307200;

}  // namespace

// The old value is saved in the initialiser, before the body overwrites it, so nested scopes
// unwind correctly. A scope must end on the thread that created it, in reverse order of creation.
DateStrategyScope::DateStrategyScope(DateStrategy strategy) : previous_(tlsStrategy) { tlsStrategy = strategy; }
DateStrategyScope::~DateStrategyScope() { tlsStrategy = previous_; }
DateStrategy currentDateStrategy() { return tlsStrategy; }

Json encodeDate(Date date) {
  switch (tlsStrategy) {
    case DateStrategy::secondsSinceReferenceDate: {
      using namespace std::chrono;
      // Going through double keeps fractions of a second: a date 60.5 seconds after the reference
      // date is written as 60.5.
      double unix = duration<double>(date.time_since_epoch()).count();
      return unix - static_cast<double>(kReferenceDateUnix);
    }
    case DateStrategy::iso8601Seconds:
      return TovikJSON::formatDateSeconds(date);
    case DateStrategy::rfc3339Milliseconds:
      break;
  }
  return TovikJSON::formatDate(date);
}

Date decodeDate(const Json& j) {
  if (tlsStrategy == DateStrategy::secondsSinceReferenceDate) {
    if (!j.is_number())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode Double but found " + jsonTypeName(j) + " instead.");
    // The shift back to 1970 comes before the range check, so the limit applies to the value that
    // is converted: 60 becomes 978307260.
    double seconds = j.get<double>() + static_cast<double>(kReferenceDateUnix);
    // Date counts nanoseconds in 64 bits: about 292 years either side of 1970.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9)
      throw JSONError(JSONError::Kind::dataCorrupted, "Date is out of range.");
    using namespace std::chrono;
    return Date(duration_cast<Date::duration>(duration<double>(seconds)));
  }
  if (!j.is_string())
    throw JSONError(JSONError::Kind::typeMismatch,
                    "Expected to decode String but found " + jsonTypeName(j) + " instead.");
  const auto& text = j.get_ref<const std::string&>();
  if (tlsStrategy == DateStrategy::iso8601Seconds) {
    if (auto d = TovikJSON::parseDateSeconds(text)) return *d;
    throw JSONError(JSONError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
  }
  // parseDate also takes whole seconds, so this form reads both texts, while iso8601Seconds above
  // refuses a fraction.
  if (auto d = TovikJSON::parseDate(text)) return *d;
  throw JSONError(JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: " + text);
}

}  // namespace tovik
