// The OpenConnect engine's bridge sign-in against a scripted fake bridge:
// the start line it sends once the bridge says hello, stages shown once and
// forward only, the bridge's questions put to a scripted delegate, lines
// that are no event, the bridge's own error, the end of its output, and a
// cancelled sign-in, which still tells the bridge to stop.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLocale>
#include <atomic>
#include <fstream>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/openconnect/OpenConnectEngine.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPKI.hpp"

namespace tovik {
namespace {

namespace pki = testpki;
using Code = ConnectionError::Code;
using namespace std::chrono_literals;

// The helpers below all pass through here: an event is wrapped in a message, and the message in an
// output, the same nesting the engine unpacks.
BridgeOutput event(BridgeEvent e) { return BridgeOutput{BridgeMessage{std::move(e)}}; }
// Lists all protocols the tests need by default; a test that wants a bridge without one of them
// passes its own list.
BridgeOutput hello(std::vector<std::string> protocols = {"anyconnect", "gp", "fortinet"}) {
  return event(BridgeEvent{BridgeHello{BridgeHello::Mode::auth, "1.0", "9.01", std::move(protocols)}});
}
BridgeOutput stage(ConnectionStage s) { return event(BridgeEvent{s}); }
BridgeOutput challenge(FormChallenge form) { return event(BridgeEvent{BridgeChallenge{std::move(form)}}); }
BridgeOutput challenge(ServerCertChallenge cert) { return event(BridgeEvent{BridgeChallenge{std::move(cert)}}); }
// A missing stage or message stays missing, so a test can tell an absent stage from one the engine
// filled in.
BridgeOutput error(std::optional<ConnectionStage> s, Code code, std::optional<std::string> message) {
  return event(BridgeEvent{BridgeError{s, code, std::move(message)}});
}

// Built by one function so that what the fake bridge sends and what a test expects are equal. The
// URL, the host and the resolve pin name the same server.
AuthResult sampleResult() {
  return AuthResult{VPNProtocol::gp,
                    SecretString("authcookie=0123456789abcdef&portal=lab"),
                    *URL::fromString("https://gp.example.test/"),
                    "gp.example.test",
                    *CertificatePin::fromRaw("pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
                    ResolvePin{"gp.example.test", "192.0.2.10"}};
}
BridgeOutput result() { return event(BridgeEvent{sampleResult()}); }

// A form with a name already filled in and a password left blank. When it was not refused, the
// flag is left absent and not sent as false.
FormChallenge passwordForm(std::string id, bool rejected = false) {
  using Input = FormChallenge::Field;
  return FormChallenge{id,
                       "main",
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       rejected ? std::optional(true) : std::nullopt,
                       {Input{"user", Input::FieldType::text, "Username:", "alice"},
                        Input{"passwd", Input::FieldType::password, "Password:"}}};
}

bool isCancel(const BridgeInput& input) { return std::holds_alternative<BridgeInput::Cancel>(input.value); }
// Points into the input it was given, so it must not outlive it; null means the line was something
// other than an answer.
const BridgeAnswer* answerOf(const BridgeInput& input) { return std::get_if<BridgeAnswer>(&input.value); }

// A bridge that writes what a script says: once started, and after each line
// it is sent. A reply may also end its output.
class FakeBridge : public BridgeTransport {
 public:
  // Both members have defaults, so a script can write just the outputs, as in {{result()}}, and
  // leave the stream open, or write {{}, true} to end it without a line.
  struct Reply {
    std::vector<BridgeOutput> outputs{};
    bool end = false;
  };

  Reply atStart{{hello()}};
  // By default the bridge stays silent after every line, which leaves the engine waiting.
  std::function<Reply(const BridgeInput&)> onInput = [](const BridgeInput&) { return Reply{}; };
  std::exception_ptr startFailure;
  std::exception_ptr sendFailure;
  // Atomic because the engine's side sets it while a test may read it from another thread.
  std::atomic<bool> terminated{false};

  // The opening lines are pushed before the stream is handed over, so they wait in it until the
  // engine reads. A start failure is thrown first, leaving the stream untouched.
  asio::awaitable<std::shared_ptr<BridgeOutputStream>> start() override {
    if (startFailure) std::rethrow_exception(startFailure);
    deliver(atStart);
    co_return stream_;
  }
  asio::awaitable<void> send(BridgeInput input) override {
    {
      // Held for the recording alone: onInput runs after the release, so a script may call sent()
      // without locking the same mutex twice.
      std::lock_guard lock(mutex_);
      // Stored before sendFailure is checked, so a line whose sending fails is still recorded. It
      // is copied because the script reads the input below.
      sent_.push_back(input);
    }
    if (sendFailure) std::rethrow_exception(sendFailure);
    // The replies are in the stream before send() completes, so the engine may find them as soon
    // as it reads again.
    deliver(onInput(input));
    co_return;
  }
  void terminate() noexcept override { terminated = true; }

  // Returns a copy made under the lock, so a test can look through it while the engine is still
  // sending.
  std::vector<BridgeInput> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void deliver(const Reply& reply) {
    for (const auto& output : reply.outputs) stream_->push(output);
    // The end comes after the lines of the same reply, so an error or result in it is queued ahead
    // of the end.
    if (reply.end) stream_->end();
  }

  // One stream for the bridge's whole life, and an ended stream is not renewed. Tests with several
  // sign-ins therefore put a new FakeBridge in place for each one.
  std::shared_ptr<BridgeOutputStream> stream_ = std::make_shared<BridgeOutputStream>();
  mutable std::mutex mutex_;
  std::vector<BridgeInput> sent_;
};

// For effects that may come after a sign-in has returned. It looks every 2ms for about 10s, and
// checks the condition before the deadline, so one that holds after the last sleep still counts.
bool eventually(const std::function<bool()>& holds) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class OpenConnectSignInTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }

