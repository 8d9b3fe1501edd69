// The certificate decision with a scripted delegate, over a PKI made in the
// test whose root is the evaluator's one anchor: a chain the system trusts,
// a certificate pinned before, one asked about and accepted, one refused,
// and the warning written for each kind of accepted problem.
// asio's cancellation_signal::emit would meet Qt's emit keyword.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"
#include "TovikEngines/signin/ServerCertificateDecision.hpp"
#include "TovikEngines/signin/tests/SignInTestSupport.hpp"
#include "tests/support/TestPKI.hpp"

namespace tovik {
namespace {

namespace pki = testpki;
using Action = AuthAnswer::Action;

// A question about some server's certificate, its facts set by each test.
AuthChallenge::ServerTrust someQuestion() {
  // The port is left at its default. The raw pin must parse, because the optional that fromRaw
  // returns is dereferenced unchecked.
  return {.host = "",
          .fingerprint = *CertificatePin::fromRaw("pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
          .reason = ""};
}

// Which single thing is wrong with the leaf that challengeFor issues. All kinds but selfSigned are
// signed by the intermediate, so their chain leads to the anchor and the issuer is not the
// problem.
enum class Leaf { valid, selfSigned, expired, notYetValid, clientOnly };

// Builds the certificates, the challenge and the request for a case, then runs confirmServer to
// its end through decide. The members depend on their order of declaration: `intermediate` is
// signed by `root`, and the initializer of `trust` reads `root`, so `root` must stay first.
class ServerCertificateDecisionTests : public ::testing::Test {
 protected:
  // The tests compare reasons as English text, so the language is fixed here and does not follow
  // the machine's locale.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }

  pki::Certificate root = pki::issue(pki::rootPlan("Decision Root CA"));
  pki::Certificate intermediate = pki::issue(pki::rootPlan("Decision Intermediate CA"), &root);
  ServerTrustEvaluator trust = [&] {
    ServerTrustEvaluator e;
    e.anchors = std::vector<pki::DER>{root.der()};
    return e;
  }();
  // The pin of an unrelated certificate. Stored for the gateway, it plays the part of a key
  // accepted earlier that the server no longer presents.
  CertificatePin otherPin = *publicKeyPin(pki::issue(pki::serverPlan("other.test")).der());

  // `host` and `port` go into the challenge alone; the certificate is issued for gateway.test in
  // all cases. Passing another host, such as vpn.test, is thus the way to get a name mismatch.
  ServerCertChallenge challengeFor(Leaf kind, std::string host = "gateway.test", std::int64_t port = 443) {
    auto plan = pki::serverPlan("gateway.test");
    if (kind == Leaf::expired) {
      // Both ends are moved, giving a window that opened 100 days ago and closed yesterday. The
      // notYetValid case mirrors it: it opens tomorrow and closes in 100 days.
      plan.notBefore = pki::now() - 100 * pki::kDay;
      plan.notAfter = pki::now() - pki::kDay;
    }
    if (kind == Leaf::notYetValid) {
      plan.notBefore = pki::now() + pki::kDay;
      plan.notAfter = pki::now() + 100 * pki::kDay;
    }
    if (kind == Leaf::clientOnly) plan.usage = pki::Plan::Usage::clientOnly;
    // Without an issuer argument the certificate signs itself, and its chain then consists of the
    // leaf alone.
    auto leaf = kind == Leaf::selfSigned ? pki::issue(plan) : pki::issue(plan, &intermediate);
    std::vector<pki::DER> chain{leaf.der()};
    // Leaf first, then its issuer. The root is not sent: the evaluator already holds it as its
    // anchor.
    if (kind != Leaf::selfSigned) chain.push_back(intermediate.der());
    // The reason here stands for the bridge's wording, chosen to differ from any verdict so that a
    // test can tell which of the two reached the question.
    return ServerCertChallenge{"c7", std::move(host), port, "certificate verify failed", *publicKeyPin(leaf.der()),
                               std::move(chain)};
  }

  static AuthenticationRequest requestWith(std::vector<TrustedServer> stored) {
    AuthenticationRequest request;
    request.profile.server = "gateway.test";
    // With nothing stored, `advanced` stays unset, which takes confirmServer through its fallback
    // to an empty list.
    if (!stored.empty()) request.profile.advanced = AdvancedOptions{std::nullopt, false, std::move(stored)};
    return request;
  }

  // What is left to check after a decision. `result` is empty when the run did not finish, and
  // otherwise holds the decision or the exception that ended it.
  struct Run {
    std::optional<std::variant<bool, std::exception_ptr>> result;
    ScriptedDelegate delegate;
    std::vector<TrustedServer> accepted;
  };
  // Decides with the delegate answering `answers` in order.
  std::unique_ptr<Run> decide(const ServerCertChallenge& challenge, const AuthenticationRequest& request,
                              std::vector<Outcome<AuthAnswer>> answers, std::vector<TrustedServer> accepted = {}) {
    // The channel refers to the delegate and the coroutine to `accepted`, so both live in the heap
    // object that is returned, while the channel and the threads' helpers end with this call.
    auto run = std::make_unique<Run>();
    run->accepted = std::move(accepted);
    for (auto& a : answers) run->delegate.answers.push_back(std::move(a));
    ManualExecutor main;
    EngineThread engine;
    DelegateChannel channel(run->delegate, main);
    run->result = engine.run<bool>(
        main, confirmServer(challenge, request, trust, channel, ConnectionStage::tls, run->accepted));
    return run;
  }
  // The answer's id differs from the challenge's "c7" on purpose: the decision reads the action
  // alone.
  static Outcome<AuthAnswer> answer(Action action) { return AuthAnswer{"not-compared", action}; }
};

// The reference points into `question`, so the question must outlive it. A question with other
// content makes std::get throw.
const AuthChallenge::ServerTrust& trustOf(const AuthChallenge& question) {
  return std::get<AuthChallenge::ServerTrust>(question.content);
}

// Each row runs one whole decision and checks all its effects: the result, the question, the list
// of accepted servers and the log. A row "pinned before with another key" expects a question with
// acceptedBefore false and the old pin shown, then the new pin appended, and no log line since the
// issuer is the only problem.
TEST_F(ServerCertificateDecisionTests, TableOfDecisions) {
  struct Case {
    const char* name;
    Leaf leaf;
    // Stored servers: host, port and whether the pin is the challenge's.
    std::vector<std::tuple<const char*, std::int64_t, bool>> stored;
    std::optional<Action> answer;  // none: no question is asked
    bool accept;
    bool acceptedBefore = false;
    bool showsPreviousPin = false;
    // Whether the server is added to `accepted`: true for an accepted certificate unless its pin
    // was already the stored one.
    bool appended = false;
    // None also for accepted self-signed certificates, whose problem is the unknown issuer.
    std::optional<std::string> logCode{};
  };
  const Case cases[] = {
      {"trusted by the system", Leaf::valid, {}, std::nullopt, true},
      {"trusted by the system, stored with another pin", Leaf::valid, {{"gateway.test", 443, false}}, std::nullopt,
       true},
      {"asked and accepted", Leaf::selfSigned, {}, Action::trustOnce, true, false, false, true},
      {"pinned before, host in other letter case", Leaf::selfSigned, {{"GateWay.TEST", 443, true}}, Action::trustOnce,
       true, true, false, false},
      {"pinned before with another key", Leaf::selfSigned, {{"gateway.test", 443, false}}, Action::trustOnce, true,
       false, true, true},
      {"first stored entry of the server counts", Leaf::selfSigned,
       {{"gateway.test", 443, false}, {"gateway.test", 443, true}}, Action::trustOnce, true, false, true, true},
      {"stored for another port", Leaf::selfSigned, {{"gateway.test", 10443, true}}, Action::trustOnce, true, false,
       false, true},
      {"refused", Leaf::selfSigned, {}, Action::reject, false},
      {"refused though pinned before", Leaf::selfSigned, {{"gateway.test", 443, true}}, Action::reject, false, true},
      {"question closed", Leaf::selfSigned, {}, Action::cancel, false},
      {"submitted like a form", Leaf::selfSigned, {}, Action::submit, false},
      {"expired, accepted", Leaf::expired, {}, Action::trustOnce, true, false, false, true, "certificate_expired"},
      {"not yet valid, accepted", Leaf::notYetValid, {}, Action::trustOnce, true, false, false, true,
       "certificate_not_yet_valid"},
      {"not for a server, accepted", Leaf::clientOnly, {}, Action::trustOnce, true, false, false, true,
       "certificate_not_accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the stored servers, because a row with the same pin needs this challenge's
    // fingerprint.
    auto challenge = challengeFor(c.leaf);
    std::vector<TrustedServer> stored;
    for (const auto& [host, port, samePin] : c.stored)
      stored.push_back(TrustedServer{host, port, samePin ? challenge.fingerprint : otherPin});
    std::vector<Outcome<AuthAnswer>> answers;
    // A row without an answer leaves the script empty, so a question asked by mistake would stay
    // open and the run would not finish.
    if (c.answer) answers.push_back(answer(*c.answer));

    auto run = decide(challenge, requestWith(stored), answers);
    // The fatal checks guard the accesses after them; a failure ends the whole table, with the
    // trace naming the row.
    ASSERT_TRUE(run->result);
    ASSERT_TRUE(std::holds_alternative<bool>(*run->result));
    EXPECT_EQ(std::get<bool>(*run->result), c.accept);
    EXPECT_FALSE(run->delegate.calledOffMain);
    ASSERT_EQ(run->delegate.asked.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      const auto& question = trustOf(run->delegate.asked[0]);
      EXPECT_EQ(question.acceptedBefore, c.acceptedBefore);
      EXPECT_EQ(question.previouslyAcceptedFingerprint,
                c.showsPreviousPin ? std::optional<CertificatePin>(otherPin) : std::nullopt);
    }
    // The list starts empty in decide, so comparing it whole also catches an entry added after a
    // refusal.
    std::vector<TrustedServer> appended;
    if (c.appended) appended.push_back(TrustedServer{"gateway.test", 443, challenge.fingerprint});
    EXPECT_EQ(run->accepted, appended);
    ASSERT_EQ(run->delegate.logged.size(), c.logCode ? 1u : 0u);
    if (c.logCode) {
      EXPECT_EQ(run->delegate.logged[0].code, c.logCode);
    }
  }
}

// The host differs from the certificate's name in letter case alone. The name must still match,
// and the spelling of the challenge must survive into the question and the accepted server.
TEST_F(ServerCertificateDecisionTests, QuestionCarriesTheChallengeAndTheVerdict) {
  auto challenge = challengeFor(Leaf::selfSigned, "Gateway.Test");
  // A second evaluation of the same chain and host gives the facts to compare with those the
  // question carried.
  auto verdict = trust.evaluate(challenge.chain, challenge.host);
  auto run = decide(challenge, requestWith({}), {answer(Action::trustOnce)});
  ASSERT_EQ(run->delegate.asked.size(), 1u);
  const auto& asked = run->delegate.asked[0];
  EXPECT_EQ(asked.id, "c7");
  EXPECT_EQ(asked.title, std::nullopt);
  EXPECT_EQ(asked.message, std::nullopt);
  EXPECT_EQ(asked.error, std::nullopt);
  EXPECT_FALSE(asked.rejected);
  const auto& q = trustOf(asked);
  EXPECT_EQ(q.host, "Gateway.Test");
  EXPECT_EQ(q.port, 443);
  EXPECT_EQ(q.fingerprint, challenge.fingerprint);
  EXPECT_EQ(q.reason, "The certificate is self-signed: no authority that this computer trusts vouches for it.")
      << "the verdict's reason, not the bridge's";
  EXPECT_EQ(q.subject, verdict.subject);
  EXPECT_EQ(q.names, std::vector<std::string>{"gateway.test"});
  EXPECT_EQ(q.notValidAfter, verdict.notValidAfter);
  EXPECT_FALSE(q.issuerTrusted);
  EXPECT_TRUE(q.nameMatches);
  // The untrusted issuer is what remains, as the name matches and the dates are current.
  EXPECT_EQ(q.problem(), AuthChallenge::ServerTrust::Problem::unknownIssuer);
  EXPECT_EQ(run->accepted, (std::vector<TrustedServer>{{"Gateway.Test", 443, challenge.fingerprint}}))
      << "the host as the challenge spells it";
}

// The leaf is issued for gateway.test under the trusted root while the challenge names vpn.test,
// so the name is the only problem and its code must be logged.
TEST_F(ServerCertificateDecisionTests, AcceptedProblemIsLoggedAsAWarning) {
  auto challenge = challengeFor(Leaf::valid, "vpn.test");  // a trusted chain, for another name
  // Taken before the decision, so the line's own time cannot be earlier unless the system clock is
  // set back.
  auto before = std::chrono::system_clock::now();
  auto run = decide(challenge, requestWith({}), {answer(Action::trustOnce)});
  ASSERT_EQ(run->delegate.logged.size(), 1u);
  const auto& line = run->delegate.logged[0];
  EXPECT_GE(line.time, before);
  EXPECT_EQ(line.session, std::nullopt);
  EXPECT_EQ(line.profile, std::nullopt);
  EXPECT_EQ(line.engine, EngineKind::openconnect);
  EXPECT_EQ(line.stage, ConnectionStage::tls);
  EXPECT_EQ(line.level, LogLevel::warning);
  EXPECT_EQ(line.source, LogEvent::Source::app);
  EXPECT_EQ(line.code, "certificate_other_name");
  EXPECT_EQ(line.message, "accepted for this connection: The certificate was issued for a different server name.");
}

// The scripted answer is an exception, which must come out of confirmServer unchanged. `accepted`
// starts with one entry, so the check shows both that nothing was added and that nothing was lost.
TEST_F(ServerCertificateDecisionTests, FailedQuestionEndsTheDecisionAndKeepsWhatWasAccepted) {
  TrustedServer earlier{"first.test", 443, otherPin};
  auto run = decide(challengeFor(Leaf::selfSigned), requestWith({}),
                    {Outcome<AuthAnswer>(std::make_exception_ptr(std::runtime_error("replaced")))}, {earlier});
  ASSERT_TRUE(run->result);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*run->result));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(*run->result)), std::runtime_error);
  EXPECT_EQ(run->accepted, std::vector<TrustedServer>{earlier});
  EXPECT_TRUE(run->delegate.logged.empty());
}

