// The OpenConnect engine with the real bridge against the lab's gateways,
// with a scripted delegate and no window: ocserv (a user-name form and a
// password form, and a gateway whose first form picks a group) and the fake
// GlobalProtect and FortiGate sign-in pages. The engine's thread runs inside
// the lab's client namespace, so the bridge it spawns does too. ocserv
// speaks AnyConnect, which no profile vendor selects: its tests relay the
// sign-in through a transport that asks the bridge for that protocol.
//
//   [client] engine thread, tovik-oc-bridge auth   10.231.0.2
//        <==veth==>
//   [server] ocserv :4443, ocserv groups :4444, fake GlobalProtect :8443, fake FortiGate :9443   10.231.0.1
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>

#include <QLocale>
#include <cstdio>

#include "TovikEngines/bridge/BridgeProcess.hpp"
#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/openconnect/OpenConnectEngine.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"
#include "tests/lab/SharedOcservPeer.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Code = ConnectionError::Code;
using Kind = AuthChallenge::Kind;

constexpr int kGlobalProtectPort = lab::SharedOcservPeer::globalProtectPort;
constexpr int kFortinetPort = lab::SharedOcservPeer::fortinetPort;
// Converted once here because signIn takes its limit in milliseconds: 90s becomes 90000ms, which
// covers a whole sign-in, questions included.
constexpr auto kSignInLimit = std::chrono::milliseconds(90s);

// Refers to the one lab gateway the tests share, so a test that changes its state must put it back
// before it ends.
lab::OcservPeer& gateway() { return lab::SharedOcservPeer::get(); }

// Sends the bridge's start for AnyConnect, whatever the profile's vendor.
class AnyConnectRelay : public BridgeTransport {
 public:
  // Shares ownership of the wrapped bridge: the fixture keeps its own pointer to the same process,
  // so its pid can still be read while the engine talks through the relay.
  explicit AnyConnectRelay(std::shared_ptr<BridgeTransport> bridge) : bridge_(std::move(bridge)) {}
  asio::awaitable<std::shared_ptr<BridgeOutputStream>> start() override { return bridge_->start(); }
  asio::awaitable<void> send(BridgeInput input) override {
    // The rewrite applies when the line is a BridgeStart that holds an AuthStart; answers and
    // cancels fail one of the two get_if checks and pass through unchanged. The parameter is taken
    // by value, so the caller's copy is not touched.
    if (auto* start = std::get_if<BridgeStart>(&input.value))
      if (auto* auth = std::get_if<AuthStart>(&start->value)) auth->vpnProtocol = VPNProtocol::anyconnect;
    // No coroutine of its own: the inner awaitable is returned as it is, so the protocol is
    // changed at the call itself, before anything is awaited.
    return bridge_->send(std::move(input));
  }
  void terminate() noexcept override { bridge_->terminate(); }

 private:
  std::shared_ptr<BridgeTransport> bridge_;
};

// Turns the first certificate of a PEM file into the DER bytes a trust anchor needs. A file that
// cannot be opened or parsed gives an empty vector instead of an error.
std::vector<std::uint8_t> derOf(const std::filesystem::path& pem) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (!file) return {};
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  std::vector<std::uint8_t> der;
  if (cert) {
    // Called with a null output, i2d_X509 only reports the encoded length; the second call below
    // writes into the buffer sized from it.
    int size = i2d_X509(cert, nullptr);
    der.resize(static_cast<std::size_t>(size));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate
    // variable and not the vector's own data.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
  }
  return der;
}

