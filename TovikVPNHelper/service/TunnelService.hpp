// The heart of the root helper: the one object that owns the system's tunnel.
// It holds at most one tunnel, for the uid that started it, runs the tunnel's
// engine through TunnelProcess, turns the engine's outputs into numbered tunnel
// events for the subscribers of the owner, keeps the crash-recovery state file
// current and cleans up after a crashed predecessor before the first new
// tunnel starts.
//
// Everything runs on one strand, one operation at a time. An operation gives
// the strand up only where it waits: a start for the crash recovery, a stop
// (and the console-user reaction) for the end of the tunnel, the recovery for
// the orphaned engine. All of a start from its busy check to the installed
// session runs as one uninterrupted step, so two starts can never both pass it.
//
// Every operation may be awaited from any executor; it runs on the service's
// strand and completes on the caller's. A refused request throws HelperFailure
// with the helper protocol's code and message; nothing else is thrown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "TovikVPNHelper/network/NetworkGuard.hpp"
#include "TovikVPNHelper/service/EventLog.hpp"
#include "TovikVPNHelper/service/ServiceClock.hpp"
#include "TovikVPNHelper/service/StateFile.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "TovikVPNHelper/staging/StagedEngine.hpp"
#include "core/bridge/BridgeStart.hpp"
#include "core/logging/LogFile.hpp"
#include "core/profile/TunnelCredentials.hpp"
#include "core/system/SerialExecutor.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "platform/journal/SystemLogger.hpp"

namespace tovik {

// A live receiver of tunnel events: one client connection. The service calls
// send() on its strand for every event the subscriber's uid may see, so send()
// hands the event to the transport's bounded queue and returns at once; a
// client that stops reading is dropped by its transport, never waited for.
class TunnelSubscriber {
 public:
  virtual ~TunnelSubscriber() = default;
  virtual void send(const TunnelEvent& event) = 0;
};

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  using ExecutablePath = std::filesystem::path;

  // Every factory and collaborator the service works with, fixed at
  // construction: the helper's start-up fills it with the stager, the engine
  // supervisors, the system network and the helper's logs; tests with fakes.
  struct Environment {
    // Copies and checks the engine executables; throws on failure, and the
    // error's text becomes the refusal's message. Called at every start.
    std::function<StagedEngine()> stageEngine;
    // Each builds an engine supervisor without spawning anything; the output
    // callback is the one the supervisor reports through, from any thread.
    // (bridge executable, connect start, output)
    std::function<std::shared_ptr<TunnelProcess>(const ExecutablePath&, ConnectStart, SupervisorOutputHandler)>
        makeProcess;
    // (charon executable, strongswan.conf, start data, output)
    std::function<std::shared_ptr<TunnelProcess>(const ExecutablePath&, const std::filesystem::path&, IPsecStart,
                                                 SupervisorOutputHandler)>
        makeIPsecProcess;
    // (openvpn executable, DNS-hook executable, start data, log level, output)
    std::function<std::shared_ptr<TunnelProcess>(const ExecutablePath&, const ExecutablePath&, OpenVPNStart, LogLevel,
                                                 SupervisorOutputHandler)>
        makeOpenVPNProcess;
    std::shared_ptr<NetworkGuard> network;
    StateFile stateFile{std::filesystem::path()};
    // Ends an engine left by an earlier run of the helper and says what it
    // did (endOrphan with kOrphanTimeout in the helper). Runs on the strand.
    std::function<asio::awaitable<std::optional<std::string>>(StateFile::Bridge)> waitForOrphan;
    // The service's status lines (category "tunnel").
    std::shared_ptr<SystemLogger> logger;
    // The helper log; none: tunnel events are written to no file.
    std::shared_ptr<LogFile> logFile;
    // Wall time of events and status, and the monotonic waits.
    std::shared_ptr<ServiceClock> clock = ServiceClock::system();
  };

  // The number of tunnel events the service keeps for late subscribers.
  static constexpr std::size_t kEventLogCapacity = 1000;

