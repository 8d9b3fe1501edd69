/*
 * The trust evaluator's verdict comes first: a trusted chain ends the decision without a question,
 * whatever pins are stored. Otherwise the challenge, the verdict and the matching stored server
 * are merged into one question for the delegate, and the answer is judged together with that
 * question's facts. The same facts then settle whether the server joins the caller's `accepted`
 * list and whether a warning is logged. The profile is only read, so a changed pin is reported
 * through `accepted` and the stored entry stays as it was.
 */
#include "TovikEngines/signin/ServerCertificateDecision.hpp"

#include <algorithm>

#include "TovikEngines/signin/SignInLog.hpp"

#include "core/text/ASCII.hpp"

namespace tovik {

namespace {

using Problem = AuthChallenge::ServerTrust::Problem;
using Validity = AuthChallenge::ServerTrust::Validity;

// The four-iterator form of equal also compares lengths, so a host that is a mere prefix of the
// other does not match.
bool sameHost(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii::toLower(x) == ascii::toLower(y); });
}

}  // namespace

AuthChallenge serverTrustQuestion(const ServerCertChallenge& challenge, const ServerTrustEvaluator::Verdict& verdict,
                                  const std::vector<TrustedServer>& trustedServers) {
  auto stored = std::find_if(trustedServers.begin(), trustedServers.end(), [&](const TrustedServer& server) {
    return sameHost(server.host, challenge.host) && server.port == challenge.port;
  });

  // The verdict's reason wins; the challenge's own text fills in when the evaluator gave none.
  AuthChallenge::ServerTrust trust{.host = challenge.host,
                                   .port = challenge.port,
                                   .fingerprint = challenge.fingerprint,
                                   .reason = verdict.reason.value_or(challenge.reason)};
  trust.subject = verdict.subject;
  trust.issuer = verdict.issuer;
  trust.root = verdict.root;
  trust.names = verdict.names;
  trust.notValidBefore = verdict.notValidBefore;
  trust.notValidAfter = verdict.notValidAfter;
  trust.validity = verdict.validity;
  trust.issuerTrusted = verdict.issuerTrusted;
  trust.nameMatches = verdict.nameMatches;
  trust.revoked = verdict.revoked;
  if (stored != trustedServers.end()) {
    // Pins are compared as the exact text they are stored as.
    trust.acceptedBefore = stored->pin.rawValue() == challenge.fingerprint.rawValue();
    // Set only when the stored pin differs, so the question can show that the server's key has
    // changed.
    if (!trust.acceptedBefore) trust.previouslyAcceptedFingerprint = stored->pin;
  }
  return AuthChallenge{challenge.id, std::nullopt, std::nullopt, std::nullopt, false, std::move(trust)};
}

bool acceptsCertificate(const AuthChallenge::ServerTrust& question, const AuthAnswer& answer) {
  return answer.action == AuthAnswer::Action::trustOnce && question.problem() != Problem::revoked;
}

std::optional<std::string> acceptanceLogCode(const AuthChallenge::ServerTrust& question) {
  switch (question.problem()) {
    case Problem::outOfDate:
      return question.validity == Validity::notYetValid ? "certificate_not_yet_valid" : "certificate_expired";
    case Problem::otherName:
      return "certificate_other_name";
    case Problem::other:
      return "certificate_not_accepted";
    // An unknown issuer is accepted without a warning. A revoked certificate does not reach this
    // point from confirmServer, as acceptsCertificate refuses it first.
    case Problem::unknownIssuer:
    case Problem::revoked:
      return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<bool> confirmServer(const ServerCertChallenge& challenge, const AuthenticationRequest& request,
                                    const ServerTrustEvaluator& trust, DelegateChannel& delegate,
                                    std::optional<ConnectionStage> stage, std::vector<TrustedServer>& accepted) {
  auto verdict = trust.evaluate(challenge.chain, challenge.host);
  if (verdict.trusted) co_return true;

  static const std::vector<TrustedServer> none;
  const auto& trusted = request.profile.advanced ? request.profile.advanced->trustedServers : none;
  AuthChallenge question = serverTrustQuestion(challenge, verdict, trusted);
  // Refers into `question`, which is therefore handed to the delegate without a move and must stay
  // alive until the last use of `facts`.
  const auto& facts = std::get<AuthChallenge::ServerTrust>(question.content);

  AuthAnswer answer = co_await delegate.ask(question);
  if (!acceptsCertificate(facts, answer)) co_return false;

  if (!facts.acceptedBefore) accepted.push_back(TrustedServer{challenge.host, challenge.port, challenge.fingerprint});
  if (auto code = acceptanceLogCode(facts)) {
    LogEvent line = openConnectLogLine(stage, LogLevel::warning, LogEvent::Source::app, *code,
                                       "accepted for this connection: " + facts.reason);
    co_await delegate.log(std::move(line));
  }
  co_return true;
}

}  // namespace tovik
