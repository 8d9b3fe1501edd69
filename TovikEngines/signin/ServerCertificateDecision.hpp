// Whether a sign-in may go on with a gateway certificate that the engine
// process could not verify: silently when the system trusts the chain,
// otherwise only when the user accepts it, every time, with what the user
// accepted before for that server shown in the question. A revoked
// certificate is never accepted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TovikEngines/signin/AuthenticationRequest.hpp"
#include "TovikEngines/signin/DelegateChannel.hpp"
#include "TovikEngines/trust/ServerTrustEvaluator.hpp"
#include "core/bridge/BridgeChallenge.hpp"
#include "core/profile/TrustedServer.hpp"

namespace tovik {

// The question about a certificate the system does not trust. The stored
// server that counts is the first with the challenge's host (letter case
// aside) and port.
AuthChallenge serverTrustQuestion(const ServerCertChallenge& challenge, const ServerTrustEvaluator::Verdict& verdict,
                                  const std::vector<TrustedServer>& trustedServers);

// Only "trust once" accepts, and never a revoked certificate.
bool acceptsCertificate(const AuthChallenge::ServerTrust& question, const AuthAnswer& answer);

// The code of the warning logged when the user accepts the certificate of
// `question`; none for a certificate whose only problem is its issuer.
std::optional<std::string> acceptanceLogCode(const AuthChallenge::ServerTrust& question);

// Decides on `challenge` for a sign-in with `request` (only the profile's
// trusted servers are read). Appends the server to `accepted` when the user
// accepts a certificate not accepted before. Fails with the failure of the
// delegate's question, leaving `accepted` as it was. Every argument must
// live until the returned operation has finished.
asio::awaitable<bool> confirmServer(const ServerCertChallenge& challenge, const AuthenticationRequest& request,
                                    const ServerTrustEvaluator& trust, DelegateChannel& delegate,
                                    std::optional<ConnectionStage> stage, std::vector<TrustedServer>& accepted);

}  // namespace tovik
