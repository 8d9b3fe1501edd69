/*
 * Runs one VPN tunnel at a time for the user who started it, from launching the engine to cleaning
 * up after a crashed run. The public operations go through serialised(), which moves them onto a
 * strand, so session_, owners_, subscribers_ and recovery_ need no lock. Engine outputs arrive on
 * other threads, pass through a locked OutputQueue and are applied on the strand by applyNext(). A
 * start first waits for the crash recovery, then records the network snapshot in the state file
 * before the engine runs, so that a later run can restore it. Operations that must wait suspend on
 * timers that never expire and are woken by cancelling them.
 */
#include "TovikVPNHelper/service/TunnelService.hpp"

#include <deque>
#include <mutex>

#include "TovikVPNHelper/service/Overloaded.hpp"

namespace tovik {

namespace fs = std::filesystem;

// The outputs of one tunnel in the order the supervisor reported them. The
// supervisor's threads push (never waiting for the service); the strand takes
// them out one at a time. Closed after `exited`, or when the start failed.
class TunnelService::OutputQueue {
 public:
  // Returns whether the caller should post a step to apply the output. The closed check comes
  // before the flag is updated, so `exited` itself is still accepted and only what follows it is
  // turned away: event, exited, event gives true, true, false.
  bool push(SupervisorOutput output) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Must be read before the move in the next statement empties the output.
    closed_ = std::holds_alternative<SupervisorOutput::Exited>(output.value);
    items_.push_back(std::move(output));
    return true;
  }
  // An empty queue is a normal case: steps already posted to the strand when abandon() cleared the
  // queue find nothing here.
  std::optional<SupervisorOutput> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto output = std::move(items_.front());
    items_.pop_front();
    return output;
  }
  // The tunnel never started: nothing of it is applied.
  void abandon() {
    // Closing and clearing happen under one lock, so a supervisor thread cannot slip an output in
    // between them.
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<SupervisorOutput> items_;
  bool closed_ = false;
};

struct TunnelService::Recovery {
  explicit Recovery(const asio::strand<asio::any_io_executor>& strand)
      : finished(strand, asio::steady_timer::time_point::max()) {}
  // Needed beside the timer because cancel() wakes only the waits already pending; a caller that
  // arrives later would otherwise sleep on the timer forever.
  bool done = false;
  asio::steady_timer finished;  // cancelled when done: wakes every waiter
};

namespace {

// Suspends until `timer` is cancelled (or the service goes away).
asio::awaitable<void> untilCancelled(asio::steady_timer& timer) {
  // A cancelled wait completes with an error. Redirecting it here makes the wake-up a plain return
  // instead of an exception.
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::shared_ptr<TunnelService> TunnelService::create(asio::any_io_executor executor, Environment environment) {
  // The constructor is private, so std::make_shared cannot reach it. The object has to be held by
  // a shared_ptr, since serialised() calls shared_from_this().
  return std::shared_ptr<TunnelService>(new TunnelService(std::move(executor), std::move(environment)));
}

TunnelService::TunnelService(asio::any_io_executor executor, Environment environment)
    : strand_(asio::make_strand(std::move(executor))), environment_(std::move(environment)) {
  if (environment_.logFile) logWriter_ = std::make_unique<SerialExecutor>();
}

TunnelService::~TunnelService() = default;

template <class T, class F>
asio::awaitable<T> TunnelService::serialised(F operation) {
  // The lambda takes `self` when serialised() is called, so the service outlives the operation
  // even if the caller drops its own reference. Whatever the operation throws is rethrown at the
  // caller's co_await, which is how a HelperFailure raised on the strand reaches the client's
  // side.
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), operation = std::move(operation)]() mutable -> asio::awaitable<T> {
        co_return co_await operation(*self);
      },
      asio::use_awaitable);
}

asio::awaitable<TunnelStatus> TunnelService::start(TunnelStartRequest request, uid_t caller) {
  return serialised<TunnelStatus>(
      [request = std::move(request), caller](TunnelService& self) { return self.startHere(request, caller); });
}

asio::awaitable<void> TunnelService::stop(UUID sessionID, uid_t caller) {
  return serialised<void>([sessionID, caller](TunnelService& self) { return self.stopHere(sessionID, caller); });
}

asio::awaitable<void> TunnelService::reconnect(UUID sessionID, uid_t caller) {
  return serialised<void>([sessionID, caller](TunnelService& self) -> asio::awaitable<void> {
    // ownedSession() throws before anything is sent when the tunnel is not the caller's.
    self.ownedSession(sessionID, caller).process->send(BridgeInput{BridgeInput::Reconnect{}});
    co_return;
  });
}

