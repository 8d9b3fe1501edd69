/*
 * Conducts a sign-in along one of two paths and returns the data the tunnel is started with.
 * authenticate picks the path: for the bridge it makes a transport, lets a SignIn work through the
 * events until one carries the result, and then terminates the transport; for Fortinet with SAML
 * it hands over to signInWithSAML, which probes the gateway itself and asks the delegate for a
 * cookie. Both paths put a server certificate to confirmServer, which fills the list of accepted
 * servers returned with the session. Failures leave as exceptions, most of them a ConnectionError
 * naming the stage reached.
 */
#include "TovikEngines/openconnect/OpenConnectEngine.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "TovikEngines/bridge/BridgeProcess.hpp"
#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/openconnect/FortinetSAML.hpp"
#include "TovikEngines/openconnect/SignInForms.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"
#include "TovikEngines/signin/ServerCertificateDecision.hpp"
#include "TovikEngines/signin/SignInLog.hpp"

namespace tovik {

namespace {

// One bridge sign-in: reads the bridge's outputs one at a time and handles
// each event by its kind whenever it comes; the bridge decides the order.
// (Every argument of a co_await is built as a named value first: g++ 12
// destroys some temporaries made inside a co_await expression twice.)
class SignIn {
 public:
  SignIn(const AuthenticationRequest& request, DelegateChannel& delegate, const ServerTrustEvaluator& trust,
         BridgeTransport& transport)
      : request_(request), delegate_(delegate), trust_(trust), transport_(transport) {}

  // Loops until handle yields a session or throws. Messages of the wrong direction, unreadable
  // output and diagnostics are only logged, so none of them ends the sign-in. The end of the
  // stream does, because no result can follow it; that error names the last stage reported, or
  // none if the bridge stopped before its first.
  asio::awaitable<AuthenticatedSession> run(std::shared_ptr<BridgeOutputStream> stream) {
    for (;;) {
      auto item = co_await stream->next();
      if (!item) throw ConnectionError(stage_, ConnectionError::Code::internal, "the engine stopped without a result");
      if (auto* message = std::get_if<BridgeMessage>(&item->value)) {
        if (auto* event = std::get_if<BridgeEvent>(&message->value)) {
          // Of the events, only an AuthResult gives a session; after the others handle returns
          // none and the loop reads on.
          if (auto session = co_await handle(*event)) co_return std::move(*session);
        } else {
          std::string text = "the engine sent a message only the app may send";
          co_await log(LogLevel::warning, std::move(text));
        }
      } else if (auto* failure = std::get_if<BridgeProtocolError>(&item->value)) {
        std::string text = "unreadable engine output: " + failure->description();
        co_await log(LogLevel::warning, std::move(text));
      } else {
        std::string text = std::get<BridgeOutput::Diagnostic>(item->value).text;
        co_await log(LogLevel::debug, std::move(text));
      }
    }
  }

