/*
 * Takes a VPN connection from sign-in, through a tunnel run by a helper, to its end, and publishes
 * phase, question, tunnel and log changes through notify. connect spawns a coroutine that reads
 * saved secrets, lets an engine sign in, subscribes to helper events and then starts the tunnel;
 * after that, handle moves the phase on from those events, which arrive once startListeners has
 * run. Questions from the engine and from the helper share one pending slot and one window. After
 * a lost helper or a failed stop, reconcile compares the state here with the helper's and ends,
 * restarts, catches up with or adopts a tunnel. Coroutines outlive the connection they began for,
 * so they compare generation_ after suspending, while events are matched by session_ and lastSeq_.
 */
#include "TovikVPN/coordinator/ConnectionCoordinator.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "TovikVPN/coordinator/EngineSignIn.hpp"
#include "TovikVPN/coordinator/HelperQuestion.hpp"
#include "core/logging/Redactor.hpp"
#include "core/system/ErrorText.hpp"

namespace tovik {
namespace {

using Code = ConnectionError::Code;
using Phase = ConnectionCoordinator::Phase;
using Level = SystemLogger::Level;

// subscribe(after:) with this registers without replaying.
constexpr std::int64_t kLiveOnly = std::numeric_limits<std::int64_t>::max();

// Codes that record promotes from plain log lines to notices. A code left out, such as
// "backup_server" from tryBackupGateway, appears in the log alone.
const std::set<std::string>& noticeCodes() {
  static const std::set<std::string> codes{
      "hip_report_requested",      "network_check_failed",   "udp_unavailable",          "certificate_expired",
      "certificate_not_yet_valid", "certificate_other_name", "certificate_not_accepted", "engine_restarted",
  };
  return codes;
}

// What a cancelled sign-in, or a question withdrawn for a newer one, fails
// with: the engines' own cancellation error.
std::exception_ptr cancellation() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

// An exception_ptr can be inspected only by rethrowing it. Both the asio code and the generic
// operation_canceled condition count, so a cancel ends in Idle whichever of the two reports it.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

// A missing stage prints as a dash, so a failure before any stage reads "at -" in the log.
std::string stageText(const std::optional<ConnectionStage>& stage) {
  return stage ? std::string(rawValue(*stage)) : std::string("-");
}

bool signingIn(const Phase& phase) { return std::holds_alternative<ConnectionCoordinator::SigningIn>(phase); }

// Like signingIn, this is handed to startServerWait and tested again when the timer fires, so a
// hint for a wait that has ended is not shown.
bool waitingAtAuth(const Phase& phase) {
  auto* connecting = std::get_if<ConnectionCoordinator::Connecting>(&phase);
  return connecting && connecting->stage == ConnectionStage::auth;
}

}  // namespace

std::string ConnectionCoordinator::describe(const Phase& phase) {
  struct Visitor {
    std::string operator()(const Idle&) const { return "idle"; }
    // No stage yet gives "signingIn()" with empty parentheses, not the dash that the other phases
    // print.
    std::string operator()(const SigningIn& s) const { return "signingIn(" + (s.stage ? stageText(s.stage) : "") + ")"; }
    std::string operator()(const Connecting& c) const { return "connecting(" + stageText(c.stage) + ")"; }
    std::string operator()(const Connected&) const { return "connected"; }
    std::string operator()(const Disconnecting&) const { return "disconnecting"; }
    std::string operator()(const Failed& f) const {
      return "failed(" + stageText(f.error.stage) + "/" + std::string(rawValue(f.error.code)) + ": " +
             f.error.detail.value_or("") + ")";
    }
  };
  return std::visit(Visitor{}, phase);
}

// self_ is a shared holder of the raw this pointer. Timers and sign-in delegates keep weak copies
// of it, so they can tell whether the coordinator still exists without prolonging its life.
ConnectionCoordinator::ConnectionCoordinator(Environment environment)
    : environment_(std::move(environment)),
      main_(environment_.main),
      profiles_(environment_.profiles),
      helper_(environment_.helper),
      logger_(environment_.logger),
      self_(std::make_shared<ConnectionCoordinator*>(this)) {
  // The worker exists just when usage reporting is configured; recordUsage relies on this by
  // checking environment_.usage before it posts.
  if (environment_.usage) usageWorker_ = std::make_unique<SerialExecutor>();
}

ConnectionCoordinator::~ConnectionCoordinator() {
  // First of all, so that delegate calls and timers arriving during the teardown find the token
  // expired and leave the half-destroyed coordinator alone.
  self_.reset();
  if (signIn_ && signIn_->engine) signIn_->engine->cancel();
  tasks_.clear();
  listeners_.clear();
}

// May be called again: the log drain and the listeners are set up once each. A first call without
// a log file still lets a later call add one, and until then record keeps events in memory only.
void ConnectionCoordinator::startListeners(std::shared_ptr<LogFile> appLog) {
  if (appLog && !logDrain_) {
    logSink_ = std::make_shared<LogEventStream>();
    logDrain_ = std::make_unique<LogDrain>(std::move(appLog), logSink_);
  }
  if (!listeners_.empty()) return;
  for (auto follow : {&ConnectionCoordinator::followHelperEvents, &ConnectionCoordinator::followHelperInterruptions}) {
    listeners_.push_back(std::make_unique<MainJob>((this->*follow)(), [](std::exception_ptr) {}));
    listeners_.back()->start();
  }
}

// The connect road.

void ConnectionCoordinator::connect(const Profile& profile) {
  // A connection under way, or one being stopped, makes this a no-op; a failed one may be replaced
  // directly.
  if (!isIdle() && !std::holds_alternative<Failed>(phase_)) return;
  const UUID connection = UUID::random();
  // Raised before any other state changes, so that tasks left over from the previous connection
  // see themselves replaced and leave the new fields alone.
  ++generation_;
  // Stays empty until the sign-in has succeeded, which makes handle drop late events of the
  // previous tunnel. connectionID_ identifies the connection in log lines meanwhile.
  session_.reset();
  connectionID_ = connection;
  request_.reset();
  setProfileID(profile.id);
  setTunnel(std::nullopt);
  setConnectedSince(std::nullopt);
  if (!notices_.empty()) {
    notices_.clear();
    notify(Change::notices);
  }
  if (!recentLogs_.empty()) {
    recentLogs_.clear();
    notify(Change::recentLogs);
  }
  userCancelled_ = false;
  resetServerWait();
  // Set before the task is spawned, so a second connect straight after this one is refused by the
  // check at the top.
  setPhase(SigningIn{});

  journal(Level::notice, "connecting profile " + profile.id.uuidString() + " as session " + connection.uuidString());
  LogEvent connecting = appEvent(LogLevel::info, std::nullopt,
                                 "connecting to " + std::string(displayName(profile.vendor)) + " at " + profile.server);
  connecting.session = connection;
  record(std::move(connecting));

  auto run = std::make_shared<SignInRun>();
  run->generation = generation_;
  run->connection = connection;
  // disconnect reaches the run through signIn_, so the handle has to be in place before the task
  // starts.
  signIn_ = run;
  spawn(signInTask(profile, std::move(run)));
}

// The outer shell of a sign-in: whatever signInSteps throws ends here and becomes a phase through
// signInFailed. The profile is taken by value because the coroutine uses it after its caller has
// returned.
MainTask<void> ConnectionCoordinator::signInTask(Profile profile, std::shared_ptr<SignInRun> run) {
  std::exception_ptr failure;
  try {
    co_await signInSteps(std::move(profile), run);
  } catch (...) {
    failure = std::current_exception();
  }
  // A task that a newer connection replaced leaves that connection's fields
  // and its handle alone.
  if (failure && current(*run)) signInFailed(failure);
  if (signIn_ == run) signIn_.reset();
}

// After a suspension two things may have changed. A replaced run returns silently, since the
// fields now belong to another connection; a run the user cancelled throws the cancellation, which
// signInFailed turns into Idle. The replaced check comes first so that an old run never touches
// the new connection's server-wait hint.
MainTask<void> ConnectionCoordinator::signInSteps(Profile profile, std::shared_ptr<SignInRun> run) {
  AuthenticationRequest request = co_await authenticationRequest(profile);
  if (!current(*run)) co_return;

  AuthenticatedSession session = co_await authenticate(engineFor(profile.engine()), std::move(request), run);
  if (!current(*run)) co_return;
  resetServerWait();
  // The engine may finish successfully just as the user cancels; its session is then discarded
  // before anything is remembered or started.
  if (run->cancelled) std::rethrow_exception(cancellation());

  profiles_.rememberServers(session.acceptedServers, profile.id);
  if (session.passwordToRemember) {
    // Awaited, so that no later change of the profile races the keyring.
    std::exception_ptr notSaved;
    try {
      co_await profiles_.rememberPassword(*session.passwordToRemember, profile.id);
    } catch (...) {
      notSaved = std::current_exception();
    }
    // Failing to store the password costs the user another prompt next time, not this connection,
    // so it is logged and the sign-in goes on.
    if (notSaved) journal(Level::error, "the password was not saved: " + errorText(notSaved));
    if (!current(*run)) co_return;
    if (run->cancelled) std::rethrow_exception(cancellation());
  }

  setPhase(Connecting{ConnectionStage::resolve});
  // Set before subscribing and starting, because handle ignores events whose session is not this
  // one. With lastSeq_ at 0, an event numbered 1 or higher passes.
  session_ = run->connection;
  lastSeq_ = 0;
  // Subscribed before the tunnel starts, so that its first events are not missed; nothing earlier
  // is replayed.
  co_await subscribe(kLiveOnly);
  if (!current(*run)) co_return;

  TunnelStartRequest start{run->connection,
                           profile.id,
                           session.credentials,
                           profile.advanced ? profile.advanced->mtu : std::nullopt,
                           profile.advanced ? profile.advanced->disableUDP : false,
                           detailedLogs() ? LogLevel::debug : LogLevel::info};
  // Kept so that an engine crash, a backup gateway or a lost helper can start the tunnel again
  // without another sign-in. An empty request_ means that no such restart is possible.
  request_ = start;
  if (profile.engine() == EngineKind::strongswan && profile.ipsec)
    backupGateways_ = profile.ipsec->backupGateways;
  else
    backupGateways_.clear();

  co_await startTunnel(start);

  // Disconnect was pressed while the helper was starting the tunnel. A task
  // that a newer connection replaced still stops its own tunnel.
  if (run->cancelled) {
    // disconnect has already shown Idle, as there was no running tunnel to stop. Disconnecting
    // makes tunnelEnded treat an error from this deliberate stop as a normal end, not a failure.
    if (current(*run)) setPhase(Disconnecting{});
    try {
      co_await stopTunnel(run->connection);
    } catch (...) {
      // The helper ends the tunnel or has none; its events say which.
    }
  }
}

// Collects what the engine needs to sign in. A secret that is not stored leaves its field unset,
// while a read that throws ends the sign-in through signInTask. The reference is good across the
// awaits because signInSteps holds the profile in its frame while it waits.
MainTask<AuthenticationRequest> ConnectionCoordinator::authenticationRequest(const Profile& profile) {
  AuthenticationRequest request{profile};
  const EngineKind kind = profile.engine();
  // tunnelEnded adds a profile here after a refused login and handleStage removes it once
  // connected. In between, the saved password is withheld, so that it is not sent and refused
  // again.
  if (profile.rememberPassword && !refusedPasswords_.contains(profile.id)) {
    auto saved = co_await profiles_.passwords().read(profile.id);
    if (saved) request.savedPassword = SecretString(std::move(*saved));
  }
  if (kind == EngineKind::strongswan) {
    auto key = co_await profiles_.preSharedKeys().read(profile.id);
    if (key) request.preSharedKey = SecretString(std::move(*key));
  }
  if (kind == EngineKind::openvpn) request.openvpnSecrets = co_await profiles_.openvpnSecrets(profile.id);
  request.logLevel = detailedLogs() ? LogLevel::debug : LogLevel::info;
  co_return request;
}

// Turns the engine's callback interface into one awaitable result. The engine is taken by
// reference, which works because engineFor returns one that environment_ holds.
MainTask<AuthenticatedSession> ConnectionCoordinator::authenticate(const VPNEngine& engine,
                                                                   AuthenticationRequest request,
                                                                   std::shared_ptr<SignInRun> run) {
  std::weak_ptr<ConnectionCoordinator*> token = self_;
  auto begin = [this, &engine, request, run, token](Completion<AuthenticatedSession> done) {
    // Disconnect may have come while the saved secrets were being read, when there was no engine
    // to cancel; the flag then keeps the engine from starting at all.
    if (run->cancelled) return done(Outcome<AuthenticatedSession>(cancellation()));
    auto delegate = std::make_unique<SignInDelegate>(token, run->generation, run->connection);
    run->engine = EngineSignIn::start(engine, request, std::move(delegate), main_, environment_.signIns, done);
  };
  // Result and error are both carried past the handler, so that the engine is released on either
  // path before the function returns or throws.
  std::optional<AuthenticatedSession> session;
  std::exception_ptr failure;
  try {
    session.emplace(co_await awaitCompletion<AuthenticatedSession>(begin));
  } catch (...) {
    failure = std::current_exception();
  }
  // The run is let go only now that its result is here: no delegate call of
  // it can be under way any more.
  run->engine.reset();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*session);
}

