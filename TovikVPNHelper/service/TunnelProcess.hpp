// The one interface through which the tunnel service drives an engine process
// (the bridge in connect mode, charon, openvpn), and the one output type every
// engine supervisor reports through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/bridge/BridgeEvent.hpp"
#include "core/bridge/BridgeInput.hpp"
#include "core/model/Secrets.hpp"
#include "helper-protocol/TunnelEvent.hpp"

namespace tovik {

// What an engine supervisor reports, in the order it happened. `Exited` is
// delivered exactly once and is the last output; anything after it is dropped
// by the tunnel service.
struct SupervisorOutput {
  // A line of the engine's structured output that could not be read; the text says why.
  struct ProtocolError {
    std::string reason;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
  };
  // One line of the engine's free-form diagnostics.
  struct Diagnostic {
    std::string line;
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
  };
  // The process has ended: its exit code (0–255), or 128 plus the signal number.
  struct Exited {
    std::int32_t status = 0;
    friend bool operator==(const Exited&, const Exited&) = default;
  };

  // event, protocolError, diagnostic, challenge, exited
  std::variant<BridgeEvent, ProtocolError, Diagnostic, TunnelChallenge, Exited> value;

  friend bool operator==(const SupervisorOutput&, const SupervisorOutput&) = default;
};

// Called by a supervisor from any of its threads; must not block.
using SupervisorOutputHandler = std::function<void(SupervisorOutput)>;

// The error of a failed start; what() describes the cause and the service puts
// it into its own failure message.
class TunnelProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TunnelProcess {
 public:
  virtual ~TunnelProcess() = default;

  // The engine's process id once spawned; none before start() or when the
  // supervisor cannot tell.
  virtual std::optional<std::int32_t> pid() const = 0;

  // Spawns the engine and begins supervising it; returns once the process is
  // spawned and its readers run. Throws TunnelProcessError.
  virtual void start() = 0;

  // Hands the engine one input; the tunnel service sends only reconnect.
  virtual void send(const BridgeInput& input) = 0;

  // Answers a question the process reported earlier. True when that question
  // was open and the answer was taken.
  virtual bool answer(const std::string& challengeID, const std::optional<SecretString>& response) {
    (void)challengeID;
    (void)response;
    return false;
  }

  // Begins the staged stop; may be called more than once and while the engine
  // runs. `done` runs, on any thread, when the process has gone or the
  // supervisor's waits are used up. Every stop leads to an Exited output.
  virtual void stop(std::function<void()> done) = 0;
};

}  // namespace tovik