asio::awaitable<void> TunnelService::answer(TunnelChallengeAnswer answer, uid_t caller) {
  return serialised<void>([answer = std::move(answer), caller](TunnelService& self) -> asio::awaitable<void> {
    auto& session = self.ownedSession(answer.sessionID, caller);
    if (!session.process->answer(answer.challengeID, answer.response)) throw HelperFailure::noSuchQuestion();
    co_return;
  });
}

asio::awaitable<std::optional<TunnelStatus>> TunnelService::status(uid_t caller) {
  return serialised<std::optional<TunnelStatus>>(
      [caller](TunnelService& self) -> asio::awaitable<std::optional<TunnelStatus>> {
        // Another user's tunnel is reported just like no tunnel at all, without an exception.
        if (!self.session_ || self.session_->owner != caller) co_return std::nullopt;
        co_return self.statusOf(*self.session_);
      });
}

asio::awaitable<bool> TunnelService::hasSession() {
  return serialised<bool>([](TunnelService& self) -> asio::awaitable<bool> { co_return self.session_.has_value(); });
}

asio::awaitable<std::vector<TunnelEvent>> TunnelService::subscribe(UUID id, uid_t owner, std::int64_t after,
                                                                  std::shared_ptr<TunnelSubscriber> subscriber) {
  return serialised<std::vector<TunnelEvent>>(
      [id, owner, after,
       subscriber = std::move(subscriber)](TunnelService& self) -> asio::awaitable<std::vector<TunnelEvent>> {
        // Registering and reading the backlog form one step without a co_await. An event is
        // therefore either in the backlog or sent live, never both and never lost between the two.
        self.subscribers_[id] = Subscriber{owner, subscriber};
        self.status(SystemLogger::Level::info, "subscriber " + id.uuidString() + " of uid " + std::to_string(owner) +
                                                   " follows after " + std::to_string(after));
        std::vector<TunnelEvent> backlog;
        // Ownership is looked up in owners_ and not in session_, because kept events may belong to
        // earlier tunnels. With after = 5 and events 6 and 8 of this uid but 7 of another, the
        // backlog is 6 and 8, so clients must accept gaps in the numbers.
        for (auto& event : self.log_.events(after)) {
          auto tunnelOwner = self.owners_.find(event.sessionID);
          if (tunnelOwner != self.owners_.end() && tunnelOwner->second == owner) backlog.push_back(std::move(event));
        }
        co_return backlog;
      });
}

asio::awaitable<void> TunnelService::unsubscribe(UUID id) {
  return serialised<void>([id](TunnelService& self) -> asio::awaitable<void> {
    // An unknown id is no error; it is ignored without a log line.
    if (self.subscribers_.erase(id) > 0) self.status(SystemLogger::Level::info, "subscriber " + id.uuidString() + " left");
    co_return;
  });
}

asio::awaitable<void> TunnelService::networkChanged(std::string reason) {
  return serialised<void>([reason = std::move(reason)](TunnelService& self) -> asio::awaitable<void> {
    self.networkChangedHere(reason);
    co_return;
  });
}

asio::awaitable<void> TunnelService::consoleUserChanged(std::optional<uid_t> uid) {
  return serialised<void>([uid](TunnelService& self) { return self.consoleUserChangedHere(uid); });
}

asio::awaitable<void> TunnelService::awaitRecovery() {
  return serialised<void>([](TunnelService& self) { return self.awaitRecoveryHere(); });
}

