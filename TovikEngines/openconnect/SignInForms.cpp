/*
 * Stands between the bridge's login forms and the user. answerForm first tries
 * savedPasswordAnswer, and if that declines it asks the delegate with the form built by
 * makeFormChallenge and turns the answer back with bridgeAnswer. Which inputs count as passwords
 * is settled in one place, formFieldType, and labels, the saved password and remembering all
 * follow from it. The FormState is shared by all forms of a sign-in and must be the same object
 * for each.
 */
#include "TovikEngines/openconnect/SignInForms.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"

namespace tovik {

namespace {

using FieldType = AuthChallenge::Field::FieldType;

// Keys are compared after trimmedLabel, so they carry no colon or outer space. "Challenge" and
// "Code" share one text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> fieldLabelKeys{{
    {"Username", textkeys::fieldUsername},
    {"Password", textkeys::fieldPassword},
    {"Challenge", textkeys::fieldCode},
    {"Code", textkeys::fieldCode},
}};

std::string_view trimmedLabel(std::string_view text) {
  auto trim = [](char c) { return c == ':' || c == ' '; };
  while (!text.empty() && trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && trim(text.back())) text.remove_suffix(1);
  return text;
}

// The ids of the password inputs that stay passwords, in form order.
std::vector<std::string> eligiblePasswordFields(const FormChallenge& form, Vendor vendor) {
  // Inputs that formFieldType turns into one-time codes are left out, so a code is neither filled
  // from the saved password nor remembered as one.
  std::vector<std::string> ids;
  for (const auto& field : form.fields)
    if (field.type == FormChallenge::Field::FieldType::password &&
        formFieldType(form, field, vendor) == FieldType::password)
      ids.push_back(field.id);
  return ids;
}

}  // namespace

FieldType formFieldType(const FormChallenge& form, const FormChallenge::Field& field, Vendor vendor) {
  switch (field.type) {
    case FormChallenge::Field::FieldType::text:
      return FieldType::text;
    case FormChallenge::Field::FieldType::select:
      return FieldType::select;
    case FormChallenge::Field::FieldType::password:
      break;
  }
  if (form.authID == "_challenge" || field.numeric.value_or(false) ||
      (vendor == Vendor::fortinet && form.authID != "_login"))
    return FieldType::otp;
  return FieldType::password;
}

std::string fieldLabel(const FormChallenge::Field& field, FieldType type) {
  const std::string& shown = field.label ? *field.label : field.id;
  std::string_view trimmed = trimmedLabel(shown);
  // The match is exact and case-sensitive: "Password: " is translated, "PASSWORD" is shown as
  // sent. It runs before the one-time code rule, so a code input labelled "Password:" keeps the
  // password's label.
  for (const auto& [label, key] : fieldLabelKeys)
    if (trimmed == label) return EngineStrings::text(key);
  // True when the gateway sent no label, as the id then stands in for it; a raw id would tell the
  // user nothing.
  if (trimmed == field.id && type == FieldType::otp) return EngineStrings::text(textkeys::fieldCode);
  return shown;
}

AuthChallenge makeFormChallenge(const FormChallenge& form, Vendor vendor) {
  AuthChallenge::Form content;
  for (const auto& field : form.fields) {
    AuthChallenge::Field question;
    question.id = field.id;
    question.type = formFieldType(form, field, vendor);
    question.label = fieldLabel(field, question.type);
    question.value = field.value;
    if (field.options)
      for (const auto& option : *field.options) question.options.push_back({option.value, option.label});
    question.rememberable = question.type == FieldType::password;
    content.fields.push_back(std::move(question));
  }
  return AuthChallenge{form.id,           form.banner, form.message, form.error, form.rejected.value_or(false),
                       std::move(content)};
}

std::optional<BridgeAnswer> savedPasswordAnswer(const FormChallenge& form, const AuthenticationRequest& request,
                                                FormState& state) {
  if (!request.savedPassword || state.offeredSavedPassword || form.rejected.value_or(false) || form.error)
    return std::nullopt;
  auto eligible = eligiblePasswordFields(form, request.profile.vendor);
  // With two passwords there is no telling which one was saved, and with none there is nothing to
  // fill: the user is asked.
  if (eligible.size() != 1) return std::nullopt;
  bool onlyThePassword = std::all_of(form.fields.begin(), form.fields.end(), [](const FormChallenge::Field& field) {
    using Type = FormChallenge::Field::FieldType;
    return field.type == Type::password || (field.type == Type::text && field.value && !field.value->empty());
  });
  if (!onlyThePassword) return std::nullopt;
  // Set before the answer is sent, so that a gateway asking again, even without marking the form
  // as rejected, reaches the user instead of getting the same password in a loop.
  state.offeredSavedPassword = true;
  return BridgeAnswer{form.id, BridgeAnswer::Action::submit,
                      std::map<std::string, SecretString>{{eligible.front(), *request.savedPassword}}};
}

std::optional<BridgeAnswer> bridgeAnswer(const FormChallenge& form, Vendor vendor, const AuthAnswer& answer,
                                         FormState& state) {
  if (answer.action != AuthAnswer::Action::submit) return std::nullopt;
  // If the form has several passwords, the first in form order is the one noted. A later form's
  // password replaces it.
  if (answer.remember) {
    auto eligible = eligiblePasswordFields(form, vendor);
    if (!eligible.empty())
      if (auto value = answer.values.find(eligible.front()); value != answer.values.end())
        state.passwordToRemember = value->second;
  }
  // A submit passes on all values, not only the passwords, under the ids that makeFormChallenge
  // copied from the form.
  return BridgeAnswer{form.id, BridgeAnswer::Action::submit, answer.values};
}

asio::awaitable<std::optional<BridgeAnswer>> answerForm(const FormChallenge& form, const AuthenticationRequest& request,
                                                        FormState& state, DelegateChannel& delegate) {
  if (auto filled = savedPasswordAnswer(form, request, state)) co_return filled;
  AuthChallenge question = makeFormChallenge(form, request.profile.vendor);
  AuthAnswer answer = co_await delegate.ask(std::move(question));
  co_return bridgeAnswer(form, request.profile.vendor, answer, state);
}

}  // namespace tovik
