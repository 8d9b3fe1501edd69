/*
 * Builds the IPsecStart of a session from the request, asking the delegate only for XAuth values
 * that are not at hand. The profile checks come first, so a refused profile raises no question.
 * Without XAuth, or with a user name and a saved password, the session is complete at once.
 * Otherwise a form is asked, and asked again only while the user name is missing.
 */
#include "TovikEngines/ipsec/StrongSwanEngine.hpp"

#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/signin/EngineForms.hpp"
#include "core/model/ConnectionError.hpp"

namespace tovik {

namespace {

using Code = ConnectionError::Code;
using FieldType = AuthChallenge::Field::FieldType;

AuthenticatedSession finished(IPsecStart start, std::optional<SecretString> remember = std::nullopt) {
  return AuthenticatedSession{std::move(start), {}, std::move(remember)};
}

}  // namespace

asio::awaitable<AuthenticatedSession> StrongSwanEngine::authenticate(AuthenticationRequest request,
                                                                     DelegateChannel& delegate) const {
  const Profile& profile = request.profile;
  if (profile.engine() != EngineKind::strongswan)
    throw ConnectionError(std::nullopt, Code::invalidInput, "the profile does not use IPsec");
  if (!request.preSharedKey || request.preSharedKey->empty())
    throw ConnectionError(std::nullopt, Code::invalidInput, "the profile has no pre-shared key; edit it to enter one");

  IPsecStart start{profile.server, profile.ipsec.value_or(IPsecOptions{}), std::nullopt, std::nullopt,
                   *request.preSharedKey};
  if (!start.options.xauth) co_return finished(std::move(start));
  auto profileUser = profileUserName(profile);
  // A saved password counts only together with the profile's user name; without that name both are
  // asked for.
  if (profileUser && request.savedPassword && !request.savedPassword->empty()) {
    start.username = profileUser;
    start.password = request.savedPassword;
    co_return finished(std::move(start));
  }

  std::vector<AuthChallenge::Field> fields;
  if (!profileUser)
    fields.push_back(formField("username", FieldType::text, EngineStrings::text(textkeys::fieldUsername), false));
  fields.push_back(formField("password", FieldType::password, EngineStrings::text(textkeys::fieldPassword),
                             profileUser.has_value()));
  std::optional<std::string_view> error;
  // Lives outside the loop so that the reason set in one turn is shown with the next question.
  for (;;) {
    AuthChallenge question = formQuestion(std::string(questionID), fields, error);
    AuthAnswer answer = co_await delegate.ask(std::move(question));
    const SecretString* password = answered(answer.values, "password");
    // An empty password counts as closing the question.
    if (answer.action != AuthAnswer::Action::submit || !password || password->empty())
      throw ConnectionError(std::nullopt, Code::authCancelled);
    // The profile's name wins. A typed one loses its outer blanks, so "\t bob " becomes "bob" and
    // a name of blanks only counts as missing.
    std::optional<std::string> username = profileUser;
    if (!username)
      if (const SecretString* typed = answered(answer.values, "username"))
        username = trimmedHorizontally(typed->revealed());
    if (!username || username->empty()) {
      error = textkeys::ipsecUsernameMissing;
      continue;
    }
    start.username = std::move(username);
    start.password = *password;
    std::optional<SecretString> remember;
    // The form offers remembering only when the profile has a user name, so the answer's flag is
    // ignored otherwise.
    if (profileUser && answer.remember) remember = *password;
    co_return finished(std::move(start), std::move(remember));
  }
}

}  // namespace tovik
