// A gateway's login form, as the bridge passes it on, turned into a question
// for the user; filled by itself with the saved password where the form's
// shape allows it (at most once per sign-in); and the user's answer turned
// into the bridge's, noting a password the user asked to remember.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "TovikEngines/signin/AuthenticationRequest.hpp"
#include "TovikEngines/signin/DelegateChannel.hpp"
#include "core/bridge/BridgeChallenge.hpp"

namespace tovik {

// What the forms of one sign-in share.
struct FormState {
  bool offeredSavedPassword = false;
  std::optional<SecretString> passwordToRemember{};
};

// A password input becomes a one-time code in a "_challenge" form, when
// marked numeric, and for Fortinet in any form but "_login".
AuthChallenge::Field::FieldType formFieldType(const FormChallenge& form, const FormChallenge::Field& field,
                                              Vendor vendor);
// Well-known labels ("Username", "Password", "Challenge", "Code", with ":"
// and spaces around them) in the user's language; an unlabelled one-time
// code as "field.code"; any other label exactly as the gateway sent it.
std::string fieldLabel(const FormChallenge::Field& field, AuthChallenge::Field::FieldType type);
AuthChallenge makeFormChallenge(const FormChallenge& form, Vendor vendor);

// The answer that fills `form` with the request's saved password without
// asking: only once per sign-in, never for a form that comes back refused or
// with an error, and only when the one password is all the form needs (every
// other input is a prefilled text). Other inputs are not sent: the bridge
// keeps their prefilled values.
std::optional<BridgeAnswer> savedPasswordAnswer(const FormChallenge& form, const AuthenticationRequest& request,
                                                FormState& state);
// The bridge's answer to `form` from the user's, or none (the bridge is sent
// cancel) for anything but a submit. The values go on as the user gave them.
std::optional<BridgeAnswer> bridgeAnswer(const FormChallenge& form, Vendor vendor, const AuthAnswer& answer,
                                         FormState& state);

// Either of the two above, asking the user where needed; fails with the
// failure of the question. The arguments must outlive the operation.
asio::awaitable<std::optional<BridgeAnswer>> answerForm(const FormChallenge& form, const AuthenticationRequest& request,
                                                        FormState& state, DelegateChannel& delegate);

}  // namespace tovik
