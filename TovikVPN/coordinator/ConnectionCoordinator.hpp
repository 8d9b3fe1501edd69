// The application's one connection state machine, on the main thread. It
// takes Connect for a profile, signs in through the engine the profile
// needs, remembers what the user accepted, has the helper start the tunnel,
// follows the helper's numbered events until the tunnel ends (restarting a
// crashed engine, moving an IPsec connection to a backup gateway, catching
// up after the link to the helper was lost), puts sign-in questions to the
// user through the sign-in window, records every log event of the
// application and counts each connection's outcome in the usage log.
//
// Every flow is a MainTask that suspends only while the engine, the helper,
// the keyring or the clock works. A flow started for one connection checks,
// after each suspension, that no newer connection has replaced it before it
// touches the shared fields: the connection's generation.
//
// Observers hear only real changes. Destroying the coordinator abandons its
// flows, cancels a running sign-in and waits until the recorded events are
// in the log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "TovikEngines/signin/VPNEngine.hpp"
#include "TovikVPN/coordinator/ChallengePresenter.hpp"
#include "TovikVPN/coordinator/LogIntake.hpp"
#include "TovikVPN/coordinator/TunnelHelper.hpp"
#include "TovikVPN/observers/ObserverList.hpp"
#include "TovikVPN/profiles/ProfileStore.hpp"
#include "TovikVPN/updates/Updater.hpp"
#include "TovikVPN/usage/UserDefaults.hpp"
#include "core/logging/UsageLog.hpp"
#include "core/model/ConnectionError.hpp"
#include "core/system/SerialExecutor.hpp"
#include "platform/journal/SystemLogger.hpp"
#include "platform/mainthread/JoinedFlow.hpp"
#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class EngineSignIn;

class ConnectionCoordinator : public Updater::Connection {
 public:
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  // The last stage the engine reported; none before the first.
  struct SigningIn {
    std::optional<ConnectionStage> stage;
    friend bool operator==(const SigningIn&, const SigningIn&) = default;
  };
  // The helper brings the tunnel up, or back up.
  struct Connecting {
    ConnectionStage stage = ConnectionStage::resolve;
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // A stop was sent to the helper.
  struct Disconnecting {
    friend bool operator==(const Disconnecting&, const Disconnecting&) = default;
  };
  struct Failed {
    ConnectionError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Phase = std::variant<Idle, SigningIn, Connecting, Connected, Disconnecting, Failed>;

  // "idle", "signingIn(auth)", "connecting(resolve)", "failed(tls/tls_failed: ...)", ...
  static std::string describe(const Phase& phase);

  static constexpr const char* detailedLogsKey = "detailedLogs";
  static constexpr std::chrono::seconds restartWindow{300};
  static constexpr std::chrono::seconds interruptionDelay{1};
  static constexpr std::size_t recentLogLimit = 500;

  // What the coordinator runs on and reaches; the app shell supplies it.
  struct Environment {
    MainExecutor& main;
    ProfileStore& profiles;
    const VPNEngine& engine;         // OpenConnect
    const VPNEngine& ipsecEngine;    // strongSwan (Fortinet IPsec)
    const VPNEngine& openvpnEngine;  // OpenVPN
    // Where the engines sign in, each sign-in on a strand of its own.
    asio::any_io_executor signIns;
    TunnelHelper& helper;
    // None: the application has no usage reporter and nothing is counted.
    std::shared_ptr<UsageLog> usage;
    UserDefaults& defaults;
    // The "connection" category under the bundle identifier.
    SystemLogger& logger;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    // The restart window is measured on this clock.
    std::function<MainExecutor::Clock::time_point()> uptime = [] { return MainExecutor::Clock::now(); };
  };

  enum class Change { phase, profileID, tunnel, connectedSince, challenge, waitingForServer, notices, recentLogs };
  using Observer = ObserverList<Change>::Observer;

  explicit ConnectionCoordinator(Environment environment);
  ~ConnectionCoordinator() override;
  ConnectionCoordinator(const ConnectionCoordinator&) = delete;
  ConnectionCoordinator& operator=(const ConnectionCoordinator&) = delete;

  // Set up by the app shell once, after construction: the log drain into
  // `appLog` (none: events are kept in memory only) and the two listeners
  // of the helper's events and interruptions.
  void startListeners(std::shared_ptr<LogFile> appLog);
  // The sign-in window's presenter, held weakly.
  void setPresenter(std::weak_ptr<ChallengePresenter> presenter) { presenter_ = std::move(presenter); }