// The flag covers the steps with no engine running, before it starts and after its result;
// cancelling the engine covers the time between. The task itself goes on until it notices.
void ConnectionCoordinator::cancelSignIn() {
  if (!signIn_) return;
  signIn_->cancelled = true;
  if (signIn_->engine) signIn_->engine->cancel();
}

// Chooses between Idle and Failed. A user's cancel wins over whatever error came with it, because
// an engine cut short may report something else. Errors that are neither ConnectionError nor
// HelperFailure become internal ones carrying their text.
void ConnectionCoordinator::signInFailed(std::exception_ptr error) {
  resetServerWait();
  session_.reset();
  request_.reset();
  if (userCancelled_ || isCancellation(error)) return setPhase(Idle{});
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionError& e) {
    // The engine can report a cancelled login of its own accord, without disconnect having been
    // called; that is no failure either.
    if (e.code == Code::authCancelled) return setPhase(Idle{});
    fail(e, false);
  } catch (const HelperFailure& e) {
    fail(ConnectionError(std::nullopt, e.code == HelperFailure::invalidRequest ? Code::invalidInput : Code::internal,
                         e.message),
         false);
  } catch (...) {
    fail(ConnectionError(std::nullopt, Code::internal, errorText(std::current_exception())), false);
  }
}