  // Starts nothing: the crash recovery begins with the first awaitRecovery()
  // (the start-up's recovery job, or the first start).
  static std::shared_ptr<TunnelService> create(asio::any_io_executor executor, Environment environment);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Starts the tunnel of `request` for `caller` once the crash recovery has
  // finished. Refusals: "invalid_request", "tunnel_busy",
  // "engine_unavailable", "network_unavailable".
  asio::awaitable<TunnelStatus> start(TunnelStartRequest request, uid_t caller);
  // Asks the engine to stop and completes once the tunnel has ended.
  // "tunnel_not_found" unless `caller` owns the tunnel `sessionID`.
  asio::awaitable<void> stop(UUID sessionID, uid_t caller);
  // Hands the engine a reconnect. "tunnel_not_found" as stop.
  asio::awaitable<void> reconnect(UUID sessionID, uid_t caller);
  // Passes the answer to the engine. "tunnel_not_found" as stop;
  // "no_question" when the engine asks no such question.
  asio::awaitable<void> answer(TunnelChallengeAnswer answer, uid_t caller);
  // The tunnel `caller` owns; none while there is none, whoever else runs one.
  asio::awaitable<std::optional<TunnelStatus>> status(uid_t caller);
  // Whether any tunnel runs, whoever owns it (the hello and the idle check).
  asio::awaitable<bool> hasSession();
  // Registers `subscriber` under `id` (replacing an earlier one of that id)
  // for the events of the tunnels `owner` started, and returns the kept
  // events of those tunnels after `after`, oldest first. Every later event
  // reaches the subscriber live; none of the backlog comes twice.
  asio::awaitable<std::vector<TunnelEvent>> subscribe(UUID id, uid_t owner, std::int64_t after,
                                                     std::shared_ptr<TunnelSubscriber> subscriber);
  asio::awaitable<void> unsubscribe(UUID id);

  // The watchers' notices. The network changed (or the machine woke): a
  // connected tunnel is told to reconnect.
  asio::awaitable<void> networkChanged(std::string reason);
  // A new console user, or none: a tunnel whose owner left the console is
  // stopped; completes when that stop has.
  asio::awaitable<void> consoleUserChanged(std::optional<uid_t> uid);

  // Completes once the one crash recovery of this run has finished, starting
  // it when nobody has yet.
  asio::awaitable<void> awaitRecovery();

 private:
  // The one tunnel.
  struct Session {
    UUID id;
    std::optional<UUID> profileID;
    uid_t owner = 0;
    EngineKind engine = EngineKind::openconnect;
    std::shared_ptr<TunnelProcess> process;
    std::optional<StateFile::Bridge> bridge;  // the engine as the state file records it
    NetworkSnapshot snapshot;                 // taken before the engine started
    ConnectionStage stage = ConnectionStage::resolve;
    std::optional<TunnelInfo> tunnel{};
    std::optional<Date> connectedAt{};  // the first "connected"
    bool stopRequested = false;
    std::optional<ConnectionError> failure{};  // the last error the engine reported
  };
  struct Subscriber {
    uid_t owner;
    std::shared_ptr<TunnelSubscriber> sink;
  };
  struct Recovery;
  class OutputQueue;
  struct Engine {
    EngineKind kind;
    ExecutablePath executable;
    std::shared_ptr<TunnelProcess> process;
  };

  TunnelService(asio::any_io_executor executor, Environment environment);

  // Runs `operation(*this)` on the strand, keeping the service alive meanwhile.
  template <class T, class F>
  asio::awaitable<T> serialised(F operation);

  // Everything below runs on the strand.
  asio::awaitable<TunnelStatus> startHere(TunnelStartRequest request, uid_t caller);
  Engine makeEngine(const TunnelStartRequest& request, const std::filesystem::path& root,
                    SupervisorOutputHandler output);
  asio::awaitable<void> stopHere(UUID sessionID, uid_t caller);
  Session& ownedSession(const UUID& sessionID, uid_t caller);
  TunnelStatus statusOf(const Session& session) const;
  StateFile::Contents stateOf(const Session& session) const;
  asio::awaitable<void> awaitRecoveryHere();
  asio::awaitable<void> recover();
  void networkChangedHere(const std::string& reason);
  asio::awaitable<void> consoleUserChangedHere(std::optional<uid_t> uid);

  // The engine's outputs, the end of a tunnel and its events.
  void applyNext(OutputQueue& queue, const UUID& sessionID);
  void handle(const SupervisorOutput& output, const UUID& sessionID);
  void handleEvent(const BridgeEvent& event, Session& session);
  void finish(std::int32_t exitStatus);
  void verifyNetwork(const TunnelInfo& info, const UUID& sessionID);
  void emit(TunnelEvent::Kind kind, const UUID& sessionID);
  void emitLog(const Session& session, LogLevel level, LogEvent::Source source, std::optional<std::string> code,
               std::string message);
  LogEvent logEvent(const TunnelEvent::Kind& kind, const UUID& sessionID, const std::optional<UUID>& profile) const;
  void status(SystemLogger::Level level, const std::string& line) const;

  asio::strand<asio::any_io_executor> strand_;
  Environment environment_;
  std::optional<Session> session_;
  EventLog log_{kEventLogCapacity};
  std::map<UUID, uid_t> owners_;
  std::map<UUID, Subscriber> subscribers_;
  std::map<UUID, std::vector<std::shared_ptr<asio::steady_timer>>> exitWaiters_;
  std::shared_ptr<Recovery> recovery_;
  // The helper-log writer: takes the records out in order, off the strand.
  std::unique_ptr<SerialExecutor> logWriter_;
};

}  // namespace tovik
