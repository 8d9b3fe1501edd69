/*
 * Turns a profile into the data openvpn is started with, asking the user only for what is missing.
 * makePlan runs once and either throws, completes the start data or lists the fields to ask for.
 * With no fields, authenticate returns at once; otherwise it sends them through the delegate and
 * passes each answer to judge. judge gives back a finished session or a text key, which becomes
 * the error shown with the next question. The plan stays unchanged between rounds, so a rejected
 * answer leaves nothing behind.
 */
#include "TovikEngines/openvpn/OpenVPNEngine.hpp"

#include <variant>

#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/signin/EngineForms.hpp"
#include "core/model/ConnectionError.hpp"

namespace tovik {

namespace {

using Code = ConnectionError::Code;
using FieldType = AuthChallenge::Field::FieldType;

// What the stored configuration and the profile leave to ask.
struct Plan {
  OpenVPNStart start;
  std::optional<std::string> profileUser;
  bool asks = false;  // auth-user-pass without a file: the password is asked
  std::optional<OpenVPNConfig::StaticChallenge> challenge;
  std::vector<AuthChallenge::Field> fields;  // none: finish without a question
};

[[noreturn]] void refuse(std::string detail) {
  throw ConnectionError(std::nullopt, Code::invalidInput, std::move(detail));
}

// The password line openvpn will be given must stay below 128 bytes.
bool passwordLineTooLong(const OpenVPNStart& start, bool concatenate) {
  // No line at all counts as fitting; missing credentials are caught separately in judge.
  auto line = start.managementPassword(concatenate);
  return line && line->revealed().size() > OpenVPNStart::maximumCredentialLength;
}

AuthChallenge::Field passwordField(bool rememberable) {
  return formField("password", FieldType::password, EngineStrings::text(textkeys::fieldPassword), rememberable);
}

Plan makePlan(const AuthenticationRequest& request) {
  const Profile& profile = request.profile;
  if (profile.engine() != EngineKind::openvpn || !profile.openvpn)
    refuse("the profile has no OpenVPN configuration; import its .ovpn");
  const OpenVPNOptions& options = *profile.openvpn;
  OpenVPNConfig config;
  try {
    config = OpenVPNConfig::parse(options.config, request.openvpnSecrets);
  } catch (const OpenVPNConfig::Problem& problem) {
    refuse("the profile's OpenVPN configuration cannot be used: " + problem.description());
  }
  // Parsing and writing the text again must give back exactly the stored text. One line left out
  // or written differently is enough to refuse the profile.
  if (!config.leftOut.empty() || config.text() != options.config)
    refuse("the profile's OpenVPN configuration was changed; import its .ovpn again");

  Plan plan;
  plan.start.config = options.config;
  plan.start.secrets = config.secrets;
  plan.start.reconnect = options.reconnect;
  // Without auth-user-pass the plan has no fields, so authenticate finishes without a question.
  if (!config.hasAuthUserPass()) return plan;
  plan.profileUser = profileUserName(profile);
  plan.asks = config.asksForCredentials();

  if (!plan.asks) {
    // The password comes from the configuration's own file: only a user name.
    if (plan.profileUser)
      plan.start.username = plan.profileUser;
    else
      plan.fields.push_back(
          formField("username", FieldType::text, EngineStrings::text(textkeys::fieldUsername), false));
    return plan;
  }

  plan.start.otpMode = options.otp;
  plan.challenge = config.staticChallenge();
  const bool otp = options.otp != OpenVPNOptions::OTP::none;
  const bool saved = request.savedPassword && !request.savedPassword->empty();
  // The only path that uses the saved password. When a code, a challenge answer or the user name
  // must be asked for anyway, the password is asked for in the same question.
  if (plan.profileUser && saved && !otp && !plan.challenge) {
    plan.start.username = plan.profileUser;
    plan.start.password = request.savedPassword;
    // A saved password too long for openvpn is asked for again instead.
    if (passwordLineTooLong(plan.start, false)) {
      plan.start.password.reset();
      plan.fields.push_back(passwordField(true));
    }
    return plan;
  }
  if (!plan.profileUser)
    plan.fields.push_back(formField("username", FieldType::text, EngineStrings::text(textkeys::fieldUsername), false));
  // Rememberable only if the profile names the user; judge applies the same condition before it
  // returns a password to remember, so change both together.
  plan.fields.push_back(passwordField(plan.profileUser.has_value()));
  if (otp)
    plan.fields.push_back(formField("otp", FieldType::otp, EngineStrings::text(textkeys::fieldOneTimeCode), false));
  if (plan.challenge)
    plan.fields.push_back(formField("challenge", plan.challenge->echo ? FieldType::otp : FieldType::password,
                                    plan.challenge->text, false));
  return plan;
}

// The session an answer completes, or the key of the reason to ask again.
std::variant<AuthenticatedSession, std::string_view> judge(const Plan& plan, const AuthAnswer& answer) {
  if (answer.action != AuthAnswer::Action::submit) throw ConnectionError(std::nullopt, Code::authCancelled);
  // An empty value counts as not given, so it leads to the missing-fields message.
  auto given = [&](std::string_view id) -> std::optional<SecretString> {
    const SecretString* value = answered(answer.values, id);
    if (!value || value->empty()) return std::nullopt;
    return *value;
  };
  // Works on a copy, so every round starts from the plan's values.
  OpenVPNStart start = plan.start;
  if (plan.profileUser) {
    start.username = plan.profileUser;
  } else if (const SecretString* typed = answered(answer.values, "username")) {
    start.username = trimmedHorizontally(typed->revealed());
  }
  if (plan.asks) start.password = given("password");
  const bool otp = start.otpMode != OpenVPNOptions::OTP::none;
  if (otp) start.otp = given("otp");
  if (plan.challenge) start.challengeResponse = given("challenge");

  if (!start.username || start.username->empty() || (plan.asks && !start.password) || (otp && !start.otp) ||
      (plan.challenge && !start.challengeResponse))
    return textkeys::openvpnFieldsMissing;
  if (passwordLineTooLong(start, plan.challenge && plan.challenge->concatenate))
    return textkeys::openvpnPasswordTooLong;

  std::optional<SecretString> remember;
  // Must come before the return below, which moves start and the password in it.
  if (plan.profileUser && answer.remember) remember = start.password;
  return AuthenticatedSession{std::move(start), {}, std::move(remember)};
}

}  // namespace

asio::awaitable<AuthenticatedSession> OpenVPNEngine::authenticate(AuthenticationRequest request,
                                                                  DelegateChannel& delegate) const {
  Plan plan = makePlan(request);
  if (plan.fields.empty()) co_return AuthenticatedSession{plan.start};
  std::optional<std::string_view> error;
  // Ends only with a complete session or an exception, from the delegate or from judge when the
  // answer is not a submit. The number of rounds is not limited.
  for (;;) {
    AuthChallenge question = formQuestion(std::string(questionID), plan.fields, error);
    AuthAnswer answer = co_await delegate.ask(std::move(question));
    auto judged = judge(plan, answer);
    if (auto* session = std::get_if<AuthenticatedSession>(&judged)) co_return std::move(*session);
    error = std::get<std::string_view>(judged);
  }
}

}  // namespace tovik