// Signal 0 delivers nothing and only tests whether the pid exists. A process that has exited but
// was not waited for still exists, so ESRCH means it was reaped too. Any other error, such as
// EPERM, counts as still there.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class OpenConnectLabTests : public ::testing::Test {
 protected:
  // The locale is fixed to English, whatever the machine uses, because tests compare message
  // texts.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }
  void SetUp() override {
    // A machine that cannot host the lab skips the test, while a lab that should work but did not
    // start fails it on the next line. Both leave SetUp at once, so gateway() is not used below
    // without a ready lab.
    if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab::SharedOcservPeer::ready()) << lab::SharedOcservPeer::error();
    typedPassword = gateway().password();
    // Built here and not as a plain member because the client namespace exists once the lab is
    // ready. EngineThread gets a function that makes its thread, and this one asks the lab's
    // client for it.
    thread.emplace([](std::function<void()> body) { return gateway().client().thread(std::move(body)); });
    // A person who trusts this gateway and knows the password: every
    // certificate is accepted once, every form filled.
    delegate.respond = [this](const AuthChallenge& question) -> std::optional<Outcome<AuthAnswer>> {
      // Must come before the form handling: a trust question holds no Form, and the std::get below
      // would throw for it.
      if (question.kind() == Kind::serverTrust) return AuthAnswer{question.id, AuthAnswer::Action::trustOnce};
      std::map<std::string, SecretString> values;
      for (const auto& field : std::get<AuthChallenge::Form>(question.content).fields) {
        // Every choice is answered with the same group, every text field with the lab user, and
        // whatever type remains with typedPassword, read when the question arrives. A test can
        // therefore change the password after SetUp.
        if (field.type == AuthChallenge::Field::FieldType::select)
          values[field.id] = SecretString("Engineering");
        else if (field.type == AuthChallenge::Field::FieldType::text)
          values[field.id] = SecretString(gateway().user());
        else
          values[field.id] = SecretString(typedPassword);
      }
      return AuthAnswer{question.id, AuthAnswer::Action::submit, values, true};
    };
  }

  // The bridge of the build, with the leak suppressions its tests use.
  OpenConnectEngine engine(bool anyConnect, std::optional<ServerTrustEvaluator> trust = std::nullopt) {
    // Without an evaluator from the caller, the lab's CA becomes the anchor and its gateways are
    // accepted without a question. Tests that want the certificate question pass a default
    // evaluator instead.
    if (!trust) {
      trust.emplace();
      trust->anchors = std::vector<ServerTrustEvaluator::DER>{derOf(gateway().caCertificate())};
    }
    // The factory captures the fixture by pointer and records each bridge in it, so the engine
    // must not be used after the fixture is gone.
    return OpenConnectEngine(
        [this, anyConnect]() -> std::shared_ptr<BridgeTransport> {
          auto environment = BridgeProcess::defaultEnvironment();
          environment.push_back("LSAN_OPTIONS=malloc_context_size=2:suppressions=" TOVIK_SOURCE_DIR
                                "/oc-bridge/tests/lsan.supp");
          auto process = std::make_shared<BridgeProcess>(TOVIK_BINARY_DIR "/libexec/tovik-oc-bridge",
                                                         std::vector<std::string>{"auth"}, environment);
          {
            // The bridge is made on the engine's side and its pid read by the test, so both hold
            // this mutex. The pointer is replaced at each sign-in.
            std::lock_guard lock(bridgeMutex);
            bridge = process;
          }
          // The process recorded above is the inner one in both cases, so bridgePid() finds the
          // real program behind the relay.
          if (anyConnect) return std::make_shared<AnyConnectRelay>(process);
          return process;
        },
        *trust,
        [](std::string, std::int64_t) -> asio::awaitable<GatewayProbe::Result> {
          throw std::logic_error("the bridge path never probes");
        });
  }

  static AuthenticationRequest request(Vendor vendor, std::string server,
                                       std::optional<std::string> saved = std::nullopt) {
    AuthenticationRequest r;
    r.profile.vendor = vendor;
    r.profile.server = std::move(server);
    r.profile.username = gateway().user();
    r.logLevel = LogLevel::debug;
    if (saved) r.savedPassword = SecretString(*saved);
    return r;
  }
  static std::string fakeGateway(int port) {
    return "https://" + gateway().serverAddress() + ":" + std::to_string(port);
  }

  // Runs one sign-in on the lab's client thread with the fixture's delegate. A test that wants to
  // cancel gives both the signal and the condition; the others leave both out.
  SignInResult run(const OpenConnectEngine& e, AuthenticationRequest r, asio::cancellation_signal* cancel = nullptr,
                   std::function<bool()> cancelWhen = {}) {
    return signIn(e, std::move(r), delegate, &*thread, cancel, std::move(cancelWhen), kSignInLimit);
  }
  // Has no value before the first bridge is made, and otherwise whatever the process itself
  // reports.
  std::optional<pid_t> bridgePid() {
    std::lock_guard lock(bridgeMutex);
    return bridge ? bridge->pid() : std::nullopt;
  }
  // The bridge of the last sign-in has ended and been reaped.
  void expectBridgeGone() {
    // The pid is copied once and then polled. The ASSERT below leaves this helper and not the test
    // that called it.
    auto pid = bridgePid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(lab::waitUntil([&] { return gone(*pid); }, 20s)) << "the bridge still runs";
  }
  std::vector<Kind> kindsAsked() const {
    std::vector<Kind> kinds;
    for (const auto& q : delegate.asked) kinds.push_back(q.kind());
    return kinds;
  }

  std::optional<EngineThread> thread;
  ScriptedDelegate delegate;
  std::string typedPassword;  // what the user types as the password
  std::mutex bridgeMutex;
  std::shared_ptr<BridgeProcess> bridge;
};