asio::awaitable<TunnelStatus> TunnelService::startHere(TunnelStartRequest request, uid_t caller) {
  request.validate();
  // recover() restores old network settings and removes the state file. Were it still running, it
  // could undo this tunnel's changes and delete the record written below.
  co_await awaitRecoveryHere();

  // From the busy check to the installed session nothing waits: no other
  // operation runs in between.
  if (session_) throw HelperFailure(HelperFailure::tunnelBusy, "another tunnel is running");

  StagedEngine staged;
  try {
    staged = environment_.stageEngine();
  } catch (const std::exception& error) {
    throw HelperFailure(HelperFailure::engineUnavailable, error.what());
  }

  // Has to be read before the engine starts, while the settings are still those to return to.
  NetworkSnapshot snapshot;
  try {
    snapshot = environment_.network->snapshot();
  } catch (const std::exception& error) {
    throw HelperFailure(HelperFailure::networkUnavailable,
                        std::string("cannot read the network settings to restore later: ") + error.what());
  }

  const UUID id = request.sessionID;
  auto queue = std::make_shared<OutputQueue>();
  // Runs on the supervisor's threads. It holds the service weakly, because the service owns the
  // session, the session owns the process, and a strong reference back would keep all three alive.
  // Each accepted output posts one step, and that step takes the front of the queue instead of a
  // particular output, so the order stays right even when two threads post in a different order
  // than they pushed.
  SupervisorOutputHandler output = [weak = weak_from_this(), strand = strand_, queue, id](SupervisorOutput out) {
    if (!queue->push(std::move(out))) return;
    asio::post(strand, [weak, queue, id] {
      if (auto self = weak.lock()) self->applyNext(*queue, id);
    });
  };

  // Returns the failure for the caller to throw. Abandoning the queue first keeps steps that are
  // already posted from applying outputs of a tunnel that has no session.
  auto refuseStart = [&](const std::exception& error) {
    queue->abandon();
    return HelperFailure(HelperFailure::engineUnavailable, std::string("cannot start the engine: ") + error.what());
  };
  // A factory that cannot build its supervisor (an OpenVPN configuration
  // that does not parse, say) is refused like an engine that cannot start.
  Engine engine;
  try {
    engine = makeEngine(request, staged.root, std::move(output));
  } catch (const std::exception& error) {
    throw refuseStart(error);
  }

  // A start waits for no disk flush. A helper that crashes finds the two
  // records below in the page cache; what a power cut could make it lose is
  // only what a restart undoes anyway (the engine, its device and routes).
  // The one change that outlives a restart, the tunnel's DNS, is published
  // only after the tunnel information's record has been flushed to disk.
  StateFile::Contents contents{id, caller, snapshot};
  // Written before the engine runs and still without its process. If the helper dies before the
  // second write, the next run can at least restore the snapshot.
  environment_.stateFile.write(contents, StateFile::Flush::cache);
  try {
    engine.process->start();
  } catch (const std::exception& error) {
    // No tunnel exists, so a record left here would make the next run recover from a crash that
    // never happened.
    environment_.stateFile.remove();
    throw refuseStart(error);
  }

  std::optional<StateFile::Bridge> bridge;
  // Without a pid the record names no engine, and recover() then goes straight to restoring the
  // network.
  if (auto pid = engine.process->pid()) bridge = StateFile::Bridge::started(*pid, engine.executable, engine.kind);
  contents.bridge = bridge;
  environment_.stateFile.write(contents, StateFile::Flush::cache);

  // The outputs posted so far wait on the strand behind this step, so none is
  // applied before the session exists.
  session_ = Session{id,       request.profileID, caller, engine.kind, std::move(engine.process), std::move(bridge),
                     snapshot, ConnectionStage::resolve};
  owners_[id] = caller;
  status(SystemLogger::Level::notice,
         "tunnel " + id.uuidString() + " starting for uid " + std::to_string(caller));
  co_return statusOf(*session_);
}

// The kind of credentials picks the engine, and exactly one branch runs, so moving `output` in
// each of them is fine. The returned executable must be the very path given to the factory, since
// startHere() records it to recognise the process after a crash.
TunnelService::Engine TunnelService::makeEngine(const TunnelStartRequest& request, const fs::path& root,
                                                SupervisorOutputHandler output) {
  return std::visit(
      Overloaded{
          [&](const AuthResult& result) {
            ConnectStart start{.vpnProtocol = result.vpnProtocol,
                               .connectURL = result.connectURL,
                               .cookie = result.cookie,
                               .serverCertPin = result.fingerprint,
                               .resolve = result.resolve,
                               .vpncScript = (root / "Resources/vpnc-script").string(),
                               .reportedOS = ReportedOS::linux64};
            start.mtu = request.mtu;
            start.disableUDP = request.disableUDP;
            start.logLevel = request.logLevel;
            fs::path bridge = root / "Helpers/tovik-oc-bridge";
            return Engine{EngineKind::openconnect, bridge,
                          environment_.makeProcess(bridge, std::move(start), std::move(output))};
          },
          [&](const IPsecStart& start) {
            fs::path charon = root / "Helpers/charon";
            return Engine{EngineKind::strongswan, charon,
                          environment_.makeIPsecProcess(charon, root / "Resources/strongswan.conf", start,
                                                        std::move(output))};
          },
          [&](const OpenVPNStart& start) {
            fs::path openvpn = root / "Helpers/openvpn";
            return Engine{EngineKind::openvpn, openvpn,
                          environment_.makeOpenVPNProcess(openvpn, root / "Helpers/tovik-ovpn-dns", start,
                                                          request.logLevel, std::move(output))};
          },
      },
      request.credentials);
}

// A wrong id and a wrong owner give the same refusal. The reference points into session_, so it
// must not be used after a co_await, during which the tunnel may end.
TunnelService::Session& TunnelService::ownedSession(const UUID& sessionID, uid_t caller) {
  if (!session_ || session_->id != sessionID || session_->owner != caller) throw HelperFailure::noSuchTunnel();
  return *session_;
}