// Ends the connection as failed; dropped tells the usage report that a tunnel was lost, not that
// one never came up. The phase changes last, so whoever reacts to Failed finds the log entry
// present, and because the error is moved away there.
void ConnectionCoordinator::fail(ConnectionError error, bool dropped) {
  using Kind = UsageReport::Event::Kind;
  recordUsage(dropped ? Kind::dropped : Kind::failed, error);
  const std::string code(rawValue(error.code));
  journal(Level::error, "connection failed: " + code + " at " + stageText(error.stage));
  record(appEvent(LogLevel::error, code, "failed at " + stageText(error.stage) + ": " + error.detail.value_or(code)));
  setPhase(Failed{std::move(error)});
}

// Reports vendor, engine, stage and code, and leaves out the error's detail, the server and the
// profile's id. If the profile has been deleted meanwhile, nothing is recorded.
void ConnectionCoordinator::recordUsage(UsageReport::Event::Kind outcome, const std::optional<ConnectionError>& error) {
  if (!environment_.usage) return;
  auto profile = profiles_.profile(profileID_);
  if (!profile) return;
  std::string vendor(rawValue(profile->vendor));
  std::string engine(rawValue(profile->engine()));
  std::optional<std::string> stage;
  std::optional<std::string> code;
  if (error) {
    if (error->stage) stage = std::string(rawValue(*error->stage));
    code = std::string(rawValue(error->code));
  }
  // The values were turned into strings beforehand, so the worker thread reads no coordinator
  // state.
  usageWorker_->post([usage = environment_.usage, outcome, vendor, engine, stage, code] {
    usage->record(outcome, vendor, engine, stage, code);
  });
}

// openconnect leaves the switch for the general engine below it, as would any kind without a case
// of its own.
const VPNEngine& ConnectionCoordinator::engineFor(EngineKind kind) const {
  switch (kind) {
    case EngineKind::strongswan:
      return environment_.ipsecEngine;
    case EngineKind::openvpn:
      return environment_.openvpnEngine;
    case EngineKind::openconnect:
      break;
  }
  return environment_.engine;
}