TEST_F(OpenConnectLabTests, SignsInToOcservWithAUserNameFormAndAPasswordForm) {
  // The vendor only has to be one the engine supports, since the relay swaps the protocol. The
  // evaluator has no lab anchor, which brings up the certificate question.
  auto outcome = run(engine(true, ServerTrustEvaluator{}), request(Vendor::globalProtect, gateway().serverURL()));
  ASSERT_TRUE(outcome.session) << describe(outcome.connectionError());

  // The lab's CA is no system anchor: the certificate is asked about and accepted.
  EXPECT_EQ(kindsAsked(), (std::vector<Kind>{Kind::serverTrust, Kind::form, Kind::form}));
  EXPECT_EQ(std::get<AuthChallenge::ServerTrust>(delegate.asked[0].content).fingerprint.rawValue(),
            gateway().serverPin());
  // The user-name form arrives filled in with the name from the profile.
  EXPECT_EQ(std::get<AuthChallenge::Form>(delegate.asked[1].content).fields[0].value, gateway().user());
  EXPECT_EQ(delegate.stages,
            (std::vector<ConnectionStage>{ConnectionStage::resolve, ConnectionStage::tls, ConnectionStage::auth}));
  EXPECT_FALSE(delegate.logged.empty());
  EXPECT_FALSE(delegate.calledOffMain);

  const auto& result = std::get<AuthResult>(outcome.session->credentials);
  EXPECT_EQ(result.host, gateway().serverAddress());
  EXPECT_EQ(result.fingerprint.rawValue(), gateway().serverPin());
  // The server is given as an address, so the host and what it resolves to are the same text.
  EXPECT_EQ(result.resolve, (ResolvePin{gateway().serverAddress(), gateway().serverAddress()}));
  // rfind from position 0 is a prefix test: the gateway may add a path to the URL, but must not
  // change its scheme, host or port.
  EXPECT_EQ(result.connectURL.absoluteString().rfind(gateway().serverURL(), 0), 0u);
  EXPECT_EQ(
      outcome.session->acceptedServers,
      (std::vector<TrustedServer>{{gateway().serverAddress(), 4443, *CertificatePin::fromRaw(gateway().serverPin())}}));
  EXPECT_EQ(outcome.session->passwordToRemember, SecretString(gateway().password()));
  EXPECT_EQ(helperRefusal(outcome.session->credentials), "");
  expectBridgeGone();
}