  // The factory reads bridge and makeFailure through the fixture when the engine calls it, so a
  // test can change either one until then.
  OpenConnectEngine engine() {
    return OpenConnectEngine(
        [this]() -> std::shared_ptr<BridgeTransport> {
          // Counted before makeFailure is thrown, so the number is of attempts and not of bridges
          // handed out.
          ++transports;
          if (makeFailure) std::rethrow_exception(makeFailure);
          return bridge;
        },
        ServerTrustEvaluator{},
        [](std::string, std::int64_t) -> asio::awaitable<GatewayProbe::Result> {
          throw std::logic_error("the bridge path never probes");
        });
  }

  // Sets no GlobalProtect options and leaves the log level at its default, which the start line
  // shows as info. Tests change the copy they get.
  static AuthenticationRequest globalProtect(std::optional<std::string> saved = std::nullopt) {
    AuthenticationRequest r;
    r.profile.vendor = Vendor::globalProtect;
    r.profile.server = "gp.example.test";
    r.profile.username = "alice";
    if (saved) r.savedPassword = SecretString(*saved);
    return r;
  }

  // Each run gets a new engine, so nothing kept inside one carries over to the next; the delegate
  // is shared and keeps what it recorded.
  SignInResult run(AuthenticationRequest request) { return signIn(engine(), std::move(request), delegate); }

  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::exception_ptr makeFailure;
  int transports = 0;
  ScriptedDelegate delegate;
};

TEST_F(OpenConnectSignInTests, IsTheEngineOfGlobalProtectAndFortinetSSLVPN) {
  auto e = engine();
  EXPECT_EQ(e.kind(), EngineKind::openconnect);
  EXPECT_EQ(e.supportedVendors(), (std::set<Vendor>{Vendor::globalProtect, Vendor::fortinet}));
}

TEST_F(OpenConnectSignInTests, AnotherVendorFailsBeforeAnythingStarts) {
  auto request = globalProtect();
  request.profile.vendor = Vendor::watchguard;
  EXPECT_EQ(run(request).connectionError(),
            ConnectionError(std::nullopt, Code::invalidInput, "WatchGuard is not supported by openconnect"));
  // The vendor is refused before the factory is called, so no program would be started for it.
  EXPECT_EQ(transports, 0);
}

TEST_F(OpenConnectSignInTests, TheStartLineOnceTheBridgeSaysHello) {
  auto gateway = globalProtect();
  gateway.profile.globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, "Europe"};
  gateway.logLevel = LogLevel::debug;
  auto portal = globalProtect();
  portal.profile.globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::portal, "Asia"};
  auto fortinet = globalProtect();
  fortinet.profile.vendor = Vendor::fortinet;
  fortinet.profile.fortinet = FortinetOptions{FortinetOptions::Connection::sslVPN, "staff"};
  // Copied while fortinet still has its options and user, then stripped of both, so that each
  // field shows up as absent in the expected start.
  auto bare = fortinet;
  bare.profile.fortinet.reset();
  bare.profile.username.reset();

  // Server and reported system are the same in each case, so they are fixed here and the table
  // shows just what the profile changes.
  auto start = [](VPNProtocol protocol, std::optional<std::string> user, std::optional<std::string> usergroup,
                  std::optional<std::string> authgroup, LogLevel level) {
    return AuthStart{
        protocol, "gp.example.test", std::move(user), std::move(usergroup), std::move(authgroup), ReportedOS::linux64,
        level};
  };
  struct Case {
    const char* name;
    AuthenticationRequest request;
    AuthStart start;
  };
  // How profile options map to the start line: connecting to a gateway sets the user group to
  // "gateway", and a portal leaves it out. The chosen gateway, such as "Europe", becomes the auth
  // group in both. A Fortinet realm, such as "staff", goes into the user group.
  const Case cases[] = {
      {"GlobalProtect without options", globalProtect(),
       start(VPNProtocol::gp, "alice", std::nullopt, std::nullopt, LogLevel::info)},
      {"GlobalProtect gateway", gateway, start(VPNProtocol::gp, "alice", "gateway", "Europe", LogLevel::debug)},
      {"GlobalProtect portal", portal, start(VPNProtocol::gp, "alice", std::nullopt, "Asia", LogLevel::info)},
      {"Fortinet with a realm", fortinet, start(VPNProtocol::fortinet, "alice", "staff", std::nullopt, LogLevel::info)},
      {"Fortinet without options", bare,
       start(VPNProtocol::fortinet, std::nullopt, std::nullopt, std::nullopt, LogLevel::info)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge = std::make_shared<FakeBridge>();
    // A stage ahead of the hello must not upset the engine, which waits for the hello and not for
    // the first line.
    bridge->atStart = {{stage(ConnectionStage::resolve), hello()}};  // the bridge decides the order
    bridge->onInput = [](const BridgeInput&) { return FakeBridge::Reply{{result()}}; };
    auto outcome = run(c.request);
    ASSERT_TRUE(outcome.session);
    auto sent = bridge->sent();
    // The start line is all that was sent: a finished sign-in is not followed by a cancel.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], BridgeInput{BridgeStart{c.start}});
    EXPECT_TRUE(bridge->terminated) << "terminated after a success too";
  }
}