bool ConnectionCoordinator::detailedLogs() const {
  return environment_.defaults.boolean(detailedLogsKey).value_or(false);
}

// Helper events.

void ConnectionCoordinator::handle(const TunnelEvent& event) {
  // Events of another session, such as a tunnel that was just replaced, are not for this
  // connection.
  if (!session_ || *session_ != event.sessionID) return;
  // A replay from subscribe can overlap live delivery. If events 5 and 6 were applied live and the
  // replay holds 5, 6 and 7, lastSeq_ is 6 and just 7 takes effect. An engine restart keeps the
  // session and this counter, so its events must go on counting upwards.
  if (event.seq <= lastSeq_) return;
  lastSeq_ = event.seq;
  if (auto* info = std::get_if<TunnelInfo>(&event.kind)) {
    setTunnel(*info);
  } else if (auto* line = std::get_if<LogEvent>(&event.kind)) {
    record(*line);
  } else if (auto* question = std::get_if<TunnelChallenge>(&event.kind)) {
    resetServerWait();
    // Spawned, not awaited, because the user may take long to answer and later events must still
    // be applied.
    spawn(answerHelperQuestion(event.sessionID, *question));
  } else if (auto* stage = std::get_if<ConnectionStage>(&event.kind)) {
    handleStage(*stage);
  } else if (auto* ended = std::get_if<TunnelEvent::Ended>(&event.kind)) {
    tunnelEnded(event.sessionID, ended->error);
  }
}

void ConnectionCoordinator::handleStage(ConnectionStage stage) {
  // Says only that the tunnel is going down; the Ended event that carries the outcome does the
  // clean-up.
  if (stage == ConnectionStage::disconnect) return;
  // A stage sent before the stop took effect must not pull the phase back to Connecting or
  // Connected.
  if (std::holds_alternative<Disconnecting>(phase_)) return;
  if (stage == ConnectionStage::connected) {
    resetServerWait();
    // connectedSince_ survives an engine restart, so reaching this stage again neither counts as a
    // second connection nor sets the connection time back to zero.
    if (!connectedSince_) recordUsage(UsageReport::Event::Kind::connected, std::nullopt);
    setConnectedSince(connectedSince_ ? connectedSince_ : environment_.now());
    setPhase(Connected{});
    // The login worked, so the saved password may be offered again next time.
    if (profileID_) refusedPasswords_.erase(*profileID_);
    record(appEvent(LogLevel::info, std::nullopt, "connected"));
    return;
  }
  setPhase(Connecting{stage});
  if (stage == ConnectionStage::auth)
    startServerWait(waitingAtAuth);
  else
    resetServerWait();
}

// Decides what an ended tunnel means: restart after a crash, try the next backup gateway, fail, or
// go idle. The first two return early and keep session_ and request_, because they start the same
// session again; the others clear both.
void ConnectionCoordinator::tunnelEnded(const UUID& sessionID, const std::optional<ConnectionError>& error) {
  if (!error) {
    resetServerWait();
    backupGateways_.clear();
  } else {
    // One automatic restart is allowed per restartWindow. A second crash within it falls through
    // and is reported as a failure, which keeps a crashing engine from restarting in a loop.
    const bool restartDue =
        !lastEngineRestart_ || environment_.uptime() - *lastEngineRestart_ > MainExecutor::Clock::duration(restartWindow);
    // A tunnel adopted by reconcileOnce has no request_, hence no credentials to start again with,
    // and its crash is reported at once.
    if (error->code == Code::engineCrashed && std::holds_alternative<Connected>(phase_) && request_ && restartDue)
      return restartAfterEngineCrash(*request_, error->detail);
    const bool earlyStage = error->stage == ConnectionStage::resolve || error->stage == ConnectionStage::auth;
    const bool unreachable = error->code == Code::resolveFailed || error->code == Code::connectFailed;
    // A backup is tried just when the gateway could not be resolved or reached at an early stage.
    // A server that answered and refused the login would not be helped by another address.
    if (request_ && !backupGateways_.empty() && std::holds_alternative<Connecting>(phase_) && earlyStage &&
        unreachable) {
      std::string next = backupGateways_.front();
      // Removed before it is tried, so a gateway gets one attempt. With b and c listed, the first
      // failure tries b, the second tries c, and the third ends the connection.
      backupGateways_.erase(backupGateways_.begin());
      return tryBackupGateway(std::move(next), *request_, error->code);
    }
    resetServerWait();
    backupGateways_.clear();
    if (error->code == Code::authFailed && profileID_) {
      auto profile = profiles_.profile(profileID_);
      // The saved password is held back from the next sign-in. Profiles known to use openconnect
      // are exempt and keep offering theirs.
      if (!profile || profile->engine() != EngineKind::openconnect) refusedPasswords_.insert(*profileID_);
    }
  }

  session_.reset();
  request_.reset();
  setTunnel(std::nullopt);
  // Read before the next line clears it: it separates a dropped connection from one that never
  // came up.
  const bool wasUp = connectedSince_.has_value();
  setConnectedSince(std::nullopt);
  // An error that arrives while the user is disconnecting, or one that reports a cancelled login,
  // ends in Idle like a clean stop.
  if (error && error->code != Code::authCancelled && !std::holds_alternative<Disconnecting>(phase_))
    return fail(*error, wasUp);
  LogEvent disconnected = appEvent(LogLevel::info, std::nullopt, "disconnected");
  disconnected.session = sessionID;
  record(std::move(disconnected));
  setPhase(Idle{});
}