TEST_F(OpenConnectLabTests, SignsInToOcservThatAsksForAGroupFirstWithTheSavedPassword) {
  // A wrong password on purpose: if the password form reached the delegate, this text would be
  // submitted in place of the saved one.
  typedPassword = "never-typed";
  auto outcome = run(engine(true), request(Vendor::globalProtect, gateway().groupsURL(), gateway().password()));
  ASSERT_TRUE(outcome.session) << describe(outcome.connectionError());
  // The group form is asked; the password form is filled by itself.
  ASSERT_EQ(kindsAsked(), (std::vector<Kind>{Kind::form}));
  const auto& fields = std::get<AuthChallenge::Form>(delegate.asked[0].content).fields;
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields[0].type, AuthChallenge::Field::FieldType::select);
  EXPECT_EQ(fields[0].options.size(), 2u);
  EXPECT_TRUE(outcome.session->acceptedServers.empty()) << "the system trusts the chain";
  // The saved password was used as it was, so there is nothing new to store.
  EXPECT_FALSE(outcome.session->passwordToRemember);
  EXPECT_EQ(helperRefusal(outcome.session->credentials), "");
}

TEST_F(OpenConnectLabTests, SignsInToTheFakeGlobalProtectAndFortinetGateways) {
  struct Case {
    const char* name;
    Vendor vendor;
    int port;
    VPNProtocol protocol;
    const char* cookie;
  };
  for (const Case& c :
       {Case{"GlobalProtect", Vendor::globalProtect, kGlobalProtectPort, VPNProtocol::gp, "authcookie="},
        Case{"Fortinet", Vendor::fortinet, kFortinetPort, VPNProtocol::fortinet, "SVPNCOOKIE="}}) {
    SCOPED_TRACE(c.name);
    // A fresh delegate also drops the respond function set in SetUp, so these cases must get
    // through with nobody filling in forms.
    delegate = ScriptedDelegate{};
    auto r = request(c.vendor, fakeGateway(c.port), gateway().password());
    // The GlobalProtect gateway signs in at /gateway, which the profile's choice names.
    if (c.vendor == Vendor::globalProtect)
      r.profile.globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, std::nullopt};
    auto outcome = run(engine(false), r);
    ASSERT_TRUE(outcome.session) << describe(outcome.connectionError());
    EXPECT_TRUE(delegate.asked.empty()) << "trusted, with the saved password filled in";
    const auto& result = std::get<AuthResult>(outcome.session->credentials);
    EXPECT_EQ(result.vpnProtocol, c.protocol);
    EXPECT_NE(result.cookie.revealed().find(c.cookie), std::string::npos);
    // The request names no path, and the URL in the result carries the root slash.
    EXPECT_EQ(result.connectURL.absoluteString(), fakeGateway(c.port) + "/");
    EXPECT_EQ(result.fingerprint.rawValue(), gateway().serverPin());
    EXPECT_EQ(helperRefusal(outcome.session->credentials), "");
    expectBridgeGone();
  }
}

TEST_F(OpenConnectLabTests, AWrongPasswordEndsAsAuthFailed) {
  // The saved password below is wrong in the same way, so a gateway that asks again after refusing
  // the saved one gets a second wrong password from the delegate.
  typedPassword = "not-" + gateway().password();
  struct Case {
    const char* name;
    Vendor vendor;
    std::string server;
    bool anyConnect;
  };
  for (const Case& c : {Case{"ocserv", Vendor::globalProtect, gateway().serverURL(), true},
                        Case{"Fortinet", Vendor::fortinet, fakeGateway(kFortinetPort), false}}) {
    SCOPED_TRACE(c.name);
    // Clears the questions alone; respond has to stay, as it types the wrong password.
    delegate.asked.clear();
    auto outcome = run(engine(c.anyConnect), request(c.vendor, c.server, "not-" + gateway().password()));
    auto error = outcome.connectionError();
    EXPECT_EQ(error.stage, ConnectionStage::auth) << describe(error);
    EXPECT_EQ(error.code, Code::authFailed) << describe(error);
    expectBridgeGone();
  }
}