TEST_F(OpenConnectSignInTests, AHelloWithoutTheProtocolEndsTheSignIn) {
  // Two protocols are offered but not gp, the one a GlobalProtect profile needs.
  bridge->atStart = {{hello({"fortinet", "anyconnect"})}};
  EXPECT_EQ(run(globalProtect()).connectionError(),
            ConnectionError(std::nullopt, Code::internal, "the engine lacks the gp protocol"));
  // The protocol list is checked before the start line is written, so the bridge is told nothing.
  EXPECT_TRUE(bridge->sent().empty());
  EXPECT_TRUE(bridge->terminated);
}

TEST_F(OpenConnectSignInTests, StagesAreShownOnceAndForwardAndTheEndCarriesTheLastOne) {
  // Five stages come in, and three are shown: the second tls is a repeat and the last one steps
  // back from auth.
  bridge->onInput = [](const BridgeInput&) {
    return FakeBridge::Reply{{stage(ConnectionStage::resolve), stage(ConnectionStage::tls), stage(ConnectionStage::tls),
                              stage(ConnectionStage::auth), stage(ConnectionStage::tls)},
                             true};
  };
  // The error carries tls, not auth: the last stage received counts here, even though it was not
  // shown.
  EXPECT_EQ(run(globalProtect()).connectionError(),
            ConnectionError(ConnectionStage::tls, Code::internal, "the engine stopped without a result"));
  EXPECT_EQ(delegate.stages,
            (std::vector<ConnectionStage>{ConnectionStage::resolve, ConnectionStage::tls, ConnectionStage::auth}));
  EXPECT_TRUE(bridge->terminated);
}

TEST_F(OpenConnectSignInTests, AnOutputThatEndsBeforeAnyStageHasNoStage) {
  // Not even a hello: the output is already over when the engine first reads it.
  bridge->atStart = {{}, true};
  EXPECT_EQ(run(globalProtect()).connectionError(),
            ConnectionError(std::nullopt, Code::internal, "the engine stopped without a result"));
}

