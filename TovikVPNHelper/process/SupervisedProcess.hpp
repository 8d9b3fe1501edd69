// One engine process under supervision: the part the bridge, charon and
// openvpn supervisors share. It spawns the engine, reads its standard output
// as bounded lines for the supervisor and its standard error as diagnostics,
// writes the supervisor's input to it, watches its exit through a pidfd,
// delivers `exited` exactly once as the last output, and runs the staged stop
// the supervisor configured.
//
// Everything runs on one strand: readers, exit watch, timers, the
// supervisor's handlers and every delivery, so outputs keep their order and
// the handlers never run at the same time. The few fields other threads read
// (pid, status) sit behind one lock, which is never held while an output is
// delivered, a handler runs, a write is made or a wait happens.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/bridge/JSONLinesFramer.hpp"
#include "platform/process/ChildProcess.hpp"

namespace tovik {

class SupervisedProcess {
 public:
  using Duration = std::chrono::milliseconds;
  using Strand = asio::strand<asio::any_io_executor>;

  // One step of a staged stop, taken `after` the step before it (the first:
  // after the stop was asked), on the monotonic clock, and only while the
  // process has not exited.
  struct StopStep {
    enum class Action {
      command,    // the supervisor's own stop request (the bridge's cancel line)
      terminate,  // SIGTERM to the process alone
      killGroup,  // SIGKILL to its process group, and to the process itself
    };
    Duration after{0};
    Action action = Action::terminate;
    std::function<void()> command;  // for Action::command; runs on the strand
  };

  struct StopPlan {
    std::vector<StopStep> steps;
    // How long a stop still waits after the last step before it gives up.
    Duration finalWait{0};

    // The bridge: its stop command at once, SIGTERM after `grace`, SIGKILL of
    // the group after `kill` more, then a wait of `last`.
    static StopPlan commandThenSignals(std::function<void()> command, Duration grace = std::chrono::seconds(15),
                                      Duration kill = std::chrono::seconds(5),
                                      Duration last = std::chrono::seconds(5));
    // charon and openvpn: SIGTERM at once, SIGKILL of the group after `kill`,
    // then a wait of `last` (a stop returns at most 15 seconds after it began).
    static StopPlan signals(Duration kill = std::chrono::seconds(10), Duration last = std::chrono::seconds(5));
  };

  struct Configuration {
    // Executable, arguments, environment and streams. Output must be a pipe;
    // errors a pipe of their own (diagnostics), merged into the output, or null.
    SpawnRequest spawn;
    std::int64_t outputLineLimit = 16384;
    // Whether a last output line cut off by the end of the stream reaches the
    // handler as the framer's truncatedLine (the bridge) or is dropped.
    bool reportCutOffLine = false;
    // Standard error of its own: each line a `diagnostic`, an over-long one
    // this note; a cut-off last line is dropped.
    std::int64_t errorLineLimit = 16384;
    std::string droppedErrorLine = "an over-long stderr line was dropped";
    StopPlan stopPlan = StopPlan::signals();
    // How long after the exit `exited` waits for streams still held open (by
    // a child of the engine).
    Duration drain = std::chrono::seconds(2);
  };

  // The supervisor's part, all called on the strand, never after `exited`.
  // They must not throw and must not block.
  struct Handlers {
    // Each framed line of standard output, or the framer's failure
    // (lineTooLong; truncatedLine at the end when reportCutOffLine).
    std::function<void(const JSONLinesFramer::Result&)> outputLine;
    // Once, when the process has been reaped (its streams may still be open).
    std::function<void(std::int32_t status)> processExited;
    // Once, right before `exited`: what the supervisor reports last (an
    // error event explaining the end, or nothing).
    std::function<std::vector<SupervisorOutput>(std::int32_t status)> finalOutputs;
  };

  // Builds; spawns nothing. `executor` runs the strand; its context must
  // outlive this object.
  SupervisedProcess(asio::any_io_executor executor, Configuration configuration, Handlers handlers,
                    SupervisorOutputHandler output);
  // Neither signals nor reaps: a process still running is left to crash
  // recovery. Once it returns no handler and no output runs any more (it
  // waits for one that is running on another thread).
  ~SupervisedProcess();
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  // Where the supervisor runs its own work so that it is ordered with the
  // outputs.
  const Strand& strand() const noexcept;

  // Spawns the engine and starts the readers and the exit watch; once only.
  // Throws BridgeRunner::RunError spawnFailed with the error number.
  void start();

  // Any thread. The engine's pid once spawned; its exit status once reaped.
  std::optional<std::int32_t> pid() const;
  std::optional<std::int32_t> status() const;

  // Any thread: delivers an output in order on the strand (at once when
  // called there). Dropped after `exited`; `exited` itself is this object's.
  void deliver(SupervisorOutput output);

  // Any thread: queues bytes for the engine's standard input, written in
  // order without blocking anyone. Nothing happens without an input, and a
  // write that fails (the engine has gone) drops the queue silently.
  void write(std::string bytes);
  // Closes the engine's input once the queued bytes are written.
  void closeInput();

  // Any thread: begins the staged stop unless it is under way or the
  // process has exited. Returns at once.
  void terminate();
  // Any thread: begins the staged stop (or joins the one under way) and calls
  // `done` on the strand once the process has been reaped or the stop's last
  // wait is over. A stop after one that gave up runs the steps again.
  void stop(std::function<void()> done);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovik
