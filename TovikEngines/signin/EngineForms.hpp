// What the engines that ask the user for credentials themselves (OpenVPN,
// IPsec) share: the profile's user name, the form question with its fields,
// and how a typed user name is read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "core/model/AuthChallenge.hpp"
#include "core/profile/Profile.hpp"

namespace tovik {

// The profile's user name when it has a non-empty one.
inline std::optional<std::string> profileUserName(const Profile& profile) {
  if (profile.username && !profile.username->empty()) return profile.username;
  return std::nullopt;
}

// An empty field with its label from the string table.
inline AuthChallenge::Field formField(std::string id, AuthChallenge::Field::FieldType type, std::string label,
                                      bool rememberable) {
  return AuthChallenge::Field{std::move(id), type, std::move(label), std::nullopt, {}, rememberable};
}

// A form question without title or message; `errorKey` names the text that
// says why it is asked again.
inline AuthChallenge formQuestion(std::string id, std::vector<AuthChallenge::Field> fields,
                                  std::optional<std::string_view> errorKey = std::nullopt) {
  std::optional<std::string> error;
  if (errorKey) error = EngineStrings::text(*errorKey);
  return AuthChallenge{std::move(id),    std::nullopt, std::nullopt,
                       std::move(error), false,        AuthChallenge::Form{std::move(fields)}};
}

// The value the answer holds for a field, if any.
inline const SecretString* answered(const std::map<std::string, SecretString>& values, std::string_view id) {
  auto found = values.find(std::string(id));
  return found == values.end() ? nullptr : &found->second;
}

// A typed user name without spaces and tabs at its ends (line breaks stay).
inline std::string trimmedHorizontally(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == text.npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

}  // namespace tovik