void ConnectionCoordinator::restartAfterEngineCrash(TunnelStartRequest request,
                                                    const std::optional<std::string>& detail) {
  // Noted before the attempt, so a restart that fails uses up the allowance as well.
  lastEngineRestart_ = environment_.uptime();
  journal(Level::notice, "restarting session " + request.sessionID.uuidString() + " after the engine crashed");
  record(appEvent(LogLevel::warning, "engine_restarted",
                  "the VPN engine stopped (" + detail.value_or("no reason given") + "); connecting again"));
  setTunnel(std::nullopt);
  setPhase(Connecting{ConnectionStage::resolve});
  // Passes the present generation, so a late failure can be told from one of a newer connection,
  // and counts as dropped because the tunnel had been up.
  spawn(startAgain(std::move(request), generation_, Code::engineCrashed, "the tunnel could not be restarted: ", true));
}

void ConnectionCoordinator::tryBackupGateway(std::string gateway, TunnelStartRequest request,
                                             ConnectionError::Code code) {
  auto* ipsec = std::get_if<IPsecStart>(&request.credentials);
  if (!ipsec) return;
  // Recorded before the gateway is overwritten, since the message names the one that failed.
  record(appEvent(LogLevel::warning, "backup_server",
                  ipsec->gateway + " did not answer (" + std::string(rawValue(code)) + "); trying " + gateway));
  ipsec->gateway = std::move(gateway);
  // The changed request replaces the kept one, so a later crash restart goes to the gateway in use
  // and the next failure names it.
  request_ = request;
  resetServerWait();
  setTunnel(std::nullopt);
  setPhase(Connecting{ConnectionStage::resolve});
  spawn(startAgain(std::move(request), generation_, Code::internal, "the backup server could not be tried: ", false));
}