// OpenSSL here reports no revocation (there is no revocation source), so the
// revoked rules are shown on the question itself.
TEST(ServerCertificateRulesTests, RevokedIsNeverAcceptedAndOnlyTrustOnceAccepts) {
  AuthChallenge::ServerTrust revoked = someQuestion();
  revoked.revoked = true;
  // Issuer and name are set to good so that revocation alone has to cause the refusal.
  revoked.issuerTrusted = revoked.nameMatches = true;
  AuthChallenge::ServerTrust expired = someQuestion();
  expired.validity = AuthChallenge::ServerTrust::Validity::expired;
  // The expired question is the counterpart: the same four actions go to both, and trustOnce must
  // accept it while the revoked one stays refused.
  for (auto action : {Action::submit, Action::cancel, Action::trustOnce, Action::reject}) {
    EXPECT_FALSE(acceptsCertificate(revoked, AuthAnswer{"c", action}));
    EXPECT_EQ(acceptsCertificate(expired, AuthAnswer{"c", action}), action == Action::trustOnce);
  }
}

// Several facts are bad at once in some rows, which fixes the order in which problem() picks one:
// revoked before the dates, the dates before the issuer, and the issuer before the name.
TEST(ServerCertificateRulesTests, LogCodeFollowsTheProblem) {
  using Validity = AuthChallenge::ServerTrust::Validity;
  auto facts = [](Validity validity, bool issuer, bool name, bool revoked) {
    AuthChallenge::ServerTrust t = someQuestion();
    t.validity = validity;
    t.issuerTrusted = issuer;
    t.nameMatches = name;
    t.revoked = revoked;
    return t;
  };
  // Issuer and name are bad too, yet the date problem decides the code.
  EXPECT_EQ(acceptanceLogCode(facts(Validity::expired, false, false, false)), "certificate_expired");
  EXPECT_EQ(acceptanceLogCode(facts(Validity::notYetValid, true, true, false)), "certificate_not_yet_valid");
  EXPECT_EQ(acceptanceLogCode(facts(Validity::current, true, false, false)), "certificate_other_name");
  // No single fact is bad here, so the problem is `other`, as with the client-only leaf in the
  // table above.
  EXPECT_EQ(acceptanceLogCode(facts(Validity::current, true, true, false)), "certificate_not_accepted");
  // The name does not match either, but the unknown issuer comes first and leaves the acceptance
  // without a code.
  EXPECT_EQ(acceptanceLogCode(facts(Validity::current, false, false, false)), std::nullopt);
  // Expired as well as revoked: revocation takes precedence, so the expiry code must not appear.
  EXPECT_EQ(acceptanceLogCode(facts(Validity::expired, true, true, true)), std::nullopt);
}

}  // namespace
}  // namespace tovik