  // The observable state.
  const Phase& phase() const noexcept { return phase_; }
  // The profile of the current or last connection; never cleared.
  const std::optional<UUID>& profileID() const noexcept { return profileID_; }
  const std::optional<TunnelInfo>& tunnel() const noexcept { return tunnel_; }
  // When the connection first reached connected; kept while the helper
  // reconnects, cleared when the tunnel ends.
  const std::optional<Date>& connectedSince() const noexcept { return connectedSince_; }
  const std::optional<AuthChallenge>& challenge() const noexcept { return challenge_; }
  bool waitingForServer() const noexcept { return waitingForServer_; }
  // The first event of each notice code in this connection.
  const std::vector<LogEvent>& notices() const noexcept { return notices_; }
  // The last 500 recorded events, oldest first.
  const std::vector<LogEvent>& recentLogs() const noexcept { return recentLogs_; }
  // How long the SAML page may load before its slow-page bar shows.
  MainExecutor::Clock::duration slowPageHint() const noexcept { return slowPageHint_; }

  int addObserver(Observer observer) { return observers_.add(std::move(observer)); }
  void removeObserver(int id) { observers_.remove(id); }

  // Starts a connection from idle or failed; nothing in any other phase.
  void connect(const Profile& profile);
  // Cancels the sign-in, or has the helper stop the tunnel.
  void disconnect();
  // The sign-in window's answer to the open question; none cancels it.
  void answer(std::optional<AuthAnswer> answer);
  // A line of the SAML sign-in page, recorded for the current connection.
  void log(LogLevel level, std::string message);
  // The failure card's Dismiss: failed becomes idle; nothing otherwise.
  void dismissFailure();

  // Catches up with the helper: adopts its tunnel, replays missed events,
  // or restarts or ends a tunnel it lost. One run at a time: a call while
  // one runs waits for that run. Never fails.
  MainTask<void> reconcile();
  // Applies one helper event.
  void handle(const TunnelEvent& event);
  // Redacts, tags, keeps and writes one log event. Never fails.
  void record(LogEvent event);

  // Updater::Connection.
  bool isIdle() const override { return std::holds_alternative<Idle>(phase_); }
  void observeNextPhaseChange(std::function<void()> changed) override;

 private:
  friend class SignInDelegate;

  // The sign-in task of one connect.
  struct SignInRun {
    std::uint64_t generation = 0;
    UUID connection;
    bool cancelled = false;
    std::shared_ptr<EngineSignIn> engine;  // while the engine signs in
  };
  // The question waiting for the user.
  struct PendingAnswer {
    Completion<AuthAnswer> resume;
    bool fromSignIn = false;  // an engine's question, not one the helper relayed
  };
  using PhaseTest = bool (*)(const Phase&);

  // Connect road.
  MainTask<void> signInTask(Profile profile, std::shared_ptr<SignInRun> run);
  MainTask<void> signInSteps(Profile profile, std::shared_ptr<SignInRun> run);
  MainTask<AuthenticationRequest> authenticationRequest(const Profile& profile);
  MainTask<AuthenticatedSession> authenticate(const VPNEngine& engine, AuthenticationRequest request,
                                              std::shared_ptr<SignInRun> run);
  void cancelSignIn();
  bool current(const SignInRun& run) const { return run.generation == generation_; }
  // Whether the sign-in of `generation` still runs and may put questions.
  bool asking(std::uint64_t generation) const {
    return generation == generation_ && signIn_ && signIn_->generation == generation && !signIn_->cancelled;
  }
  void signInFailed(std::exception_ptr error);
  void fail(ConnectionError error, bool dropped);
  void recordUsage(UsageReport::Event::Kind outcome, const std::optional<ConnectionError>& error);
  const VPNEngine& engineFor(EngineKind kind) const;
  bool detailedLogs() const;

  // Helper events, restarts, backup gateways, stopping, reconciliation.
  void handleStage(ConnectionStage stage);
  void tunnelEnded(const UUID& sessionID, const std::optional<ConnectionError>& error);
  void restartAfterEngineCrash(TunnelStartRequest request, const std::optional<std::string>& detail);
  void tryBackupGateway(std::string gateway, TunnelStartRequest request, ConnectionError::Code code);
  MainTask<void> startAgain(TunnelStartRequest request, std::uint64_t generation, ConnectionError::Code code,
                            std::string prefix, bool dropped);
  MainTask<void> stopTask(UUID sessionID);
  MainTask<void> reconcileOnce();
  MainTask<void> followHelperEvents();
  MainTask<void> followHelperInterruptions();
  void startServerWait(PhaseTest test);
  void resetServerWait();

