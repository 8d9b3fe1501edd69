// tovik-oc-bridge in auth mode as a child of the application: started
// through the spawn layer (exact environment, nothing inherited, default
// signals, its own process group), its standard output read as bridge
// messages and its standard error as diagnostic lines, host inputs written
// to its standard input, and stopped with SIGTERM to the child alone.
//
// Its standard input is one end of a socket pair written with MSG_NOSIGNAL:
// a write to a child that has gone fails with EPIPE and never raises SIGPIPE
// in the application.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TovikEngines/bridge/BridgeTransport.hpp"

namespace tovik {

// A child's termination status, recorded once, for every party waiting.
class ExitStatus {
 public:
  // Any thread; a second status is ignored.
  void record(std::int32_t status);
  std::optional<std::int32_t> recorded() const;
  // At once when recorded, else when it is. Cancellable
  // (asio::error::operation_aborted).
  asio::awaitable<std::int32_t> wait();

 private:
  mutable std::mutex mutex_;
  std::optional<std::int32_t> status_;
  std::vector<std::function<void(std::int32_t)>> waiters_;
};

class BridgeProcess : public BridgeTransport {
 public:
  using Output = BridgeOutput;

  class ProcessError : public std::logic_error {
   public:
    enum class Kind { alreadyStarted, notStarted };
    explicit ProcessError(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // Longest standard-output and standard-error lines, without the line feed.
  static constexpr std::int64_t maxOutputLine = 262'144;
  static constexpr std::int64_t maxErrorLine = 16'384;

  // The child's whole environment: PATH=/usr/bin:/bin:/usr/sbin:/sbin and
  // LC_ALL=C; nothing of the application's own.
  static const std::vector<std::string>& defaultEnvironment();

  // Nothing runs yet. `environment` is "NAME=value" each.
  BridgeProcess(std::filesystem::path executable, std::vector<std::string> arguments,
                std::vector<std::string> environment);
  // Stops reading the child and closes its input; a child still running is
  // neither signalled nor waited for here, but is reaped when it exits.
  ~BridgeProcess() override;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Once: launches the child and gives the stream of its outputs, which ends
  // when both its output and its error pipe have reached their end (a child
  // that exited while a grandchild holds them keeps it open). Fails with
  // ProcessError alreadyStarted on a second call (also after a failed
  // launch), and with the spawn layer's std::system_error when the child
  // cannot be launched. The pipes are read on a strand of the awaiting
  // coroutine's executor, which must keep running while the child runs.
  asio::awaitable<std::shared_ptr<BridgeOutputStream>> start() override;
  // The input as one JSON line, in one write. ProcessError notStarted before
  // start(); asio::system_error broken_pipe once the child has closed its
  // input or exited. One send at a time.
  asio::awaitable<void> send(BridgeInput input) override;
  // Closes the child's input; throws std::system_error when that fails.
  void closeInput();
  // SIGTERM to the child alone while it has not exited; otherwise nothing.
  void terminate() noexcept override;
  // The child's status: its exit code, or 128 plus the signal that ended it.
  asio::awaitable<std::int32_t> waitForExit();

  // While started: the child's process id, for diagnostics.
  std::optional<pid_t> pid() const;

 private:
  struct Running;
  std::shared_ptr<Running> running() const;

  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<Running> running_;
};

}  // namespace tovik
