// How the tunnel service turns an engine's outputs into tunnel events, ends a
// tunnel, checks the network after it connects, and reacts to the watchers.
#include <chrono>

#include "TovikVPNHelper/service/Overloaded.hpp"
#include "TovikVPNHelper/service/TunnelService.hpp"
#include "core/logging/Redactor.hpp"

namespace tovik {

namespace {

constexpr std::chrono::seconds kNetworkCheckDelay{1};

std::string engineName(EngineKind engine) {
  switch (engine) {
    case EngineKind::openconnect:
      return "the bridge";
    case EngineKind::strongswan:
      return "charon";
    case EngineKind::openvpn:
      return "OpenVPN";
  }
  return "the engine";
}

// The bridge's own lines come from the bridge and its script; the other
// engines' from the engine.
LogEvent::Source lineSource(EngineKind engine) {
  return engine == EngineKind::openconnect ? LogEvent::Source::bridge : LogEvent::Source::engine;
}
LogEvent::Source diagnosticSource(EngineKind engine) {
  return engine == EngineKind::openconnect ? LogEvent::Source::script : LogEvent::Source::engine;
}

// The separator goes in only once there is text before it: "a" and "b" give "a b", while an empty
// first part adds nothing.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

}  // namespace

// Entry point for what an engine reports. The session is matched by identifier because an output
// can arrive after its tunnel has ended or another has begun; such an output is dropped.
void TunnelService::handle(const SupervisorOutput& output, const UUID& sessionID) {
  if (!session_ || session_->id != sessionID) return;
  // Refers into session_, which finish() clears, so nothing may use it once the Exited branch has
  // run.
  Session& session = *session_;
  std::visit(Overloaded{
                 [&](const BridgeEvent& event) { handleEvent(event, session); },
                 [&](const SupervisorOutput::ProtocolError& error) {
                   // An unreadable line is only logged; the tunnel goes on.
                   emitLog(session, LogLevel::warning, LogEvent::Source::helper, std::nullopt,
                           "unreadable bridge output: " + error.reason);
                 },
                 [&](const SupervisorOutput::Diagnostic& diagnostic) {
                   emitLog(session, LogLevel::debug, diagnosticSource(session.engine), std::nullopt, diagnostic.line);
                 },
                 [&](const TunnelChallenge& challenge) { emit(challenge, session.id); },
                 [&](const SupervisorOutput::Exited& exited) { finish(exited.status); },
             },
             output.value);
}

// Applies one engine event to the session. The session is changed before anything is emitted,
// because emitLog copies the stage from it.
void TunnelService::handleEvent(const BridgeEvent& event, Session& session) {
  std::visit(
      Overloaded{
          [&](const BridgeHello& hello) {
            emitLog(session, LogLevel::debug, LogEvent::Source::helper, std::nullopt,
                    "bridge " + hello.bridgeVersion + ", " + hello.engineVersion);
          },
          [&](ConnectionStage stage) {
            // As reported: a repeated stage is emitted again, and one that
            // goes back (tls after a reconnection) replaces the current one.
            session.stage = stage;
            // Keeps the moment of the first connection: connected at 10:00 and again at 10:05
            // after a reconnection, it stays 10:00.
            if (stage == ConnectionStage::connected && !session.connectedAt) session.connectedAt = environment_.clock->now();
            emit(stage, session.id);
            // Without tunnel information there is nothing to check against, so a connected stage
            // that comes before it starts no check. Each later connected report starts one of its
            // own.
            if (stage == ConnectionStage::connected && session.tunnel) {
              // The coroutine holds copies of the information and the identifier, since the
              // session may be gone when the wait is over, and a shared pointer that keeps the
              // service alive until then.
              asio::co_spawn(
                  strand_,
                  [self = shared_from_this(), info = *session.tunnel, id = session.id]() -> asio::awaitable<void> {
                    co_await self->environment_.clock->sleep(kNetworkCheckDelay);
                    self->verifyNetwork(info, id);
                  },
                  asio::detached);
            }
          },
          [&](const BridgeLog& log) { emitLog(session, log.level, lineSource(session.engine), log.code, log.message); },
          [&](const TunnelInfo& info) {
            // Stored before the write below, which builds its record from the session; finish()
            // later hands the same value to restore().
            session.tunnel = info;
            // On disk before the DNS changes: that change outlives a power cut.
            environment_.stateFile.write(stateOf(session), StateFile::Flush::disk);
            if (auto note = environment_.network->publish(info))
              emitLog(session, LogLevel::info, LogEvent::Source::helper, "dns_configured", *note);
            emit(info, session.id);
          },
          [&](const BridgeError& error) {
            // Only remembered here: the tunnel ends when the process exits, and finish() then
            // reports this error. A second error replaces the first.
            session.failure = error.connectionError();
            std::string code(rawValue(error.code));
            emitLog(session, LogLevel::error, lineSource(session.engine), code, error.message.value_or(code));
          },
          [&](const auto& /*sign-in challenge or result*/) {
            emitLog(session, LogLevel::warning, LogEvent::Source::helper, std::nullopt,
                    "the bridge sent a sign-in message in connect mode");
          },
      },
      event.value);
}

// Ends the current tunnel; session_ must be set. The network is restored before the state file is
// deleted, so a crash in between still leaves the next start a record to restore from.
void TunnelService::finish(std::int32_t exitStatus) {
  Session& session = *session_;
  for (auto& note : environment_.network->restore(session.snapshot, session.tunnel))
    emitLog(session, LogLevel::info, LogEvent::Source::helper, "network_restored", std::move(note));
  environment_.stateFile.remove();

  std::optional<ConnectionError> failure = session.failure;
  // An error the engine reported itself wins over its exit status. Status 0 without such an error
  // counts as an end that was asked for.
  if (!failure && exitStatus != 0) {
    // Statuses above 128 stand for signals: 143 gives "was stopped by signal 15", while 1 and 128
    // give "exited with status".
    std::string detail = engineName(session.engine) + " " +
                         (exitStatus <= 128 ? "exited with status " + std::to_string(exitStatus)
                                        : "was stopped by signal " + std::to_string(exitStatus - 128));
    failure = ConnectionError(session.stage, ConnectionError::Code::engineCrashed, std::move(detail));
  }

  // Copied out because the reset below destroys the session, and the event, the status line and
  // the waiters still need the identifier.
  const UUID id = session.id;
  session_.reset();
  emit(TunnelEvent::Ended{failure}, id);
  status(SystemLogger::Level::notice,
               "tunnel " + id.uuidString() + " ended: " + (failure ? std::string(rawValue(failure->code)) : "as asked"));

  // The waiters are taken out of the map before they are cancelled, and only after the session is
  // cleared and Ended is emitted, so whoever wakes finds the tunnel gone.
  auto waiters = exitWaiters_.extract(id);
  if (!waiters.empty())
    for (auto& waiter : waiters.mapped()) waiter->cancel();
}

// Runs after the delay, when the tunnel may have ended or been followed by another, hence the
// identifier check. Problems become warnings and leave the tunnel up.
void TunnelService::verifyNetwork(const TunnelInfo& info, const UUID& sessionID) {
  if (!session_ || session_->id != sessionID) return;
  for (auto& problem : environment_.network->verify(info))
    emitLog(*session_, LogLevel::warning, LogEvent::Source::helper, "network_check_failed", std::move(problem));
}

void TunnelService::networkChangedHere(const std::string& reason) {
  // A session that has gone back to an earlier stage while reconnecting is left alone, so further
  // network changes do not send it another reconnect.
  if (!session_ || session_->stage != ConnectionStage::connected) return;
  Session& session = *session_;
  status(SystemLogger::Level::notice, "network changed under tunnel " + session.id.uuidString() + ": " + reason);
  // Only the log text depends on the engine; the input sent after the switch is the same for all
  // three.
  switch (session.engine) {
    case EngineKind::openconnect:
      emitLog(session, LogLevel::info, LogEvent::Source::helper, "reconnecting", "reconnecting: " + reason);
      break;
    case EngineKind::strongswan:
      emitLog(session, LogLevel::info, LogEvent::Source::helper, "network_changed", "ending the tunnel: " + reason);
      break;
    case EngineKind::openvpn:
      emitLog(session, LogLevel::info, LogEvent::Source::helper, "network_changed", "the network changed: " + reason);
      break;
  }
  session.process->send(BridgeInput{BridgeInput::Reconnect{}});
}

void TunnelService::emitLog(const Session& session, LogLevel level, LogEvent::Source source,
                            std::optional<std::string> code, std::string message) {
  LogEvent event;
  event.time = environment_.clock->now();
  event.session = session.id;
  event.profile = session.profileID;
  event.engine = session.engine;
  event.stage = session.stage;
  event.level = level;
  event.source = source;
  event.code = std::move(code);
  event.message = std::move(message);
  // Redaction comes before emit(), which passes the message on to the kept events, the log file
  // and the clients.
  emit(event.redacted(Redactor::defaultRedactor()), session.id);
}

// Numbers and keeps the event first, then hands it to the log writer and the owner's subscribers.
// An event without a listener is therefore still there for a client that asks later.
void TunnelService::emit(TunnelEvent::Kind kind, const UUID& sessionID) {
  TunnelEvent event = log_.append(std::move(kind), sessionID);
  if (logWriter_) {
    // The record is built before posting, while the session can be read here; the posted job only
    // appends. For Ended the session is already cleared, so that record names no profile.
    logWriter_->post([file = environment_.logFile,
                      record = logEvent(event.kind, sessionID, session_ ? session_->profileID : std::nullopt)] {
      file->append(record);
    });
  }
  // Looked up by identifier and not through session_, so Ended can still find its owner after
  // finish() has cleared the session.
  auto owner = owners_.find(sessionID);
  if (owner == owners_.end()) return;
  for (const auto& [id, subscriber] : subscribers_) {
    if (subscriber.owner != owner->second || !subscriber.sink) continue;
    // Caught inside the loop so that one failing sink does not keep the event from the remaining
    // subscribers.
    try {
      subscriber.sink->send(event);
    } catch (const std::exception&) {
      // A transport that fails drops its own client.
    }
  }
}

LogEvent TunnelService::logEvent(const TunnelEvent::Kind& kind, const UUID& sessionID,
                                 const std::optional<UUID>& profile) const {
  // A log event passes through unchanged, keeping its own time, level and redacted text.
  if (auto* log = std::get_if<LogEvent>(&kind)) return *log;
  LogEvent record;
  record.time = environment_.clock->now();
  record.session = sessionID;
  record.profile = profile;
  record.level = LogLevel::info;
  record.source = LogEvent::Source::helper;
  std::visit(Overloaded{
                 [&](ConnectionStage stage) {
                   record.stage = stage;
                   record.message = "stage " + std::string(rawValue(stage));
                 },
                 [&](const TunnelInfo& info) {
                   // IPv4 is preferred: with both families its address is shown, with IPv6 alone
                   // that one, with neither "-".
                   std::string address = info.ipv4 ? info.ipv4->address : info.ipv6 ? info.ipv6->address : "-";
                   record.message = "tunnel " + info.ifname + ", address " + address + ", DNS " +
                                    joined(info.dns.value_or(std::vector<std::string>{}), " ");
                 },
                 [&](const LogEvent&) {},
                 [&](const TunnelChallenge& challenge) {
                   record.stage = ConnectionStage::auth;
                   record.message = "the server asks (" + challenge.id + ", " + std::string(rawValue(challenge.kind)) +
                                    "): " + challenge.text.value_or("-");
                 },
                 [&](const TunnelEvent::Ended& ended) {
                   if (!ended.error) {
                     record.message = "ended as asked";
                     return;
                   }
                   std::string code(rawValue(ended.error->code));
                   // The stage comes from the error, since the session that held the current one
                   // is already cleared when finish() emits this.
                   record.stage = ended.error->stage;
                   record.level = LogLevel::error;
                   record.code = code;
                   record.message = "ended: " + code + " " + ended.error->detail.value_or("");
                 },
             },
             kind);
  return record;
}

}  // namespace tovik