  // Questions.
  void ask(AuthChallenge challenge, bool fromSignIn, Completion<AuthAnswer> done);
  void present(PendingAnswer pending, AuthChallenge challenge);
  MainTask<void> answerHelperQuestion(UUID sessionID, TunnelChallenge challenge);
  LogEvent appEvent(LogLevel level, std::optional<std::string> code, std::string message) const;

  // The helper's calls as steps of a flow.
  MainTask<TunnelStatus> startTunnel(TunnelStartRequest request);
  MainTask<bool> stopTunnel(UUID sessionID);
  MainTask<std::vector<TunnelEvent>> subscribe(std::int64_t after);
  MainTask<std::optional<TunnelStatus>> currentTunnel();
  MainTask<bool> answerChallenge(TunnelChallengeAnswer answer);

  // Starts a flow that nobody waits for; it ends on its own or with the
  // coordinator.
  void spawn(MainTask<void> task);

  void setPhase(Phase phase);
  void setProfileID(std::optional<UUID> id);
  void setTunnel(std::optional<TunnelInfo> tunnel);
  void setConnectedSince(std::optional<Date> since);
  void setChallenge(std::optional<AuthChallenge> challenge);
  void setWaitingForServer(bool waiting);
  void notify(Change change) { observers_.notify(change); }
  // A line for journald, masked first: failure texts come from the helper,
  // the keyring and the engines.
  void journal(SystemLogger::Level level, std::string_view message);

  Environment environment_;
  MainExecutor& main_;
  ProfileStore& profiles_;
  TunnelHelper& helper_;
  SystemLogger& logger_;

  Phase phase_ = Idle{};
  std::optional<UUID> profileID_;
  std::optional<TunnelInfo> tunnel_;
  std::optional<Date> connectedSince_;
  std::optional<AuthChallenge> challenge_;
  bool waitingForServer_ = false;
  std::vector<LogEvent> notices_;
  std::vector<LogEvent> recentLogs_;

  std::weak_ptr<ChallengePresenter> presenter_;
  std::shared_ptr<LogEventStream> logSink_;
  std::optional<UUID> session_;
  std::optional<UUID> connectionID_;
  std::optional<TunnelStartRequest> request_;
  std::shared_ptr<SignInRun> signIn_;
  std::optional<PendingAnswer> pendingAnswer_;
  bool userCancelled_ = false;
  MainExecutor::Clock::duration serverWaitHint_ = std::chrono::seconds(5);
  MainExecutor::Clock::duration slowPageHint_ = std::chrono::seconds(15);
  // Raised by every start and reset of the server wait: a timer that finds
  // another number was cancelled.
  std::uint64_t serverWait_ = 0;
  std::int64_t lastSeq_ = 0;
  std::optional<MainExecutor::Clock::time_point> lastEngineRestart_;
  std::set<UUID> refusedPasswords_;
  std::vector<std::string> backupGateways_;
  // Raised by every connect and adoption.
  std::uint64_t generation_ = 0;

  ObserverList<Change> observers_;
  std::vector<std::function<void()>> phaseWatchers_;
  JoinedFlow reconciles_{[this] { return reconcileOnce(); }};
  // The usage log's calls, in the order made, off the main thread.
  std::unique_ptr<SerialExecutor> usageWorker_;
  std::unique_ptr<LogDrain> logDrain_;
  // Lets callbacks that come after the coordinator has gone do nothing.
  std::shared_ptr<ConnectionCoordinator*> self_;
  // Last, so that they go first: flows refer to everything above.
  std::vector<std::unique_ptr<MainJob>> listeners_;
  std::list<std::unique_ptr<MainJob>> tasks_;
};

// The delegate handed to the engine of one sign-in: it reaches the
// coordinator on the main thread, and does nothing for a coordinator that
// has gone. A sign-in that a newer connection replaced puts no question and
// no stage on screen.
class SignInDelegate : public AuthenticationDelegate {
 public:
  SignInDelegate(std::weak_ptr<ConnectionCoordinator*> coordinator, std::uint64_t generation, UUID connection)
      : coordinator_(std::move(coordinator)), generation_(generation), connection_(connection) {}

  void ask(AuthChallenge challenge, Completion<AuthAnswer> done) override;
  void progress(ConnectionStage stage, std::function<void()> done) override;
  void log(LogEvent event, std::function<void()> done) override;

 private:
  ConnectionCoordinator* current() const;

  std::weak_ptr<ConnectionCoordinator*> coordinator_;
  std::uint64_t generation_;
  UUID connection_;
};

}  // namespace tovik
