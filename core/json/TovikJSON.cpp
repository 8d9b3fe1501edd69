/*
 * Holds the fixed text form of dates and the one way JSON is written and parsed. Dates are split
 * into calendar fields for printing, and parsing checks a fixed-width shape before it rebuilds a
 * time point. Writing first normalises the numbers in the tree and then dumps it. Library
 * exceptions from dumping and parsing are turned into JSONError, so callers handle one error type.
 */
#include "core/json/TovikJSON.hpp"

#include <cstdio>

#include "core/text/ASCII.hpp"

namespace tovik {

namespace {

struct Civil {
  int year, month, day, hour, minute, second, millisecond;
};

Civil toCivil(Date date) {
  using namespace std::chrono;
  // floor rounds toward the past, also before 1970: one nanosecond before the epoch becomes
  // 23:59:59.999 on 1969-12-31. Truncation toward zero would give negative time fields for such
  // dates.
  auto ms = floor<milliseconds>(date);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  auto rest = ms - days;
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  auto total = rest.count();
  c.millisecond = static_cast<int>(total % 1000);
  total /= 1000;
  c.second = static_cast<int>(total % 60);
  total /= 60;
  c.minute = static_cast<int>(total % 60);
  c.hour = static_cast<int>(total / 60);
  return c;
}

// Reads exactly count digits and refuses signs and spaces, which the usual number parsers may
// accept. On failure out keeps its old value.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!ascii::isDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" followed by ".mmmZ" (withFraction) or "Z".
std::optional<Date> parseShape(std::string_view t, bool withFraction) {
  const std::size_t length = withFraction ? 24 : 20;
  // With the length fixed here, the single-character checks below cannot read past the end.
  if (t.size() != length) return std::nullopt;
  Civil c{};
  if (!digits(t, 0, 4, c.year) || t[4] != '-' || !digits(t, 5, 2, c.month) || t[7] != '-' || !digits(t, 8, 2, c.day) ||
      t[10] != 'T' || !digits(t, 11, 2, c.hour) || t[13] != ':' || !digits(t, 14, 2, c.minute) || t[16] != ':' ||
      !digits(t, 17, 2, c.second))
    return std::nullopt;
  if (withFraction) {
    if (t[19] != '.' || !digits(t, 20, 3, c.millisecond) || t[23] != 'Z') return std::nullopt;
  } else if (t[19] != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  // ok() refuses dates that are not in the calendar, such as 30 February. A leap second written as
  // :60 is refused too.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  // The sum is kept in milliseconds, which hold any four-digit year without overflow, so the range
  // can still be checked before the conversion to nanoseconds.
  auto tp = sys_days{ymd} + hours{c.hour} + minutes{c.minute} + seconds{c.second} + milliseconds{c.millisecond};
  // Date counts nanoseconds in 64 bits (about 1677 to 2262): a text outside
  // that span would overflow the conversion, so it is refused like any other.
  if (tp < ceil<milliseconds>(Date::min()) || tp > floor<milliseconds>(Date::max())) return std::nullopt;
  return time_point_cast<Date::duration>(tp);
}

void normalise(Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (auto& child : j) normalise(child);
      break;
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // The library would write a non-finite number as null without complaint, so it is stopped
      // here.
      if (!std::isfinite(d))
        throw JSONError(JSONError::Kind::invalidValue, "Unable to encode " + std::to_string(d) + " directly in JSON.");
      // Below this limit a double holds whole numbers exactly, so the cast loses nothing: 60.0
      // becomes 60, while 1.5 and 1e300 stay floating.
      if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) j = static_cast<std::int64_t>(d);
      break;
    }
    default:
      break;
  }
}

}  // namespace

namespace TovikJSON {

std::string formatDate(Date date) {
  Civil c = toCivil(date);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.millisecond);
  return buf;
}

std::string formatDateSeconds(Date date) {
  Civil c = toCivil(date);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// The two shapes differ in length (24 and 20 characters), so a text can match at most one of them.
std::optional<Date> parseDate(std::string_view text) {
  if (auto d = parseShape(text, true)) return d;
  return parseShape(text, false);
}

std::optional<Date> parseDateSeconds(std::string_view text) { return parseShape(text, false); }

// The caller's tree is changed by normalise, even when writing then fails.
std::string encode(Json&& value) {
  normalise(value);
  try {
    // An indent of -1 keeps the output on one line, and false leaves non-ASCII characters
    // unescaped. The strict handler throws on invalid UTF-8 instead of replacing or dropping
    // bytes.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error& e) {
    throw JSONError(JSONError::Kind::invalidValue, "Unable to encode a string that is not valid UTF-8.");
  }
}

Json parse(std::string_view text) {
  // nlohmann stops reading at a NUL byte, which would let "{…}\0junk" pass.
  if (text.find('\0') != std::string_view::npos)
    throw JSONError(JSONError::Kind::dataCorrupted, "The given data was not valid JSON.");
  // Catching the library's base exception covers syntax errors and also numbers too large for a
  // double, such as 1e999, which it reports under another type.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    throw JSONError(JSONError::Kind::dataCorrupted, "The given data was not valid JSON.");
  }
}

}  // namespace TovikJSON

}  // namespace tovik