asio::awaitable<void> TunnelService::stopHere(UUID sessionID, uid_t caller) {
  auto& session = ownedSession(sessionID, caller);
  // Tells consoleUserChangedHere() that a stop is already under way.
  session.stopRequested = true;
  auto ended = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  // Registered before the co_await below gives up the strand, so the tunnel's end cannot be
  // handled before the waiter is known. Several stops of one tunnel each add their own timer.
  exitWaiters_[sessionID].push_back(ended);
  // Off the strand: a supervisor's stop may take its time.
  asio::post(strand_.get_inner_executor(), [process = session.process] {
    try {
      // The callback is empty because completion is taken from the tunnel's end and not from this
      // call. The captured pointer keeps the supervisor alive meanwhile.
      process->stop([] {});
    } catch (const std::exception&) {
      // The supervisor's end still reaches the service as `exited`.
    }
  });
  // `session` may dangle from here on.
  co_await untilCancelled(*ended);
}

// The last sequence number lets a client subscribe from exactly this state: passed as `after`, it
// yields only newer events.
TunnelStatus TunnelService::statusOf(const Session& session) const {
  return TunnelStatus{session.id,     session.profileID,  session.stage,
                      session.tunnel, session.connectedAt, log_.lastSeq()};
}

StateFile::Contents TunnelService::stateOf(const Session& session) const {
  return StateFile::Contents{session.id, session.owner, session.snapshot, session.tunnel, session.bridge};
}

asio::awaitable<void> TunnelService::awaitRecoveryHere() {
  // The first caller creates the recovery and later ones share it; nothing suspends between check
  // and assignment, so it runs once.
  if (!recovery_) {
    recovery_ = std::make_shared<Recovery>(strand_);
    asio::co_spawn(
        strand_, [self = shared_from_this()]() { return self->recover(); },
        [self = shared_from_this(), recovery = recovery_](std::exception_ptr error) {
          // A failed recovery is logged and still counts as done, so it does not block every later
          // start.
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              self->status(SystemLogger::Level::error, std::string("crash recovery failed: ") + e.what());
            } catch (...) {
            }
          }
          // Set before the cancel, since woken waiters test this flag and would go back to sleep
          // if it were still false.
          recovery->done = true;
          recovery->finished.cancel();
        });
  }
  auto recovery = recovery_;
  while (!recovery->done) co_await untilCancelled(recovery->finished);
}

asio::awaitable<void> TunnelService::recover() {
  auto contents = environment_.stateFile.read();
  // Nothing to read, or nothing readable: the file (if any) stays until the
  // next start replaces it.
  if (!contents) co_return;

  std::vector<std::string> notes;
  // The old engine has to be gone before the network is restored, or it could change the settings
  // again afterwards.
  if (contents->bridge && environment_.waitForOrphan) {
    if (auto note = co_await environment_.waitForOrphan(*contents->bridge)) notes.push_back(std::move(*note));
  }
  for (auto& note : environment_.network->restore(contents->snapshot, contents->tunnel)) notes.push_back(std::move(note));

  std::string summary;
  for (const auto& note : notes) summary += (summary.empty() ? "" : "; ") + note;
  status(SystemLogger::Level::notice, "recovered after tunnel " + contents->sessionID.uuidString() + ": " +
                                          (notes.empty() ? "nothing to restore" : summary));
  // Comes last, so a run that dies during the recovery leaves the record for the next one to
  // repeat it.
  environment_.stateFile.remove();
}

asio::awaitable<void> TunnelService::consoleUserChangedHere(std::optional<uid_t> uid) {
  if (!session_) co_return;
  // With owner 501, a change to 501 does nothing, while 502 or no user at all stops the tunnel.
  if ((uid && *uid == session_->owner) || session_->stopRequested) co_return;
  // Copied because session_ may be gone by the time the stop completes.
  const UUID id = session_->id;
  const uid_t owner = session_->owner;
  status(SystemLogger::Level::notice, "stopping tunnel " + id.uuidString() + ": its user left the console");
  try {
    co_await stopHere(id, owner);
  } catch (const HelperFailure&) {
  }
}

void TunnelService::applyNext(OutputQueue& queue, const UUID& sessionID) {
  auto output = queue.pop();
  if (!output) return;
  try {
    // An exception is caught per output, so one that cannot be applied neither escapes into the
    // executor nor holds up those behind it.
    handle(*output, sessionID);
  } catch (const std::exception& error) {
    status(SystemLogger::Level::error,
           "cannot apply an output of tunnel " + sessionID.uuidString() + ": " + error.what());
  }
}

void TunnelService::status(SystemLogger::Level level, const std::string& line) const {
  // The logger is optional; without one the line is dropped.
  if (environment_.logger) environment_.logger->log(level, line);
}

}  // namespace tovik
