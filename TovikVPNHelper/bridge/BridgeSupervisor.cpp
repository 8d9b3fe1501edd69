// The bridge supervisor on the supervised process: the start line in answer
// to the hello, the bridge's lines as outputs, the one failure, and the stop.
#include "TovikVPNHelper/bridge/BridgeSupervisor.hpp"

#include <signal.h>

#include <utility>

#include "core/bridge/BridgeMessage.hpp"
#include "platform/process/ChildProcess.hpp"

namespace tovik {

BridgeSupervisor::BridgeSupervisor(asio::any_io_executor executor, std::filesystem::path bridge, ConnectStart start,
                                   SupervisorOutputHandler output, StopTimings timings)
    : bridge_(std::move(bridge)),
      start_(std::move(start)),
      process_(std::move(executor), configuration(timings), handlers(), reporting(std::move(output))) {}

BridgeSupervisor::BridgeSupervisor(asio::any_io_executor executor, std::filesystem::path bridge, ConnectStart start,
                                   SupervisorOutputHandler output)
    : BridgeSupervisor(std::move(executor), std::move(bridge), std::move(start), std::move(output), StopTimings()) {}

SupervisedProcess::Configuration BridgeSupervisor::configuration(const StopTimings& timings) {
  SupervisedProcess::Configuration c;
  c.spawn.executable = bridge_.string();
  c.spawn.arguments = {"connect"};
  c.spawn.environment = ChildProcess::defaultEnvironment();
  c.spawn.input = SpawnRequest::Input::channel;
  c.spawn.output = SpawnRequest::Output::pipe;
  c.spawn.errors = SpawnRequest::Output::pipe;
  c.outputLineLimit = kOutputLineLimit;
  c.reportCutOffLine = true;
  c.errorLineLimit = kErrorLineLimit;
  c.stopPlan = SupervisedProcess::StopPlan::commandThenSignals([this] { stopCommand(); }, timings.grace, timings.kill,
                                                               timings.last);
  return c;
}

SupervisedProcess::Handlers BridgeSupervisor::handlers() {
  SupervisedProcess::Handlers h;
  h.outputLine = [this](const JSONLinesFramer::Result& line) { outputLine(line); };
  h.processExited = [this](std::int32_t) { stoppedWhileRunning_ = stopAsked_; };
  return h;
}

// The one place an output leaves the supervisor, on the strand.
SupervisorOutputHandler BridgeSupervisor::reporting(SupervisorOutputHandler output) {
  return [this, output = std::move(output)](Output out) {
    if (auto* exited = std::get_if<Output::Exited>(&out.value); exited && stoppedWhileRunning_) {
      if (!startSent_ && exited->status == kNoStartStatus) {
        // Stopped before it had anything to do: it ended because its input
        // did, and that end is the stop.
        exited->status = 0;
      } else if (startSent_ && !tunnelSetUp_ && (exited->status == 128 + SIGTERM || exited->status == 128 + SIGKILL)) {
        // libopenconnect looks at neither the cancel nor the bridge's signal
        // handler while it resolves the gateway or shakes hands with it, so
        // there the escalation's signals end the stop. Before the tunnel's
        // set-up nothing of the system was changed, and the end is the stop.
        output({BridgeEvent{BridgeLog{LogLevel::warning, std::nullopt,
                                      "the bridge did not act on its cancel line before the tunnel was set up; "
                                      "the stop ended it with signal " +
                                          std::to_string(exited->status - 128)}}});
        exited->status = 0;
      }
    }
    output(std::move(out));
  };
}

std::optional<std::int32_t> BridgeSupervisor::pid() const { return process_.pid(); }

void BridgeSupervisor::start() { process_.start(); }

void BridgeSupervisor::send(const BridgeInput& input) {
  std::string line;
  try {
    line = BridgeMessage{input}.encodedLine();
  } catch (const std::exception&) {
    return;  // a text that is not UTF-8 cannot go out; the bridge never sees it
  }
  process_.write(std::move(line));
}

void BridgeSupervisor::stop(std::function<void()> done) {
  // Set here, not on the strand: a job queued there could outlive this
  // object, the process's own cannot.
  stopAsked_ = true;
  process_.stop(std::move(done));
}

void BridgeSupervisor::deliver(Output output) { process_.deliver(std::move(output)); }

void BridgeSupervisor::outputLine(const JSONLinesFramer::Result& line) {
  if (const auto* failure = std::get_if<BridgeProtocolError>(&line)) {
    deliver({Output::ProtocolError{failure->description()}});
    return;
  }
  BridgeMessage message;
  try {
    message = BridgeMessage::decode(std::get<std::string>(line));
  } catch (const BridgeProtocolError& error) {
    deliver({Output::ProtocolError{error.description()}});
    return;
  }
  if (std::holds_alternative<BridgeInput>(message.value)) {
    deliver({Output::ProtocolError{"the bridge sent an input message"}});
    return;
  }
  event(std::move(std::get<BridgeEvent>(message.value)));
}

void BridgeSupervisor::event(BridgeEvent event) {
  if (const auto* hello = std::get_if<BridgeHello>(&event.value)) {
    if (hello->mode != BridgeHello::Mode::connect) {
      // Without a start line the bridge sees its input end and exits.
      deliver({Output::ProtocolError{"the bridge did not start in connect mode"}});
      process_.closeInput();
      return;
    }
    greeted(*hello);
  } else if (const auto* stage = std::get_if<ConnectionStage>(&event.value)) {
    // From here on the tun device and the script's routes may exist.
    if (*stage == ConnectionStage::tunnel || *stage == ConnectionStage::routesDNS ||
        *stage == ConnectionStage::connected)
      tunnelSetUp_ = true;
  } else if (std::holds_alternative<BridgeError>(event.value)) {
    // The first failure names the cause; what follows it, and anything the
    // bridge says while it is being stopped, is not the tunnel's failure.
    if (failureReported_ || stopAsked_) return;
    failureReported_ = true;
  }
  deliver({std::move(event)});
}

void BridgeSupervisor::greeted(const BridgeHello&) {
  // The bridge greets once; a second hello gets no second start.
  if (startSent_) return;
  if (stopAsked_) {
    process_.closeInput();
    return;
  }
  startSent_ = true;
  send(BridgeInput{BridgeStart{start_}});
}

void BridgeSupervisor::stopCommand() {
  stopAsked_ = true;
  if (startSent_) {
    send(BridgeInput{BridgeInput::Cancel{}});
  } else {
    // A cancel as its first line would be refused as invalid input.
    process_.closeInput();
  }
}

}  // namespace tovik