 private:
  asio::awaitable<std::optional<AuthenticatedSession>> handle(const BridgeEvent& event) {
    if (auto* hello = std::get_if<BridgeHello>(&event.value)) {
      // The start is sent in reply to the hello and not before, since the hello lists the
      // protocols this bridge can speak. The name is taken from `start` before the start is moved
      // into the input.
      AuthStart start = OpenConnectEngine::authStart(request_);
      std::string protocol(rawValue(start.vpnProtocol));
      if (std::find(hello->protocols.begin(), hello->protocols.end(), protocol) == hello->protocols.end())
        throw ConnectionError(std::nullopt, ConnectionError::Code::internal,
                              "the engine lacks the " + protocol + " protocol");
      BridgeInput input{BridgeStart{std::move(start)}};
      co_await transport_.send(std::move(input));
    } else if (auto* stage = std::get_if<ConnectionStage>(&event.value)) {
      stage_ = *stage;
      // Progress shown to the user only moves forward. If the bridge goes back to an earlier
      // stage, stage_ follows, so that log lines and errors name the true one, but the delegate
      // hears nothing until a stage beyond progress_ comes.
      if (!progress_ || *progress_ < *stage) {
        progress_ = *stage;
        co_await delegate_.progress(*stage);
      }
    } else if (auto* line = std::get_if<BridgeLog>(&event.value)) {
      LogEvent forwarded = logEvent(line->level, line->code, line->message);
      co_await delegate_.log(std::move(forwarded));
    } else if (auto* challenge = std::get_if<BridgeChallenge>(&event.value)) {
      co_await answer(*challenge);
    } else if (auto* result = std::get_if<AuthResult>(&event.value)) {
      // The password noted by the forms leaves the sign-in here, together with the result, so a
      // sign-in that fails hands none on.
      co_return AuthenticatedSession{*result, accepted_, forms_.passwordToRemember};
    } else if (std::holds_alternative<TunnelInfo>(event.value)) {
      std::string text = "the engine sent tunnel details during sign-in";
      co_await log(LogLevel::warning, std::move(text));
    } else {
      // The alternative left over is the bridge's own error. Throwing it leaves run, and
      // authenticate then terminates the transport.
      throw std::get<BridgeError>(event.value).connectionError();
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> answer(const BridgeChallenge& challenge) {
    if (auto* form = std::get_if<FormChallenge>(&challenge.value)) {
      auto reply = co_await answerForm(*form, request_, forms_, delegate_);
      // No reply means the user did not submit. Cancel only tells the bridge so: run keeps
      // reading, and the bridge's next event, or the end of its output, decides how the sign-in
      // ends.
      BridgeInput input = reply ? BridgeInput{std::move(*reply)} : BridgeInput{BridgeInput::Cancel{}};
      co_await transport_.send(std::move(input));
      co_return;
    }
    const auto& certificate = std::get<ServerCertChallenge>(challenge.value);
    // A refusal does not throw here, unlike on the SAML path. The bridge gets the reject and
    // reports the outcome itself. The answer carries the challenge's id, so that it can be matched
    // to the question.
    bool accept = co_await confirmServer(certificate, request_, trust_, delegate_, stage_, accepted_);
    BridgeAnswer reply{certificate.id, accept ? BridgeAnswer::Action::accept : BridgeAnswer::Action::reject};
    BridgeInput input{std::move(reply)};
    co_await transport_.send(std::move(input));
  }

  LogEvent logEvent(LogLevel level, std::optional<std::string> code, std::string message) const {
    return openConnectLogLine(stage_, level, LogEvent::Source::bridge, std::move(code), std::move(message));
  }

  asio::awaitable<void> log(LogLevel level, std::string message) {
    LogEvent event = logEvent(level, std::nullopt, std::move(message));
    co_await delegate_.log(std::move(event));
  }

  // The references point to the request and transport held by authenticate's coroutine and to the
  // engine's and the caller's objects. A SignIn must therefore not outlive the authenticate call
  // that made it.
  const AuthenticationRequest& request_;
  DelegateChannel& delegate_;
  const ServerTrustEvaluator& trust_;
  BridgeTransport& transport_;
  std::optional<ConnectionStage> stage_;     // the last the bridge reported
  std::optional<ConnectionStage> progress_;  // the furthest shown to the user
  FormState forms_;
  // Filled by confirmServer over all certificate questions of this sign-in and handed on with the
  // result.
  std::vector<TrustedServer> accepted_;
};

// Asio reports a cancelled operation as a system_error with operation_aborted. The exception is
// rethrown because an exception_ptr can be inspected in no other way; anything else, a
// ConnectionError included, counts as an ordinary failure.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// On its own job, so that the sign-in's end does not wait for it.
asio::awaitable<void> sendCancel(std::shared_ptr<BridgeTransport> transport) {
  try {
    BridgeInput cancel{BridgeInput::Cancel{}};
    co_await transport->send(std::move(cancel));
  } catch (...) {
    // The bridge is being terminated anyway.
  }
}

}  // namespace

// The path moves into the closure, which copies it for each new process, so one engine can serve
// many sign-ins, each with a bridge of its own.
OpenConnectEngine::OpenConnectEngine(std::filesystem::path bridge)
    : OpenConnectEngine(
          [bridge = std::move(bridge)] {
            return std::make_shared<BridgeProcess>(bridge, std::vector<std::string>{"auth"},
                                                   BridgeProcess::defaultEnvironment());
          },
          ServerTrustEvaluator{},
          [probe = GatewayProbe{std::chrono::seconds(20)}](std::string host, std::int64_t port) {
            return probe.probe(std::move(host), port);
          }) {}

OpenConnectEngine::OpenConnectEngine(MakeTransport makeTransport, ServerTrustEvaluator trust, Probe probe)
    : makeTransport_(std::move(makeTransport)), trust_(std::move(trust)), probe_(std::move(probe)) {}

// Goes up two levels from the program's real path: "/opt/tovik/bin/tovik" gives
// "/opt/tovik/libexec/tovik-oc-bridge". Reading the link, not argv[0], makes the result
// independent of the working directory and of how the program was called.
std::filesystem::path OpenConnectEngine::bundledBridge() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return program.parent_path().parent_path() / "libexec" / "tovik-oc-bridge";
}

// The user group means different things by vendor: for Fortinet it carries the realm, for
// GlobalProtect the word "gateway" when the profile connects straight to one. Missing vendor
// options leave the groups unset. No password goes into the start; one is sent only in answer to a
// form.
AuthStart OpenConnectEngine::authStart(const AuthenticationRequest& request) {
  const Profile& profile = request.profile;
  AuthStart start;
  start.server = profile.server;
  start.username = profile.username;
  if (profile.vendor == Vendor::fortinet) {
    start.vpnProtocol = VPNProtocol::fortinet;
    if (profile.fortinet) start.usergroup = profile.fortinet->realm;
  } else {
    start.vpnProtocol = VPNProtocol::gp;
    if (profile.globalProtect) {
      if (profile.globalProtect->connectTo == GlobalProtectOptions::ConnectTarget::gateway) start.usergroup = "gateway";
      start.authgroup = profile.globalProtect->preferredGateway;
    }
  }
  start.reportedOS = ReportedOS::linux64;
  start.logLevel = request.logLevel;
  return start;
}

asio::awaitable<AuthenticatedSession> OpenConnectEngine::authenticate(AuthenticationRequest request,
                                                                      DelegateChannel& delegate) const {
  const Profile& profile = request.profile;
  // Checked before anything is made, so an unsupported vendor costs no process. authStart relies
  // on it too, as it treats every vendor but Fortinet as GlobalProtect.
  if (!supportedVendors_.contains(profile.vendor))
    throw ConnectionError(std::nullopt, ConnectionError::Code::invalidInput,
                          std::string(displayName(profile.vendor)) + " is not supported by openconnect");
  // A Fortinet profile without options goes to the bridge. `profile` refers into the request,
  // which is moved from here, so it must not be read after this statement.
  if (profile.vendor == Vendor::fortinet && profile.fortinet &&
      profile.fortinet->signIn == FortinetOptions::SignIn::saml)
    co_return co_await signInWithSAML(std::move(request), delegate);

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BridgeTransport> transport = makeTransport_();
  auto stream = co_await transport->start();

  SignIn signIn(request, delegate, trust_, *transport);
  std::optional<AuthenticatedSession> session;
  // The failure is kept, not thrown on at once, so that one terminate call below serves success
  // and failure alike.
  std::exception_ptr failure;
  try {
    session = co_await signIn.run(std::move(stream));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled sign-in has stopped waiting for the bridge: tell it too.
  if (failure && isCancellation(failure)) asio::co_spawn(executor, sendCancel(transport), asio::detached);
  // sendCancel holds its own shared_ptr, so the transport stays alive for it even after this
  // coroutine has returned.
  transport->terminate();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*session);
}

asio::awaitable<AuthenticatedSession> OpenConnectEngine::signInWithSAML(AuthenticationRequest request,
                                                                        DelegateChannel& delegate) const {
  using Code = ConnectionError::Code;
  auto gateway = FortinetGateway::parse(request.profile.server);
  if (!gateway)
    throw ConnectionError(ConnectionStage::resolve, Code::invalidInput,
                          "cannot read the server address " + request.profile.server);
  co_await delegate.progress(ConnectionStage::resolve);

  // The port is always given: parse sets 443 when the text has none. The awaitable is a named
  // value for the reason stated at SignIn.
  auto probing = probe_(gateway->host, gateway->port);
  GatewayProbe::Result probed = co_await std::move(probing);
  co_await delegate.progress(ConnectionStage::tls);
  std::optional<CertificatePin> pin;
  // The server's own certificate comes first in a TLS chain, and the pin is taken from it. An
  // empty chain and a certificate that gives no pin both end in the tls_failed error below.
  if (!probed.chain.empty()) pin = publicKeyPin(probed.chain.front());
  if (!pin)
    throw ConnectionError(ConnectionStage::tls, Code::tlsFailed, "cannot read the certificate of " + gateway->host);

  ServerCertChallenge certificate{std::string(FortinetGateway::certificateQuestionID), gateway->host, gateway->port,
                                  EngineStrings::text(textkeys::trustNotTrusted),      *pin,          probed.chain};
  std::vector<TrustedServer> accepted;
  // Must come before the web sign-in, so that no credentials are typed for a server the user
  // refuses. A chain that the evaluator trusts raises no question and leaves `accepted` empty.
  bool trusted = co_await confirmServer(certificate, request, trust_, delegate, ConnectionStage::tls, accepted);
  if (!trusted)
    throw ConnectionError(ConnectionStage::tls, Code::certRejected, "the server certificate was not accepted");
  co_await delegate.progress(ConnectionStage::auth);

  // A realm in the server's address wins over the profile's.
  auto realm = gateway->realm;
  // Only a missing realm is replaced: "vpn.example.com/staff" keeps "staff" even if the profile
  // names "contractors".
  if (!realm && request.profile.fortinet) realm = request.profile.fortinet->realm;
  URL start = samlStartURL(*gateway, realm);
  LogEvent line = openConnectLogLine(ConnectionStage::auth, LogLevel::info, LogEvent::Source::app, std::nullopt,
                                     "signing in on " + start.absoluteString());
  co_await delegate.log(std::move(line));

  // Carries the pin just decided on, so the web window can hold the server to the same
  // certificate, and names the cookie and landing path that mark the end of the sign-in.
  AuthChallenge::SAMLSignIn web{start, TrustedServer{gateway->host, gateway->port, *pin},
                                std::string(FortinetGateway::sessionCookie), std::string(FortinetGateway::landingPath)};
  AuthChallenge question{
      std::string(FortinetGateway::samlQuestionID), std::nullopt, std::nullopt, std::nullopt, false, std::move(web)};
  AuthAnswer answer = co_await delegate.ask(std::move(question));

  auto cookie = answer.values.find(std::string(FortinetGateway::sessionCookie));
  // The action, the exact cookie name and a non-empty value must all be there; whichever is
  // missing, the caller sees the same "cancelled" error.
  if (answer.action != AuthAnswer::Action::submit || cookie == answer.values.end() || cookie->second.empty())
    throw ConnectionError(ConnectionStage::auth, Code::authCancelled, "sign-in was cancelled");

  // The cookie's value is joined to its name unchanged: "a1b2==;x" becomes "SVPNCOOKIE=a1b2==;x".
  // Pin and address come from the one probe, so the tunnel is tied to the server whose certificate
  // was decided on.
  AuthResult result{VPNProtocol::fortinet,
                    SecretString(std::string(FortinetGateway::sessionCookie) + "=" + cookie->second.revealed()),
                    gateway->url,
                    gateway->host,
                    *pin,
                    ResolvePin{gateway->host, probed.address}};
  co_return AuthenticatedSession{std::move(result), std::move(accepted), std::nullopt};
}

}  // namespace tovik
