// The conformance suite run against the smallest TunnelProcess built on the
// supervised process, once with the bridge's kind of stop (a stop command
// first, then signals) and once with charon's and openvpn's (signals only).
#include "TovikVPNHelper/process/tests/TunnelProcessConformance.hpp"

#include "TovikVPNHelper/process/SupervisedProcess.hpp"
#include "core/bridge/BridgeMessage.hpp"

namespace tovik::testing {
namespace {

// Standard output lines become diagnostics, refused ones protocol errors;
// every input is written as a bridge line.
class StandInTunnelProcess : public TunnelProcess {
 public:
  // configuration() and handlers() run before process_ exists. They may capture `this` but not use
  // process_; their lambdas are first called after start().
  StandInTunnelProcess(asio::any_io_executor executor, const std::string& executable, SupervisorOutputHandler output,
                       bool stopCommand)
      : process_(std::move(executor), configuration(executable, stopCommand), handlers(), std::move(output)) {}

  std::optional<std::int32_t> pid() const override { return process_.pid(); }
  void start() override { process_.start(); }
  void send(const BridgeInput& input) override { process_.write(BridgeMessage{input}.encodedLine()); }
  void stop(std::function<void()> done) override { process_.stop(std::move(done)); }

 private:
  SupervisedProcess::Configuration configuration(const std::string& executable, bool stopCommand) {
    SupervisedProcess::Configuration c;
    c.spawn = {executable, {"connect"}, ChildProcess::defaultEnvironment()};
    c.spawn.input = SpawnRequest::Input::channel;
    c.spawn.output = SpawnRequest::Output::pipe;
    c.spawn.errors = SpawnRequest::Output::pipe;
    // Below the 300,000 bytes that LongLine writes, so its line on standard output is refused and
    // arrives as an error, not as text.
    c.outputLineLimit = 262144;
    c.reportCutOffLine = true;
    // The stop command takes the same way as any other input. IgnoresSigterm never reads it, so
    // there the signals that follow must end the run. The waits add up to 900 ms with the command
    // and 600 ms without.
    c.stopPlan = stopCommand ? SupervisedProcess::StopPlan::commandThenSignals(
                                   [this] { send(BridgeInput{BridgeInput::Cancel{}}); }, 300ms, 300ms, 300ms)
                             : SupervisedProcess::StopPlan::signals(300ms, 300ms);
    return c;
  }

  SupervisedProcess::Handlers handlers() {
    SupervisedProcess::Handlers h;
    // Delivers through process_, since the constructor has moved the output handler there and this
    // class keeps no copy.
    h.outputLine = [this](const JSONLinesFramer::Result& line) {
      if (const auto* text = std::get_if<std::string>(&line))
        process_.deliver({SupervisorOutput::Diagnostic{*text}});
      else
        process_.deliver({SupervisorOutput::ProtocolError{std::get<BridgeProtocolError>(line).description()}});
    };
    return h;
  }

  SupervisedProcess process_;
};

// The factory is called later, when a test starts, so it holds stopCommand by value. The 900 ms
// cover the longer plan, 3 x 300 ms, and serve for the shorter one too.
TunnelProcessTarget target(const std::string& name, bool stopCommand) {
  return {name,
          [stopCommand](asio::any_io_executor executor, const std::string& executable,
                        SupervisorOutputHandler output) -> std::unique_ptr<TunnelProcess> {
            return std::make_unique<StandInTunnelProcess>(std::move(executor), executable, std::move(output),
                                                          stopCommand);
          },
          900ms};
}

// Runs each test of the suite once per target. The target names become part of the test names, so
// they must differ and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SupervisedProcess, TunnelProcessConformance,
                         ::testing::Values(target("StopCommandThenSignals", true), target("SignalsOnly", false)),
                         TunnelProcessConformance::name);

}  // namespace
}  // namespace tovik::testing