TEST_F(OpenConnectSignInTests, TheBridgesErrorEndsTheSignInAsItCame) {
  // The second error has neither stage nor text. The script reports tls just before it, yet the
  // result must stay without a stage: the engine does not fill in the last one it saw.
  const ConnectionError expected[] = {
      ConnectionError(ConnectionStage::auth, Code::authFailed, "Unexpected 512 result from server"),
      ConnectionError(std::nullopt, Code::resolveFailed, std::nullopt),
  };
  for (const auto& e : expected) {
    bridge = std::make_shared<FakeBridge>();
    bridge->onInput = [e](const BridgeInput&) {
      return FakeBridge::Reply{{stage(ConnectionStage::tls), error(e.stage, e.code, e.detail)}};
    };
    EXPECT_EQ(run(globalProtect()).connectionError(), e);
    EXPECT_TRUE(bridge->terminated);
  }
}

TEST_F(OpenConnectSignInTests, LinesThatAreNoSignInEventAreLoggedAndTheSignInGoesOn) {
  TunnelInfo tunnel{"tun0"};
  // The tls stage comes first so that every line after it is logged under that stage. The result
  // comes last, and reaching it shows that none of the lines before it ended the sign-in.
  bridge->onInput = [&](const BridgeInput&) {
    return FakeBridge::Reply{{
        stage(ConnectionStage::tls),
        BridgeOutput{BridgeProtocolError::malformedJSON()},
        BridgeOutput{BridgeMessage{BridgeInput{BridgeInput::Cancel{}}}},
        BridgeOutput{BridgeOutput::Diagnostic{"POST https://gp.example.test/"}},
        event(BridgeEvent{tunnel}),
        event(BridgeEvent{BridgeLog{LogLevel::warning, "preferred_group_missing", "not offered"}}),
        result(),
    }};
  };
  auto outcome = run(globalProtect());
  ASSERT_TRUE(outcome.session);
  struct Line {
    LogLevel level;
    std::optional<std::string> code;
    std::string message;
  };
  // In the order sent. A line the engine cannot use is a warning, plain diagnostic text is debug,
  // and a log event from the bridge keeps its own level and code.
  const Line expected[] = {
      {LogLevel::warning, std::nullopt, "unreadable engine output: malformedJSON"},
      {LogLevel::warning, std::nullopt, "the engine sent a message only the app may send"},
      {LogLevel::debug, std::nullopt, "POST https://gp.example.test/"},
      {LogLevel::warning, std::nullopt, "the engine sent tunnel details during sign-in"},
      {LogLevel::warning, "preferred_group_missing", "not offered"},
  };
  // Stops the test when the counts differ, as the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(delegate.logged.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].message);
    const LogEvent& line = delegate.logged[i];
    EXPECT_EQ(line.level, expected[i].level);
    EXPECT_EQ(line.code, expected[i].code);
    EXPECT_EQ(line.message, expected[i].message);
    EXPECT_EQ(line.engine, EngineKind::openconnect);
    EXPECT_EQ(line.source, LogEvent::Source::bridge);
    EXPECT_EQ(line.stage, ConnectionStage::tls);
    // The engine leaves session and profile unset in the events it logs.
    EXPECT_FALSE(line.session || line.profile);
  }
  EXPECT_FALSE(delegate.calledOffMain);
}

// A gateway with a self-signed certificate, a first form the saved password
// fills, and a second one (the first refused) that the user answers.
TEST_F(OpenConnectSignInTests, QuestionsAreAnsweredAndTheResultBecomesTheSession) {
  auto leaf = pki::issue(pki::serverPlan("gp.example.test"));
  CertificatePin pin = *publicKeyPin(leaf.der());
  // The script has no state of its own and picks its reply by the id answered: start brings the
  // certificate c1, c1 the form f1, f1 the refused form f2, and f2 the result.
  bridge->onInput = [&](const BridgeInput& input) -> FakeBridge::Reply {
    if (std::holds_alternative<BridgeStart>(input.value))
      return {{stage(ConnectionStage::resolve), stage(ConnectionStage::tls),
               challenge(ServerCertChallenge{"c1", "gp.example.test", 443, "self signed", pin, {leaf.der()}})}};
    const BridgeAnswer* answer = answerOf(input);
    if (answer && answer->id == "c1") return {{stage(ConnectionStage::auth), challenge(passwordForm("f1"))}};
    if (answer && answer->id == "f1") return {{challenge(passwordForm("f2", true))}};
    return {{result()}};
  };
  // Two answers for three questions: the first accepts the certificate, the second is for f2. The
  // saved password fills f1, so f1 must not use one up.
  delegate.answers.push_back(AuthAnswer{"c1", AuthAnswer::Action::trustOnce});
  delegate.answers.push_back(submit({{"passwd", "typed"}}, true));
  auto outcome = run(globalProtect("saved"));
  ASSERT_TRUE(outcome.session) << describe(outcome.connectionError());

  // The password to remember is the typed one, since the saved one was refused.
  EXPECT_EQ(
      *outcome.session,
      (AuthenticatedSession{sampleResult(), {TrustedServer{"gp.example.test", 443, pin}}, SecretString("typed")}));
  ASSERT_EQ(delegate.asked.size(), 2u) << "the saved password answered the first form";
  EXPECT_EQ(delegate.asked[0].kind(), AuthChallenge::Kind::serverTrust);
  EXPECT_EQ(delegate.asked[1].id, "f2");
  EXPECT_TRUE(delegate.asked[1].rejected);
  auto sent = bridge->sent();
  // The start line and three answers, for c1, f1 and f2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], BridgeInput{(BridgeAnswer{"c1", BridgeAnswer::Action::accept})});
  // Only the password is sent back, although the form also has a user field with a name in it.
  EXPECT_EQ(sent[2], BridgeInput{(BridgeAnswer{"f1", BridgeAnswer::Action::submit,
                                               std::map<std::string, SecretString>{{"passwd", "saved"}}})});
  EXPECT_EQ(sent[3], BridgeInput{(BridgeAnswer{"f2", BridgeAnswer::Action::submit,
                                               std::map<std::string, SecretString>{{"passwd", "typed"}}})});
  EXPECT_EQ(helperRefusal(outcome.session->credentials), "");
}

TEST_F(OpenConnectSignInTests, AClosedQuestionBecomesTheBridgesCancelOrReject) {
  auto leaf = pki::issue(pki::serverPlan("gp.example.test"));
  struct Case {
    const char* name;
    BridgeOutput question;
    BridgeInput expected;
    BridgeOutput bridgeEnds;
  };
  // The two kinds of question end differently: a closed form sends a cancel without an id, while a
  // closed certificate question is answered by its id with a reject. The bridge then reports its
  // own error for each.
  const Case cases[] = {
      {"a form", challenge(passwordForm("f1")), BridgeInput{BridgeInput::Cancel{}},
       error(ConnectionStage::auth, Code::authCancelled, "sign-in was cancelled")},
      {"a certificate",
       challenge(
           ServerCertChallenge{"c1", "gp.example.test", 443, "self signed", *publicKeyPin(leaf.der()), {leaf.der()}}),
       BridgeInput{BridgeAnswer{"c1", BridgeAnswer::Action::reject}},
       error(ConnectionStage::tls, Code::certRejected, "the server certificate was not accepted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge = std::make_shared<FakeBridge>();
    bridge->onInput = [&](const BridgeInput& input) -> FakeBridge::Reply {
      if (std::holds_alternative<BridgeStart>(input.value)) return {{c.question}};
      return {{c.bridgeEnds}};
    };
    // A delegate for each case, so its single closing answer and its records do not mix with the
    // other case.
    ScriptedDelegate scripted;
    scripted.answers.push_back(closed());
    auto outcome = signIn(engine(), globalProtect(), scripted);
    ASSERT_TRUE(outcome.failure);
    auto sent = bridge->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], c.expected);
    // The expected error is unwrapped from the line the script sent, level by level, so the test
    // proves that the bridge's error is passed on and not one the engine made up.
    EXPECT_EQ(outcome.connectionError(),
              std::get<BridgeError>(std::get<BridgeEvent>(std::get<BridgeMessage>(c.bridgeEnds.value).value).value)
                  .connectionError());
  }
}

