// The Fortinet SAML path of the OpenConnect engine: reading the gateway
// address, the start page with its realm, and the sign-in itself with a
// scripted delegate standing in for the web window: the probed certificate
// and its question, the web sign-in question, and the only answer that
// completes it. The start data it builds is one the helper accepts.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/openconnect/FortinetSAML.hpp"
#include "TovikEngines/openconnect/OpenConnectEngine.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"
#include "tests/support/TestPKI.hpp"
#include "tests/support/TestTLSServer.hpp"

namespace tovik {
namespace {

namespace pki = testpki;
using Code = ConnectionError::Code;

// Each row gives a server text and the whole gateway expected from it, or none. Comparing whole
// values also covers `url`, which keeps the text as written: "vpn%2Dgw.example" is decoded in the
// host but not in the URL, and a bare ":" stays in the URL while the port becomes 443.
TEST(FortinetGatewayTests, ReadsTheServerText) {
  struct Case {
    const char* server;
    std::optional<FortinetGateway> gateway;
  };
  // Builds the expected value by hand, without going through parse. The URL text must be valid,
  // because the optional is dereferenced unchecked.
  auto gateway = [](std::string host, std::int64_t port, std::string url, std::optional<std::string> realm) {
    return FortinetGateway{std::move(host), port, *URL::fromString(url), std::move(realm)};
  };
  // The refused rows reach different checks. "/sales", blanks and "?x" leave no host part; ports 0
  // and 65536 lie just outside the range and "https" is no number; "alice@" is user information.
  // The space inside "vpn example.com" is not trimmed, so the URL check has to refuse it.
  const Case cases[] = {
      {"vpn.example.com:10443/sales?lang=en#top",
       gateway("vpn.example.com", 10443, "https://vpn.example.com:10443/", "sales")},
      {" \tvpn.example.com/ ", gateway("vpn.example.com", 443, "https://vpn.example.com/", std::nullopt)},
      {"vpn.example.com//a/b//", gateway("vpn.example.com", 443, "https://vpn.example.com/", "a/b")},
      {"vpn.example.com?realm=x", gateway("vpn.example.com", 443, "https://vpn.example.com/", std::nullopt)},
      {"10.1.2.3:8443", gateway("10.1.2.3", 8443, "https://10.1.2.3:8443/", std::nullopt)},
      {"[fd00::1]:8443/staff/", gateway("fd00::1", 8443, "https://[fd00::1]:8443/", "staff")},
      {"vpn%2Dgw.example", gateway("vpn-gw.example", 443, "https://vpn%2Dgw.example/", std::nullopt)},
      {"vpn.example.com:", gateway("vpn.example.com", 443, "https://vpn.example.com:/", std::nullopt)},
      {"/sales", std::nullopt},
      {"   ", std::nullopt},
      {"?x", std::nullopt},
      {"vpn.example.com:0", std::nullopt},
      {"vpn.example.com:65536", std::nullopt},
      {"vpn.example.com:https", std::nullopt},
      {"alice@vpn.example.com", std::nullopt},
      {"vpn example.com", std::nullopt},
      {"[vpn.example.com]", std::nullopt},
      {"vpn[1].example.com", std::nullopt},
      {"%41%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(FortinetGateway::parse(c.server), c.gateway);
  }
}

// An absent realm and an empty one must both give the page without a query, with no "?realm=" left
// hanging.
TEST(FortinetGatewayTests, TheStartPageCarriesTheRealmAsOneEncodedQueryValue) {
  auto gateway = *FortinetGateway::parse("vpn.example.com:10443");
  EXPECT_EQ(samlStartURL(gateway, std::nullopt).absoluteString(), "https://vpn.example.com:10443/remote/saml/start");
  EXPECT_EQ(samlStartURL(gateway, std::string()).absoluteString(), "https://vpn.example.com:10443/remote/saml/start");
  EXPECT_EQ(samlStartURL(gateway, std::string("sales")).absoluteString(),
            "https://vpn.example.com:10443/remote/saml/start?realm=sales");
  // Mixes characters that would split or end a query value with a two-byte UTF-8 letter, which is
  // encoded byte by byte as "%C3%A9". The last four, "~._-", must come through unchanged.
  EXPECT_EQ(samlStartURL(gateway, std::string("r&d+ops=1 2/3?#%\xC3\xA9~._-")).absoluteString(),
            "https://vpn.example.com:10443/remote/saml/start?realm=r%26d%2Bops%3D1%202%2F3%3F%23%25%C3%A9~._-");
}

// A probe that reports a fixed outcome and records what it was asked.
struct FakeProbe {
  // Host and port of each probe, in call order; an empty list proves that the engine failed before
  // probing.
  std::vector<std::pair<std::string, std::int64_t>> asked;
  // One of `result` and `failure` must be set before a probe is awaited, and `failure` wins if
  // both are.
  std::optional<GatewayProbe::Result> result;
  std::exception_ptr failure;
};

// A coroutine, so the failure is thrown when the engine awaits the probe, not when it calls it, as
// with a real network error. The arguments are taken by value because the body runs after the call
// has returned.
asio::awaitable<GatewayProbe::Result> probed(std::optional<GatewayProbe::Result> result, std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

// Runs the engine with a fake probe that by default presents a chain the evaluator trusts. A test
// that changes nothing therefore gets no certificate question, and the first scripted answer goes
// to the web sign-in.
class FortinetSAMLTests : public ::testing::Test {
 protected:
  // The engine takes the reason for its certificate question from the loaded texts. A fixed locale
  // keeps them the same on every machine.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }

  // The body runs after the member initialisers, so `chain` and `fake` are ready here. Only the
  // root is made an anchor; the leaf must be trusted through the chain sent with it.
  FortinetSAMLTests() {
    trust.anchors = std::vector<pki::DER>{chain.root.der()};
    fake->result = GatewayProbe::Result{chain.sent(), "10.20.30.40"};
  }

  // `trust` is copied as it stands at the call, so a test must change it before making the engine.
  // The closure refers to the fixture, which has to outlive the engine.
  OpenConnectEngine engine(std::shared_ptr<FakeProbe> probe) {
    return OpenConnectEngine(
        [this] {
          // Counts the calls and returns no transport: the SAML path must not get here, and the
          // count shows whether it did.
          ++transports;
          return std::shared_ptr<BridgeTransport>();
        },
        trust,
        [probe](std::string host, std::int64_t port) {
          // The probe is shared with the test, which can still read `asked` after a temporary
          // engine is gone.
          probe->asked.emplace_back(host, port);
          return probed(probe->result, probe->failure);
        });
  }
  OpenConnectEngine engine() { return engine(fake); }

  // A Fortinet profile with SAML chosen, which is what makes authenticate take the web path. The
  // realm here is the profile's own, apart from one in the server text.
  static AuthenticationRequest request(std::string server, std::optional<std::string> realm = std::nullopt) {
    AuthenticationRequest r;
    r.profile.vendor = Vendor::fortinet;
    r.profile.server = std::move(server);
    r.profile.fortinet =
        FortinetOptions{FortinetOptions::Connection::sslVPN, std::move(realm), FortinetOptions::SignIn::saml};
    return r;
  }
  static AuthAnswer cookie(std::string value) { return submit({{"SVPNCOOKIE", SecretString(std::move(value))}}); }

  pki::Chain chain = pki::makeChain("vpn.example.com", "SAML");
  // Computed from `chain`, so it must be declared after it: members are initialised in the order
  // of declaration.
  CertificatePin pin = *publicKeyPin(chain.leaf.der());
  ServerTrustEvaluator trust;
  std::shared_ptr<FakeProbe> fake = std::make_shared<FakeProbe>();
  int transports = 0;
};

// Follows the whole path once, checking what the probe, the delegate and the caller each receive.
// The cookie's value holds "=" and ";" on purpose, to show that it is neither cut nor encoded on
// its way into the result.
TEST_F(FortinetSAMLTests, ATrustedGatewaySignsInWithTheCookieOfTheWebSignIn) {
  ScriptedDelegate delegate;
  delegate.answers.push_back(cookie("a1b2==;x"));
  auto result = signIn(engine(), request("vpn.example.com:10443/sales"), delegate);
  ASSERT_TRUE(result.session) << describe(result.connectionError());

  EXPECT_EQ(fake->asked, (std::vector<std::pair<std::string, std::int64_t>>{{"vpn.example.com", 10443}}));
  EXPECT_EQ(transports, 0) << "no bridge on this path";
  // Exact equality also checks the order and that no stage is reported twice.
  EXPECT_EQ(delegate.stages,
            (std::vector<ConnectionStage>{ConnectionStage::resolve, ConnectionStage::tls, ConnectionStage::auth}));
  ASSERT_EQ(delegate.asked.size(), 1u) << "the system trusts the chain: no certificate question";
  const AuthChallenge& question = delegate.asked[0];
  const std::string start = "https://vpn.example.com:10443/remote/saml/start?realm=sales";
  // The realm has moved from the server's path into the query, and the pin is the leaf's, the one
  // the probe's chain begins with.
  EXPECT_EQ(question, (AuthChallenge{"c2", std::nullopt, std::nullopt, std::nullopt, false,
                                     AuthChallenge::SAMLSignIn{*URL::fromString(start),
                                                               TrustedServer{"vpn.example.com", 10443, pin},
                                                               "SVPNCOOKIE", "/sslvpn/portal"}}));
  ASSERT_EQ(delegate.logged.size(), 1u);
  const LogEvent& line = delegate.logged[0];
  EXPECT_EQ(line.message, "signing in on " + start);
  EXPECT_EQ(line.engine, EngineKind::openconnect);
  EXPECT_EQ(line.stage, ConnectionStage::auth);
  EXPECT_EQ(line.level, LogLevel::info);
  EXPECT_EQ(line.source, LogEvent::Source::app);
  EXPECT_FALSE(line.code || line.session || line.profile);

  AuthResult expected{VPNProtocol::fortinet,
                      SecretString("SVPNCOOKIE=a1b2==;x"),  // exactly as the window read it
                      *URL::fromString("https://vpn.example.com:10443/"),
                      "vpn.example.com",
                      pin,
                      ResolvePin{"vpn.example.com", "10.20.30.40"}};
  // The list of accepted servers is empty because the user was not asked about the certificate,
  // and there is no password to remember on this path.
  EXPECT_EQ(*result.session, (AuthenticatedSession{expected, {}, std::nullopt}));
  EXPECT_EQ(helperRefusal(result.session->credentials), "");
}

// The certificate does not lead to the fixture's anchor, so the engine must ask about it before it
// opens the web sign-in. Refusing the question and closing it end in the same error.
TEST_F(FortinetSAMLTests, AnUntrustedCertificateIsAskedAboutFirst) {
  auto self = pki::issue(pki::serverPlan("vpn.example.com"));
  fake->result = GatewayProbe::Result{{self.der()}, "10.20.30.40"};
  CertificatePin selfPin = *publicKeyPin(self.der());
  struct Case {
    const char* name;
    AuthAnswer::Action decision;
    std::optional<ConnectionError> error;
  };
  const Case cases[] = {
      {"accepted once", AuthAnswer::Action::trustOnce, std::nullopt},
      {"refused", AuthAnswer::Action::reject,
       ConnectionError(ConnectionStage::tls, Code::certRejected, "the server certificate was not accepted")},
      {"closed", AuthAnswer::Action::cancel,
       ConnectionError(ConnectionStage::tls, Code::certRejected, "the server certificate was not accepted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate delegate;
    delegate.answers.push_back(AuthAnswer{"c1", c.decision});
    // Queued for the refused cases as well: were the engine to go on after a refusal, it would
    // find this answer and finish, and the checks below would notice.
    delegate.answers.push_back(cookie("value"));
    auto result = signIn(engine(), request("vpn.example.com"), delegate);
    ASSERT_GE(delegate.asked.size(), 1u);
    const AuthChallenge& question = delegate.asked[0];
    EXPECT_EQ(question.id, "c1");
    const auto& facts = std::get<AuthChallenge::ServerTrust>(question.content);
    EXPECT_EQ(facts.host, "vpn.example.com");
    EXPECT_EQ(facts.port, 443) << "no port in the server text";
    EXPECT_EQ(facts.fingerprint, selfPin);
    EXPECT_FALSE(facts.reason.empty());
    if (c.error) {
      EXPECT_EQ(result.connectionError(), *c.error);
      // One question only, so the web sign-in was not reached.
      EXPECT_EQ(delegate.asked.size(), 1u);
      continue;
    }
    ASSERT_TRUE(result.session) << describe(result.connectionError());
    // A server accepted by the user is handed on with the port filled in, though the server text
    // named none.
    EXPECT_EQ(result.session->acceptedServers,
              (std::vector<TrustedServer>{TrustedServer{"vpn.example.com", 443, selfPin}}));
    ASSERT_EQ(delegate.asked.size(), 2u);
    // The web sign-in gets the pin the user has just accepted, not a pin from the system's trust.
    EXPECT_EQ(std::get<AuthChallenge::SAMLSignIn>(delegate.asked[1].content).server,
              (TrustedServer{"vpn.example.com", 443, selfPin}));
  }
}

// Each answer misses one condition. The cookie's name is matched with its case, so "svpncookie" is
// not found; the last answer has the right cookie and fails by its action alone. The chain is
// trusted, so the single answer goes to the web question.
TEST_F(FortinetSAMLTests, OnlyASubmittedNonEmptyCookieCompletesIt) {
  const ConnectionError cancelled(ConnectionStage::auth, Code::authCancelled, "sign-in was cancelled");
  const AuthAnswer answers[] = {
      closed(),
      submit({}),
      cookie(""),
      submit({{"svpncookie", "value"}}),
      AuthAnswer{"c2", AuthAnswer::Action::trustOnce, {{"SVPNCOOKIE", "value"}}},
  };
  for (const auto& answer : answers) {
    ScriptedDelegate delegate;
    delegate.answers.push_back(answer);
    EXPECT_EQ(signIn(engine(), request("vpn.example.com"), delegate).connectionError(), cancelled);
  }
}

// The web question is closed each time, as only the URL it carries matters here; the failure that
// follows is ignored. The second row shows that the profile's realm is encoded just like one from
// the server text: "r&d" becomes "r%26d".
TEST_F(FortinetSAMLTests, TheServerTextsRealmWinsOverTheProfiles) {
  struct Case {
    const char* server;
    std::optional<std::string> realm;
    const char* start;
  };
  const Case cases[] = {
      {"vpn.example.com/staff", "contractors", "https://vpn.example.com/remote/saml/start?realm=staff"},
      {"vpn.example.com", "r&d", "https://vpn.example.com/remote/saml/start?realm=r%26d"},
      {"vpn.example.com", std::nullopt, "https://vpn.example.com/remote/saml/start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    ScriptedDelegate delegate;
    delegate.answers.push_back(closed());
    signIn(engine(), request(c.server, c.realm), delegate);
    ASSERT_EQ(delegate.asked.size(), 1u);
    EXPECT_EQ(std::get<AuthChallenge::SAMLSignIn>(delegate.asked[0].content).url.absoluteString(), c.start);
  }
}

// Covers each way to fail before a question is asked, and that the errors name the right stage.
// The probe's own error must reach the caller unchanged, not wrapped in another.
TEST_F(FortinetSAMLTests, FailuresBeforeTheWebSignIn) {
  struct Case {
    const char* name;
    std::string server;
    std::optional<GatewayProbe::Result> probed;
    std::exception_ptr probeFailure;
    ConnectionError error;
    // Whether the engine should get as far as probing. The row without a probe result has to be
    // false here, since the fake would have nothing to return.
    bool probes;
  };
  const ConnectionError unreachable(ConnectionStage::tls, Code::connectFailed,
                                    "vpn.example.com did not answer in time");
  const ConnectionError unreadable(ConnectionStage::tls, Code::tlsFailed,
                                   "cannot read the certificate of vpn.example.com");
  const Case cases[] = {
      {"server text without a host", "/sales", std::nullopt, nullptr,
       ConnectionError(ConnectionStage::resolve, Code::invalidInput, "cannot read the server address /sales"), false},
      {"the probe fails", "vpn.example.com", std::nullopt, std::make_exception_ptr(unreachable), unreachable, true},
      {"no certificate", "vpn.example.com", GatewayProbe::Result{{}, "10.0.0.1"}, nullptr, unreadable, true},
      {"not a certificate", "vpn.example.com", GatewayProbe::Result{{{0x30, 0x03, 0x02, 0x01, 0x01}}, "10.0.0.1"},
       nullptr, unreadable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh probe for each row, so the count of calls does not carry over from the row before.
    auto probe = std::make_shared<FakeProbe>();
    probe->result = c.probed;
    probe->failure = c.probeFailure;
    ScriptedDelegate delegate;
    EXPECT_EQ(signIn(engine(probe), request(c.server), delegate).connectionError(), c.error);
    EXPECT_EQ(probe->asked.size(), c.probes ? 1u : 0u);
    // No script is queued either: none of these failures may put a question to the user.
    EXPECT_TRUE(delegate.asked.empty());
  }
}

// The engine's own probe against a TLS server on loopback: the address it
// reached and the pin of the certificate it presented end up in the result.
TEST_F(FortinetSAMLTests, TheRealProbeFeedsTheResult) {
  auto self = pki::issue([] {
    auto plan = pki::serverPlan("localhost");
    plan.ipAddresses = {"127.0.0.1"};
    return plan;
  }());
  TestTLSServer server("127.0.0.1", TestTLSServer::Mode::tls, {self});
  ServerTrustEvaluator anchored;
  // Making the certificate its own anchor avoids the certificate question, so the one scripted
  // answer is left for the web sign-in.
  anchored.anchors = std::vector<pki::DER>{self.der()};
  OpenConnectEngine real([] { return std::shared_ptr<BridgeTransport>(); }, anchored,
                         [probe = GatewayProbe{std::chrono::seconds(10)}](std::string host, std::int64_t port) {
                           return probe.probe(std::move(host), port);
                         });
  ScriptedDelegate delegate;
  delegate.answers.push_back(cookie("from-the-window"));
  // The port is read from the running server, which also takes the explicit port through the
  // parser and the probe.
  auto result = signIn(real, request("127.0.0.1:" + std::to_string(server.port())), delegate);
  ASSERT_TRUE(result.session) << describe(result.connectionError());
  const auto& signedIn = std::get<AuthResult>(result.session->credentials);
  EXPECT_EQ(signedIn.fingerprint, *publicKeyPin(self.der()));
  // For a server given as an address, the host and the address reached are the same text.
  EXPECT_EQ(signedIn.resolve, (ResolvePin{"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(signedIn.connectURL.absoluteString(), "https://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(helperRefusal(result.session->credentials), "");
}

}  // namespace
}  // namespace tovik