// A restart or a backup start with the same session: the helper's events
// move the phase on; a failure ends the connection, unless a newer one has
// replaced it meanwhile.
MainTask<void> ConnectionCoordinator::startAgain(TunnelStartRequest request, std::uint64_t generation,
                                                 ConnectionError::Code code, std::string prefix, bool dropped) {
  std::exception_ptr failure;
  try {
    co_await startTunnel(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // On success there is nothing to do, as the helper's events carry the phase from Connecting
  // onwards.
  if (!failure || generation != generation_) co_return;
  request_.reset();
  session_.reset();
  fail(ConnectionError(std::nullopt, code, prefix + errorText(failure)), dropped);
}

// Stopping.

void ConnectionCoordinator::disconnect() {
  if (isIdle() || std::holds_alternative<Failed>(phase_) || std::holds_alternative<Disconnecting>(phase_)) return;
  if (std::holds_alternative<SigningIn>(phase_)) {
    userCancelled_ = true;
    cancelSignIn();
    // Closes an open question and hands the waiting engine a cancel; with no question pending it
    // does nothing. Idle is then shown without waiting for the engine to wind down.
    answer(std::nullopt);
    setPhase(Idle{});
    return;
  }
  // Cleared first, so that a reconcile or an engine crash from here on does not bring back a
  // tunnel the user has ended.
  request_.reset();
  // The login is done but the task is still storing the password, subscribing or starting the
  // tunnel. The cancelled flag makes signInSteps give up or stop the tunnel once it resumes.
  if (signIn_) {
    userCancelled_ = true;
    cancelSignIn();
    setPhase(Idle{});
    return;
  }
  if (!session_) return;
  setPhase(Disconnecting{});
  // The phase stays Disconnecting until the helper's Ended event, or a reconcile after a failed
  // stop, moves it to Idle.
  spawn(stopTask(*session_));
}

MainTask<void> ConnectionCoordinator::stopTask(UUID sessionID) {
  std::exception_ptr failure;
  try {
    co_await stopTunnel(sessionID);
  } catch (...) {
    // Stored because co_await is not allowed inside a catch handler, and reconcile has to be
    // awaited afterwards.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  journal(Level::error, "stop failed: " + errorText(failure));
  co_await reconcile();
}

void ConnectionCoordinator::dismissFailure() {
  if (std::holds_alternative<Failed>(phase_)) setPhase(Idle{});
}

// Reconciliation.

MainTask<void> ConnectionCoordinator::reconcile() { return reconciles_.joined(); }

// Asks the helper what is running. With no tunnel there, ours is finished, failed or started
// again; with our session there, missed events are replayed; with another session, that one is
// adopted. If the helper cannot be reached, the state stays as it is.
MainTask<void> ConnectionCoordinator::reconcileOnce() {
  std::optional<TunnelStatus> current;
  std::exception_ptr failure;
  try {
    current = co_await currentTunnel();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    journal(Level::error, "cannot reach the helper: " + errorText(failure));
    co_return;
  }

  if (!current) {
    // Without a session there is nothing to compare, and during a sign-in the missing tunnel is
    // expected, because the task has yet to start it.
    if (!session_ || signIn_) co_return;
    setTunnel(std::nullopt);
    if (std::holds_alternative<Disconnecting>(phase_)) {
      session_.reset();
      setPhase(Idle{});
      co_return;
    }
    // An adopted tunnel has no stored request, so its loss can only be reported.
    if (!request_) {
      session_.reset();
      fail(ConnectionError(std::nullopt, Code::internal, "the tunnel ended while Tovik VPN was away"), true);
      co_return;
    }
    TunnelStartRequest kept = *request_;
    const std::uint64_t generation = generation_;
    journal(Level::notice, "restarting session " + kept.sessionID.uuidString() + " after losing the helper");
    // Taken away during the restart and put back at the end if it worked. Until then, an engine
    // crash or another reconcile finds no request to start a second time.
    request_.reset();
    // A helper that lost the tunnel may number its events from the beginning; the old count would
    // make handle discard them.
    lastSeq_ = 0;
    setPhase(Connecting{ConnectionStage::resolve});
    // While the helper answers, the user may end this connection and start
    // the next: the old request is then not started, and a late failure of
    // it is not the newer connection's.
    // A Disconnect meanwhile has its stop reach the helper before this
    // start, and find no tunnel: the request is then not started either.
    bool replaced = false;
    bool stopped = false;
    try {
      co_await subscribe(kLiveOnly);
      // Both are read after the subscription and before the start, with no suspension in between,
      // so the decision to start rests on the present state.
      replaced = generation != generation_;
      stopped = std::holds_alternative<Disconnecting>(phase_);
      if (!replaced && !stopped) co_await startTunnel(kept);
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked a second time because startTunnel suspends too, and a newer connection may have
    // begun during it.
    if (replaced || generation != generation_) co_return;
    if (stopped) {
      session_.reset();
      setPhase(Idle{});
      co_return;
    }
    if (failure) {
      session_.reset();
      fail(ConnectionError(std::nullopt, Code::internal, "the tunnel could not be restarted: " + errorText(failure)),
           true);
    } else if (session_ == kept.sessionID) {
      // Reached after a successful start, and only if the session still stands: an Ended event
      // during the start clears session_, and a finished tunnel must not become restartable again.
      request_ = std::move(kept);
    }
    co_return;
  }

  const TunnelStatus status = *current;
  // For our own session the replay goes on from the last event applied: with lastSeq_ at 12 and
  // the helper at 15, events 13 to 15 come back. For another session the status already includes
  // everything up to lastEvent, so later events suffice.
  const std::int64_t replayAfter = session_ == status.sessionID ? lastSeq_ : status.lastEvent;
  std::vector<TunnelEvent> missed;
  try {
    missed = co_await subscribe(replayAfter);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    journal(Level::error, "cannot reach the helper: " + errorText(failure));
    co_return;
  }
  // Compared again: the event listener may have applied events meanwhile.
  if (session_ != status.sessionID) {
    // Makes coroutines of the connection held until now see themselves replaced once they resume.
    ++generation_;
    // A sign-in still under way is over: the adopted tunnel is the
    // connection now, so Disconnect must stop it rather than cancel the
    // sign-in, and the sign-in's question leaves the screen.
    if (signIn_) {
      // Noted before the sign-in is cancelled. A question relayed by the helper is not the
      // sign-in's and stays open.
      const bool asking = pendingAnswer_ && pendingAnswer_->fromSignIn;
      cancelSignIn();
      signIn_.reset();
      if (asking) answer(std::nullopt);
    }
    session_ = status.sessionID;
    connectionID_ = status.sessionID;
    setProfileID(status.profileID);
    setTunnel(status.tunnel);
    setConnectedSince(status.connectedAt);
    lastSeq_ = status.lastEvent;
    // The credentials belong to the former connection, and neither a restart nor a backup gateway
    // may use them for the adopted tunnel.
    request_.reset();
    backupGateways_.clear();
    if (status.stage == ConnectionStage::connected)
      setPhase(Connected{});
    else
      setPhase(Connecting{status.stage});
    journal(Level::notice, "resumed session " + status.sessionID.uuidString());
  }
  // For a session that was already ours, this is the step that brings the phase up to date.
  for (const auto& event : missed) handle(event);
}

// The listeners.

MainTask<void> ConnectionCoordinator::followHelperEvents() {
  // Requests the next event after the last one has been applied, so events take effect one at a
  // time and in the order delivered. The loop runs until its job is destroyed.
  for (;;) {
    auto next = [this](Completion<TunnelEvent> done) {
      helper_.events().next([done](TunnelEvent event) { done(std::move(event)); });
    };
    TunnelEvent event = co_await awaitCompletion<TunnelEvent>(next);
    handle(event);
  }
}

MainTask<void> ConnectionCoordinator::followHelperInterruptions() {
  for (;;) {
    auto next = [this](Completion<TunnelHelper::Interruption> done) {
      helper_.interruptions().next([done](TunnelHelper::Interruption lost) { done(lost); });
    };
    co_await awaitCompletion<TunnelHelper::Interruption>(next);
    // Waits before asking, so the helper has a moment to come back. The reconcile is awaited as
    // well, so this loop does not start a second one on top of it.
    co_await sleepFor(main_, interruptionDelay);
    co_await reconcile();
  }
}

// The server-wait hint.

void ConnectionCoordinator::startServerWait(PhaseTest test) {
  // Timers are not cancelled but outnumbered: a start or a reset raises serverWait_. If a timer
  // was started as number 5 and a reset made it 6, the timer finds the mismatch and does nothing.
  const std::uint64_t number = ++serverWait_;
  std::weak_ptr<ConnectionCoordinator*> token = self_;
  main_.postAfter(serverWaitHint_, [token, number, test] {
    // The coordinator may have been destroyed during the wait; the token is then expired.
    auto self = token.lock();
    if (!self) return;
    ConnectionCoordinator& coordinator = **self;
    if (coordinator.serverWait_ == number && test(coordinator.phase_)) coordinator.setWaitingForServer(true);
  });
}

void ConnectionCoordinator::resetServerWait() {
  // Disarms a pending timer as well as hiding a hint already shown.
  ++serverWait_;
  setWaitingForServer(false);
}

// Questions.

void ConnectionCoordinator::ask(AuthChallenge challenge, bool fromSignIn, Completion<AuthAnswer> done) {
  present(PendingAnswer{std::move(done), fromSignIn}, std::move(challenge));
}

// There is one question at a time. The new one takes the slot before the older one is resumed with
// a cancellation, so code that runs on resuming finds the newer question in place. The challenge
// is set before show, because the presenter opens its window for the current one.
void ConnectionCoordinator::present(PendingAnswer pending, AuthChallenge challenge) {
  std::optional<PendingAnswer> older = std::exchange(pendingAnswer_, std::move(pending));
  if (older) older->resume(Outcome<AuthAnswer>(cancellation()));
  resetServerWait();
  setChallenge(std::move(challenge));
  if (auto presenter = presenter_.lock()) presenter->show();
}

// No value means the user cancelled. The first answer empties the slot, so a second one for the
// same question, from a double click or a closing window, does nothing.
void ConnectionCoordinator::answer(std::optional<AuthAnswer> answer) {
  if (!pendingAnswer_ || !challenge_) return;
  // Slot and challenge are cleared before the waiter is resumed, since resuming may lead straight
  // to the next question.
  PendingAnswer pending = std::move(*pendingAnswer_);
  pendingAnswer_.reset();
  AuthChallenge question = std::move(*challenge_);
  setChallenge(std::nullopt);
  if (auto presenter = presenter_.lock()) presenter->close();
  if (answer) {
    // After a submitted form the server has to respond, so the wait hint is armed; other kinds of
    // question and other actions do not arm it.
    if (answer->action == AuthAnswer::Action::submit && question.kind() == AuthChallenge::Kind::form)
      startServerWait(signingIn);
  } else if (pending.fromSignIn) {
    // Only a cancelled sign-in question cancels the connection: declining a
    // question the helper relayed leaves the tunnel's start, and its
    // failure, to the helper.
    userCancelled_ = true;
  }
  // A cancel travels as an ordinary answer with the cancel action, whereas a question withdrawn by
  // present receives an error.
  pending.resume(answer ? std::move(*answer) : AuthAnswer{question.id, AuthAnswer::Action::cancel, {}, false});
}

// Puts a question relayed by the helper to the user and sends back the reply. The helper gets a
// reply in every case, with no response in it if the user cancelled, the field was missing or the
// question was withdrawn, so the tunnel's start is not left waiting on the window.
MainTask<void> ConnectionCoordinator::answerHelperQuestion(UUID sessionID, TunnelChallenge challenge) {
  AuthChallenge question = helperQuestion(challenge);
  std::optional<SecretString> response;
  try {
    auto asking = [this, question](Completion<AuthAnswer> done) { ask(question, false, std::move(done)); };
    AuthAnswer answer = co_await awaitCompletion<AuthAnswer>(asking);
    if (answer.action == AuthAnswer::Action::submit) {
      auto value = answer.values.find(kHelperAnswerField);
      if (value != answer.values.end()) response = value->second;
    }
    // The phase may have moved on while the window was open; the hint makes sense only if the
    // tunnel still stands at auth.
    if (response && waitingAtAuth(phase_)) startServerWait(waitingAtAuth);
  } catch (...) {
    // Withdrawn for a newer question: declined.
  }
  std::exception_ptr failure;
  TunnelChallengeAnswer reply{sessionID, challenge.id, std::move(response)};
  try {
    co_await answerChallenge(std::move(reply));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) journal(Level::error, "cannot answer the server's question: " + errorText(failure));
}

// The log.

LogEvent ConnectionCoordinator::appEvent(LogLevel level, std::optional<std::string> code, std::string message) const {
  LogEvent event;
  event.time = environment_.now();
  // May be empty before the tunnel starts or after it ends; record then fills in connectionID_.
  event.session = session_;
  event.profile = profileID_;
  event.level = level;
  event.source = LogEvent::Source::app;
  event.code = std::move(code);
  event.message = std::move(message);
  return event;
}

// Writes to the system log alone, redacted first; lines meant for the user's log go through
// record.
void ConnectionCoordinator::journal(Level level, std::string_view message) {
  logger_.log(level, Redactor::defaultRedactor().redact(message));
}

// The one way into the app's log. Masking comes first, so the log file, the recent lines and the
// notices all receive the redacted copy.
void ConnectionCoordinator::record(LogEvent event) {
  LogEvent masked = event.redacted(Redactor::defaultRedactor());
  // session_ is empty during sign-in and after the end; falling back on connectionID_ keeps those
  // lines with their connection.
  if (!masked.session) masked.session = session_ ? session_ : connectionID_;
  if (!masked.profile) masked.profile = profileID_;
  if (logSink_) logSink_->push(masked);
  recentLogs_.push_back(masked);
  // Drops the oldest lines, so that exactly the newest recentLogLimit remain.
  if (recentLogs_.size() > recentLogLimit)
    recentLogs_.erase(recentLogs_.begin(), recentLogs_.end() - static_cast<std::ptrdiff_t>(recentLogLimit));
  notify(Change::recentLogs);
  // A code becomes a notice once per connection, as connect clears the list; repeats still reach
  // the log.
  if (masked.code && noticeCodes().contains(*masked.code) &&
      std::none_of(notices_.begin(), notices_.end(), [&](const LogEvent& n) { return n.code == masked.code; })) {
    notices_.push_back(std::move(masked));
    notify(Change::notices);
  }
}

// Leaves session and profile unset for record to fill in. The lines are filed under the auth stage
// whatever the phase.
void ConnectionCoordinator::log(LogLevel level, std::string message) {
  auto profile = profiles_.profile(profileID_);
  LogEvent event;
  event.time = environment_.now();
  if (profile) event.engine = profile->engine();
  event.stage = ConnectionStage::auth;
  event.level = level;
  event.source = LogEvent::Source::app;
  event.message = std::move(message);
  record(std::move(event));
}

// The helper's calls.

MainTask<TunnelStatus> ConnectionCoordinator::startTunnel(TunnelStartRequest request) {
  // This wrapper and the ones below turn the helper's callbacks into awaitable calls, and a
  // failure surfaces as an exception at the caller's co_await. The arguments are captured by
  // value, so the call does not depend on the caller's copy.
  auto call = [this, request](Completion<TunnelStatus> done) { helper_.startTunnel(request, std::move(done)); };
  co_return co_await awaitCompletion<TunnelStatus>(call);
}

// Callers here go by whether this throws and ignore the result; how the tunnel ended comes through
// its events.
MainTask<bool> ConnectionCoordinator::stopTunnel(UUID sessionID) {
  auto call = [this, sessionID](Completion<bool> done) { helper_.stopTunnel(sessionID, std::move(done)); };
  co_return co_await awaitCompletion<bool>(call);
}

// Returns the stored events numbered above after; live ones arrive separately through
// followHelperEvents.
MainTask<std::vector<TunnelEvent>> ConnectionCoordinator::subscribe(std::int64_t after) {
  auto call = [this, after](Completion<std::vector<TunnelEvent>> done) { helper_.subscribe(after, std::move(done)); };
  co_return co_await awaitCompletion<std::vector<TunnelEvent>>(call);
}

MainTask<std::optional<TunnelStatus>> ConnectionCoordinator::currentTunnel() {
  auto call = [this](Completion<std::optional<TunnelStatus>> done) { helper_.currentTunnel(std::move(done)); };
  co_return co_await awaitCompletion<std::optional<TunnelStatus>>(call);
}

MainTask<bool> ConnectionCoordinator::answerChallenge(TunnelChallengeAnswer answer) {
  auto call = [this, answer](Completion<bool> done) { helper_.answerChallenge(answer, std::move(done)); };
  co_return co_await awaitCompletion<bool>(call);
}

void ConnectionCoordinator::spawn(MainTask<void> task) {
  // The slot is inserted empty first, so that the completion handler can hold its iterator and
  // erase it when the task ends. tasks_ therefore needs iterators that survive other insertions
  // and removals. The job starts last, because it may finish at once and erase its slot.
  auto at = tasks_.insert(tasks_.end(), nullptr);
  *at = std::make_unique<MainJob>(std::move(task), [this, at](std::exception_ptr error) {
    if (error) journal(Level::error, "a connection task failed: " + errorText(error));
    tasks_.erase(at);
  });
  (*at)->start();
}

// The observable state.

void ConnectionCoordinator::setPhase(Phase phase) {
  // Setting an equal phase is no change: observers are not told and the one-time watchers stay
  // registered.
  if (phase == phase_) return;
  phase_ = std::move(phase);
  notify(Change::phase);
  // The list is emptied before the watchers are posted, so one that registers again waits for the
  // next change. Posting lets the current step finish before they run.
  for (auto& watcher : std::exchange(phaseWatchers_, {})) main_.post(std::move(watcher));
}

// Fires once; a caller that wants further changes has to register again.
void ConnectionCoordinator::observeNextPhaseChange(std::function<void()> changed) {
  phaseWatchers_.push_back(std::move(changed));
}

void ConnectionCoordinator::setProfileID(std::optional<UUID> id) {
  // As in the other setters, an equal value is dropped, so observers hear of real changes only.
  if (id == profileID_) return;
  profileID_ = id;
  notify(Change::profileID);
}

void ConnectionCoordinator::setTunnel(std::optional<TunnelInfo> tunnel) {
  if (tunnel == tunnel_) return;
  tunnel_ = std::move(tunnel);
  notify(Change::tunnel);
}

void ConnectionCoordinator::setConnectedSince(std::optional<Date> since) {
  if (since == connectedSince_) return;
  connectedSince_ = since;
  notify(Change::connectedSince);
}

void ConnectionCoordinator::setChallenge(std::optional<AuthChallenge> challenge) {
  if (challenge == challenge_) return;
  challenge_ = std::move(challenge);
  notify(Change::challenge);
}

void ConnectionCoordinator::setWaitingForServer(bool waiting) {
  if (waiting == waitingForServer_) return;
  waitingForServer_ = waiting;
  notify(Change::waitingForServer);
}

// The delegate of one sign-in.

ConnectionCoordinator* SignInDelegate::current() const {
  // Null once the coordinator is gone, which the callers check, since an engine can still call its
  // delegate then.
  auto token = coordinator_.lock();
  return token ? *token : nullptr;
}

void SignInDelegate::ask(AuthChallenge challenge, Completion<AuthAnswer> done) {
  auto* coordinator = current();
  // A question the engine sent before a Disconnect reached it is not put.
  if (!coordinator || !coordinator->asking(generation_)) return done(Outcome<AuthAnswer>(cancellation()));
  coordinator->ask(std::move(challenge), true, std::move(done));
}

void SignInDelegate::progress(ConnectionStage stage, std::function<void()> done) {
  auto* coordinator = current();
  // A stage from a replaced sign-in, or one arriving after the phase has left SigningIn, is
  // ignored. Without this, a late report could bring back a sign-in the user has ended.
  if (coordinator && coordinator->generation_ == generation_ && signingIn(coordinator->phase_))
    coordinator->setPhase(ConnectionCoordinator::SigningIn{stage});
  done();
}

void SignInDelegate::log(LogEvent event, std::function<void()> done) {
  if (auto* coordinator = current()) {
    // A replaced sign-in's lines keep their own connection.
    if (coordinator->generation_ != generation_ && !event.session) event.session = connection_;
    coordinator->record(std::move(event));
  }
  // Called even when nothing was recorded, so that the engine can continue.
  done();
}

}  // namespace tovik
