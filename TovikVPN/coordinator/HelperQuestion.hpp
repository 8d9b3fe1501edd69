// A question the helper relays from a running engine (openvpn asking again
// for a one-time code, a key password, a server's own question), as the
// sign-in window shows it: a form with one field, "answer".
#pragma once

#include "core/model/AuthChallenge.hpp"
#include "helper-protocol/TunnelEvent.hpp"

namespace tovik {

// The field whose value is sent back to the helper.
inline constexpr const char* kHelperAnswerField = "answer";

// The texts are the application's translations of their English keys; the
// question's own text is shown as the helper sent it.
AuthChallenge helperQuestion(const TunnelChallenge& challenge);

}  // namespace tovik
