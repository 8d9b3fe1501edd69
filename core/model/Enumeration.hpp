// Closed enumerations with one fixed raw text per case: lookup both ways,
// the list of all cases in declaration order, and the JSON string form.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/JSONError.hpp"

namespace tovik {

// Specialise for each enumeration:
//   template <> struct EnumTable<E> {
//     static constexpr std::string_view name = "E";
//     static constexpr std::array<std::pair<E, std::string_view>, N> cases{{...}};
//   };
// The table lists the cases in declaration order.
template <class E>
struct EnumTable;

template <class E>
concept RawEnum = requires {
  EnumTable<E>::cases;
  EnumTable<E>::name;
};

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [c, text] : EnumTable<E>::cases)
    if (c == value) return text;
  return {};
}

// The case whose raw text equals `text` exactly (case-sensitive, no trimming).
template <RawEnum E>
constexpr std::optional<E> enumFromRaw(std::string_view text) {
  for (const auto& [c, raw] : EnumTable<E>::cases)
    if (raw == text) return c;
  return std::nullopt;
}

template <RawEnum E>
constexpr auto allCases() {
  std::array<E, EnumTable<E>::cases.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTable<E>::cases[i].first;
  return out;
}

template <RawEnum E>
void to_json(nlohmann::json& j, E value) {
  j = std::string(rawValue(value));
}

// A value that is not one of the raw texts, a string or not, is
// dataCorrupted: no case is substituted.
template <RawEnum E>
void from_json(const nlohmann::json& j, E& value) {
  if (!j.is_string())
    throw JSONError(JSONError::Kind::dataCorrupted, "Cannot initialize " + std::string(EnumTable<E>::name) +
                                                        " from a " + jsonTypeName(j) + " value");
  const auto& text = j.get_ref<const std::string&>();
  auto found = enumFromRaw<E>(text);
  if (!found)
    throw JSONError(JSONError::Kind::dataCorrupted,
                    "Cannot initialize " + std::string(EnumTable<E>::name) + " from invalid String value " + text);
  value = *found;
}

}  // namespace tovik