TEST_F(OpenConnectLabTests, ClosingEachQuestionEndsWithTheBridgesCode) {
  struct Case {
    const char* name;
    std::size_t at;  // the question closed, counted from 0
    ConnectionStage stage;
    Code code;
  };
  const Case cases[] = {
      {"the certificate", 0, ConnectionStage::tls, Code::certRejected},
      {"the user-name form", 1, ConnectionStage::auth, Code::authCancelled},
      {"the password form", 2, ConnectionStage::auth, Code::authCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.asked.clear();
    // A copy is needed because respond is replaced on the next line; calling delegate.respond from
    // inside the new function would call itself without end.
    auto fill = delegate.respond;
    delegate.respond = [&](const AuthChallenge& question) -> std::optional<Outcome<AuthAnswer>> {
      // The question being answered is already in asked, hence the plus one: for the user-name
      // form at is 1, and the size is 2 when it is put.
      if (delegate.asked.size() == c.at + 1) return closed();
      return fill(question);
    };
    auto outcome = run(engine(true, ServerTrustEvaluator{}), request(Vendor::globalProtect, gateway().serverURL()));
    // Put back before the round ends, because the replacement refers to this round's c and fill,
    // and the next round would otherwise wrap it.
    delegate.respond = fill;
    auto error = outcome.connectionError();
    EXPECT_EQ(error.stage, c.stage) << describe(error);
    EXPECT_EQ(error.code, c.code) << describe(error);
    EXPECT_EQ(delegate.asked.size(), c.at + 1);
    expectBridgeGone();
  }
}

TEST_F(OpenConnectLabTests, DisconnectingAtAQuestionStopsTheBridge) {
  auto fill = delegate.respond;
  delegate.respond = [&](const AuthChallenge& question) -> std::optional<Outcome<AuthAnswer>> {
    // The third question is the password form, after the certificate and the user-name form.
    // Returning no value leaves it unanswered, which the cancel condition below waits for.
    if (question.kind() == Kind::form && delegate.asked.size() == 3) return std::nullopt;  // left open
    return fill(question);
  };
  asio::cancellation_signal cancel;
  auto outcome = run(engine(true, ServerTrustEvaluator{}), request(Vendor::globalProtect, gateway().serverURL()),
                     &cancel, [&] { return !delegate.open.empty(); });
  // Checked first because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(outcome.failure);
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  expectBridgeGone();
}

TEST_F(OpenConnectLabTests, ABridgeThatDiesMidSignInEndsTheSignIn) {
  // Killed while a question is open: the answer cannot be written, and the
  // write fails without a signal reaching this program.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto fill = delegate.respond;
  delegate.respond = [&](const AuthChallenge& question) -> std::optional<Outcome<AuthAnswer>> {
    if (question.kind() == Kind::form) {
      auto pid = bridgePid();
      kill(*pid, SIGKILL);
      // Waiting for the reaping makes sure the pipe's reader is gone before the answer is written.
      // Without it the write could still fit into the pipe and succeed.
      lab::waitUntil([&] { return gone(*pid); }, 10s);
    }
    return fill(question);
  };
  auto outcome = run(engine(true, ServerTrustEvaluator{}), request(Vendor::globalProtect, gateway().serverURL()));
  ASSERT_TRUE(outcome.failure);
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::broken_pipe) << e.what();
  }
}

TEST_F(OpenConnectLabTests, ABridgeThatDiesWhileConnectingEndsWithoutAResult) {
  if (lab::programPath("nft").empty()) GTEST_SKIP() << "nft is missing";
  // With the gateway's packets held the bridge is still connecting when it dies.
  gateway().holdServer();
  // Releases the gateway however the test is left, since the tests after it use the same server.
  struct Release {
    ~Release() { gateway().releaseServer(); }
  } release;
  bool killed = false;
  asio::cancellation_signal unused;
  // The cancel condition serves as a hook here: it watches for the TLS stage, kills the bridge
  // once, and returns false each time, so the signal is not fired.
  auto outcome = run(engine(true), request(Vendor::globalProtect, gateway().serverURL()), &unused, [&] {
    bool connecting =
        std::find(delegate.stages.begin(), delegate.stages.end(), ConnectionStage::tls) != delegate.stages.end();
    if (connecting && !killed) killed = kill(*bridgePid(), SIGKILL) == 0;
    return false;
  });
  EXPECT_TRUE(killed);
  // The error carries TLS, the last stage reported before the output ended.
  EXPECT_EQ(outcome.connectionError(),
            ConnectionError(ConnectionStage::tls, Code::internal, "the engine stopped without a result"));
}

}  // namespace
}  // namespace tovik