TEST_F(OpenConnectSignInTests, ACancelledSignInStopsWaitingAndTellsTheBridge) {
  struct Case {
    const char* name;
    bool question;  // cancelled while a question is open, else while waiting for the bridge
  };
  for (const Case c : {Case{"at a question", true}, Case{"waiting for the bridge", false}}) {
    SCOPED_TRACE(c.name);
    bridge = std::make_shared<FakeBridge>();
    bridge->onInput = [&](const BridgeInput& input) -> FakeBridge::Reply {
      // In the other case the start line gets no reply, so the engine is left reading from a
      // stream that stays open.
      if (c.question && std::holds_alternative<BridgeStart>(input.value)) return {{challenge(passwordForm("f1"))}};
      return {};
    };
    ScriptedDelegate scripted;  // never answers
    asio::cancellation_signal cancel;
    // The cancel has to hit the right wait: with a question, once the delegate holds an open one;
    // without, once the start line has been recorded.
    auto outcome = signIn(engine(), globalProtect(), scripted, nullptr, &cancel,
                          [&] { return c.question ? !scripted.open.empty() : !bridge->sent().empty(); });
    ASSERT_TRUE(outcome.finished) << "the cancel ended the sign-in";
    ASSERT_TRUE(outcome.failure);
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(bridge->terminated);
    // Polled because the cancel may be written after the sign-in has already returned. The two
    // lines are the start and the cancel.
    EXPECT_TRUE(eventually([&] {
      auto sent = bridge->sent();
      return sent.size() == 2 && isCancel(sent[1]);
    })) << "the bridge was sent cancel";
  }
}

TEST_F(OpenConnectSignInTests, TransportFailuresPassThrough) {
  // Makes the first write fail, which is the start line. The same system_error has to reach the
  // caller, not a ConnectionError made from it.
  bridge->sendFailure = std::make_exception_ptr(std::system_error(EPIPE, std::generic_category(), "write"));
  auto outcome = run(globalProtect());
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPIPE);
  }
  // The bridge had been started, so it must be stopped even though the sign-in failed with an
  // exception.
  EXPECT_TRUE(bridge->terminated);

  bridge = std::make_shared<FakeBridge>();
  // Here the failure comes from start() itself, so there is no running bridge to terminate.
  bridge->startFailure = std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "posix_spawn"));
  outcome = run(globalProtect());
  EXPECT_THROW(std::rethrow_exception(outcome.failure), std::system_error);
  EXPECT_FALSE(bridge->terminated) << "nothing started";

  // The earliest failure: the factory throws, and the engine never holds a transport.
  makeFailure = std::make_exception_ptr(std::runtime_error("no bridge"));
  outcome = run(globalProtect());
  EXPECT_THROW(std::rethrow_exception(outcome.failure), std::runtime_error);
}

// The engine made from a path alone runs that program as "<path> auth" with
// the fixed environment and writes the start line to it.
TEST_F(OpenConnectSignInTests, TheBundledEngineRunsTheProgramInAuthMode) {
  TempDir folder("tovik-engine");
  auto program = folder.path() / "tovik-oc-bridge";
  {
    // The block closes the stream before the program is run: the text must be on disk by then, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream script(program);
    // The hello goes out first, because the start line is written in reply to it and the script's
    // read waits for that line. Its arguments, environment and the line it read go to stderr, and
    // then an error ends the sign-in.
    script << "#!/bin/sh\n"
              "echo '{\"v\":1,\"type\":\"hello\",\"mode\":\"auth\",\"bridge_version\":\"1\","
              "\"engine_version\":\"9\",\"protocols\":[\"gp\"]}'\n"
              "echo \"$# $1 ${HOME-no home} $PATH $LC_ALL\" >&2\n"
              "read start; echo \"$start\" >&2\n"
              "echo '{\"v\":1,\"type\":\"error\",\"stage\":\"tls\",\"code\":\"tls_failed\"}'\n";
  }
  // A file made by ofstream has no execute permission, and without it the program could not be
  // started.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  auto request = globalProtect();
  request.logLevel = LogLevel::trace;
  auto outcome = signIn(OpenConnectEngine(program), request, delegate);
  // The script's error has no message, so the expected one has no detail.
  EXPECT_EQ(outcome.connectionError(), ConnectionError(ConnectionStage::tls, Code::tlsFailed));
  std::vector<std::string> diagnostics;
  // Text on stderr is logged at debug level, which picks the script's two lines out of anything
  // else logged.
  for (const auto& line : delegate.logged)
    if (line.level == LogLevel::debug) diagnostics.push_back(line.message);
  // The first line shows one argument, HOME unset, and a fixed path and locale. The second is the
  // JSON as sent: keys in alphabetical order, and the unset groups left out instead of written as
  // null.
  EXPECT_EQ(diagnostics, (std::vector<std::string>{
                             "1 auth no home /usr/bin:/bin:/usr/sbin:/sbin C",
                             R"({"log_level":"trace","mode":"auth","protocol":"gp","reported_os":"linux-64",)"
                             R"("server":"gp.example.test","type":"start","username":"alice","v":1})",
                         }));
}

}  // namespace
}  // namespace tovik
