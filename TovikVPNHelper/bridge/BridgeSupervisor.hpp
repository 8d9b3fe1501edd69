// The helper's driver of one tovik-oc-bridge in connect mode: the
// TunnelProcess of every OpenConnect tunnel. It spawns the staged bridge with
// the single argument "connect", answers its hello with the one start line,
// turns every line of its standard output into an event (or a protocol error)
// and every line of its standard error into a diagnostic, reports its end
// once, and stops it in stages: the cancel line, SIGTERM to the bridge after
// the grace, SIGKILL of its process group after the kill wait.
//
// The tunnel's failure is the bridge's first error line; later ones, and any
// that arrive once a stop was asked, are not passed on. A stop ends the
// tunnel as a stop also where the bridge cannot act on its cancel line:
// - asked before the start line went out, it sends no start and no cancel
//   (the bridge refuses anything else as its first line) but closes the
//   bridge's input, and the bridge ends at the end of its input;
// - while the bridge resolves the gateway or is in its TLS handshake
//   (libopenconnect 9.01 looks at no cancel there, nor does the bridge's
//   signal handler reach it), the escalation's signals end the bridge, and
//   as nothing of the system was changed yet, the end is reported as the
//   stop's, with a log line that says how it came.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "TovikVPNHelper/process/SupervisedProcess.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/bridge/BridgeStart.hpp"
#include "core/bridge/JSONLinesFramer.hpp"

namespace tovik {

class BridgeSupervisor : public TunnelProcess {
 public:
  using Output = SupervisorOutput;
  using Duration = std::chrono::milliseconds;

  // The staged stop, each step on the monotonic clock after the one before.
  struct StopTimings {
    Duration grace = std::chrono::seconds(15);  // cancel line, then SIGTERM to the bridge
    Duration kill = std::chrono::seconds(5);    // then SIGKILL to its process group
    Duration last = std::chrono::seconds(5);    // then stop() gives up waiting
  };

  // The longest lines the bridge's streams may carry.
  static constexpr std::int64_t kOutputLineLimit = 262144;
  static constexpr std::int64_t kErrorLineLimit = 16384;
  // The bridge's status when its input ended before a start line.
  static constexpr std::int32_t kNoStartStatus = 65;

  // Builds; spawns nothing. `executor` runs the supervisor's strand; its
  // context must outlive this object. `output` is called on that strand.
  BridgeSupervisor(asio::any_io_executor executor, std::filesystem::path bridge, ConnectStart start,
                   SupervisorOutputHandler output, StopTimings timings);
  // With the helper's timings: 15, 5 and 5 seconds.
  BridgeSupervisor(asio::any_io_executor executor, std::filesystem::path bridge, ConnectStart start,
                   SupervisorOutputHandler output);
  // Neither signals nor reaps: a bridge still running is left to crash
  // recovery (it detaches once its input is gone).
  ~BridgeSupervisor() override = default;
  BridgeSupervisor(const BridgeSupervisor&) = delete;
  BridgeSupervisor& operator=(const BridgeSupervisor&) = delete;

  std::optional<std::int32_t> pid() const override;
  // Throws BridgeRunner::RunError spawnFailed.
  void start() override;
  // One input as one line on the bridge's standard input; nothing happens
  // once the bridge has gone, and nothing is reported.
  void send(const BridgeInput& input) override;
  void stop(std::function<void()> done) override;

 private:
  SupervisedProcess::Configuration configuration(const StopTimings& timings);
  SupervisedProcess::Handlers handlers();
  SupervisorOutputHandler reporting(SupervisorOutputHandler output);

  // On the strand.
  void outputLine(const JSONLinesFramer::Result& line);
  void event(BridgeEvent event);
  void greeted(const BridgeHello& hello);
  void stopCommand();
  void deliver(Output output);

  const std::filesystem::path bridge_;
  const ConnectStart start_;

  // Set by stop() on any thread, read on the strand.
  std::atomic<bool> stopAsked_{false};
  // Confined to the strand.
  bool startSent_ = false;
  bool failureReported_ = false;
  bool tunnelSetUp_ = false;          // a stage from "tunnel" on was reported
  bool stoppedWhileRunning_ = false;  // the stop was asked before the bridge ended

  // Last: it is destroyed first, and once it has gone none of the handlers
  // above runs any more.
  SupervisedProcess process_;
};

}  // namespace tovik
