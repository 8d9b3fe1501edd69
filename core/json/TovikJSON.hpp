// How the system writes and reads JSON: one writer (sorted keys, slashes
// unescaped, compact, dates as RFC 3339 UTC with milliseconds) and one reader,
// plus the typed field helpers that every record's JSON form is written with.
//
// Records give their JSON form as ADL functions next to the type:
//   void to_json(Json& j, const Record& r);    // with js::put
//   void from_json(const Json& j, Record& r);  // with js::required / js::optional
// A type that has no empty value (no default constructor: a URL, a pin and
// the records that hold one) is read whole instead:
//   Record fromJSON(const Json& j, std::type_identity<Record>);
// Every read failure is a JSONError; nothing of nlohmann's own exceptions
// leaves the helpers.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/DateStrategy.hpp"
#include "core/json/JSONError.hpp"
#include "core/json/Json.hpp"

namespace tovik {

namespace TovikJSON {

// "2025-01-31T08:05:09.042Z"; always UTC, the fraction cut to milliseconds.
std::string formatDate(Date date);
// Accepts the millisecond form, then the whole-second form; nothing else.
std::optional<Date> parseDate(std::string_view text);
// Whole-second ISO 8601 form, "2025-01-31T08:05:09Z".
std::string formatDateSeconds(Date date);
std::optional<Date> parseDateSeconds(std::string_view text);

// One compact line. Whole-valued floating numbers are written without a
// fraction ("60", not "60.0"); a non-finite number or a string that is not
// UTF-8 is refused with JSONError::Kind::invalidValue. The temporary form
// rewrites its argument in place instead of copying the tree first.
std::string encode(Json&& value);
inline std::string encode(const Json& value) { return encode(Json(value)); }

// Parses one JSON text; invalid JSON (including invalid UTF-8) is
// JSONError::Kind::dataCorrupted "The given data was not valid JSON.".
Json parse(std::string_view text);

template <class T>
std::string encode(const T& value) {
  DateStrategyScope scope(DateStrategy::rfc3339Milliseconds);
  return encode(Json(value));
}

template <class T>
T decode(std::string_view text);

}  // namespace TovikJSON

// Typed reading and writing of record fields.
namespace js {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// A type read whole by a fromJSON next to it (see the top of this file).
// Asked of the function rather than of default construction, whose answer a
// compiler may give too early for a nested record.
template <class T>
concept ReadWhole = requires(const Json& j) {
  { fromJSON(j, std::type_identity<T>{}) } -> std::same_as<T>;
};

inline void expectObject(const Json& j) {
  if (!j.is_object())
    throw JSONError(JSONError::Kind::typeMismatch,
                    "Expected to decode Dictionary<String, Any> but found " + jsonTypeName(j) + " instead.");
}

// Converts one JSON value to T with the decoder's type rules: no silent
// conversions between strings, numbers and booleans.
template <class T>
T decode(const Json& j) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return std::nullopt;
    return decode<typename T::value_type>(j);
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode String but found " + jsonTypeName(j) + " instead.");
    return j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode Bool but found " + jsonTypeName(j) + " instead.");
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode Int but found " + jsonTypeName(j) + " instead.");
    auto misfit = [&] {
      return JSONError(JSONError::Kind::dataCorrupted, "Parsed JSON number <" + j.dump() + "> does not fit in Int.");
    };
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw misfit();
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (!std::in_range<T>(v)) throw misfit();
      return static_cast<T>(v);
    }
    double d = j.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
      throw misfit();
    return static_cast<T>(d);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode Double but found " + jsonTypeName(j) + " instead.");
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, Date>) {
    return decodeDate(j);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array())
      throw JSONError(JSONError::Kind::typeMismatch,
                      "Expected to decode Array<Any> but found " + jsonTypeName(j) + " instead.");
    T out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      try {
        out.push_back(decode<typename T::value_type>(j[i]));
      } catch (const JSONError& e) {
        throw e.nested("[" + std::to_string(i) + "]");
      }
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    expectObject(j);
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        out.emplace(it.key(), decode<typename T::mapped_type>(it.value()));
      } catch (const JSONError& e) {
        throw e.nested(it.key());
      }
    }
    return out;
  } else if constexpr (ReadWhole<T>) {
    try {
      return fromJSON(j, std::type_identity<T>{});  // found by ADL next to T
    } catch (const JSONError&) {
      throw;
    } catch (const nlohmann::json::exception& e) {
      throw JSONError(JSONError::Kind::typeMismatch, e.what());
    }
  } else {
    T out{};
    try {
      from_json(j, out);  // found by ADL next to T
    } catch (const JSONError&) {
      throw;
    } catch (const nlohmann::json::exception& e) {
      throw JSONError(JSONError::Kind::typeMismatch, e.what());
    }
    return out;
  }
}

// A required key: missing is keyNotFound, null is valueNotFound.
template <class T>
T required(const Json& object, const std::string& key) {
  expectObject(object);
  auto it = object.find(key);
  if (it == object.end())
    throw JSONError(JSONError::Kind::keyNotFound, "No value associated with key \"" + key + "\".", key);
  if (it->is_null() && !IsOptional<T>::value && !std::is_same_v<T, Json>)
    throw JSONError(JSONError::Kind::valueNotFound, "Expected a value but found null instead.", key);
  try {
    return decode<T>(*it);
  } catch (const JSONError& e) {
    throw e.nested(key);
  }
}

// An optional key: absent and null both give no value.
template <class T>
std::optional<T> optional(const Json& object, const std::string& key) {
  expectObject(object);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return decode<T>(*it);
  } catch (const JSONError& e) {
    throw e.nested(key);
  }
}

// An optional key with a default for absent or null.
template <class T>
T optional(const Json& object, const std::string& key, T fallback) {
  auto v = optional<T>(object, key);
  return v ? std::move(*v) : std::move(fallback);
}

template <class T>
void put(Json& object, const std::string& key, const T& value) {
  if constexpr (std::is_same_v<T, Date>)
    object[key] = encodeDate(value);
  else
    object[key] = Json(value);
}

// Optional fields are written only when present, never as null.
template <class T>
void put(Json& object, const std::string& key, const std::optional<T>& value) {
  if (value) put(object, key, *value);
}

}  // namespace js

template <class T>
T TovikJSON::decode(std::string_view text) {
  DateStrategyScope scope(DateStrategy::rfc3339Milliseconds);
  return js::decode<T>(parse(text));
}

}  // namespace tovik
