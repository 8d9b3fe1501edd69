// Runs a short-lived program from the helper (the bridge's version probe,
// the system's route tool): collects its standard output and says how it
// ended, killing it once its time limit is up. Its error is also the spawn
// error of every engine supervisor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/bridge/BridgeEvent.hpp"

namespace tovik::BridgeRunner {

// The texts speak of "the bridge" whatever program ran.
class RunError : public TunnelProcessError {
 public:
  enum class Kind { spawnFailed, exited, unexpectedOutput, timedOut };

  static RunError spawnFailed(std::int32_t errorNumber);  // "cannot start the bridge: <system text>"
  static RunError exited(std::int32_t status);            // "the bridge exited with status <n>"
  static RunError unexpectedOutput(std::string text);     // "unexpected bridge output: <first 200 characters>"
  static RunError timedOut();                             // "the bridge did not answer in time"

  Kind kind() const noexcept { return kind_; }
  std::int32_t errorNumber() const noexcept { return number_; }  // spawnFailed
  std::int32_t status() const noexcept { return number_; }       // exited
  const std::string& text() const noexcept { return text_; }     // unexpectedOutput, whole

  friend bool operator==(const RunError& a, const RunError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
  }

 private:
  RunError(Kind kind, std::int32_t number, std::string text, const std::string& description);

  Kind kind_;
  std::int32_t number_;
  std::string text_;
};

struct Result {
  // The exit code, or 128 plus the number of a signal other than SIGKILL.
  std::int32_t status = 0;
  // At most a little over 65,536 bytes, read as UTF-8 with each invalid
  // sequence replaced by U+FFFD.
  std::string output;
};

// Runs `executable` (an absolute path) with `arguments` in the helper's fixed
// environment, standard input and error on /dev/null, on the caller's thread.
// Returns when the program has ended, at most about `timeout` later: then it
// is killed (the process only) and the run fails with timedOut, as does any
// death by SIGKILL. Throws RunError spawnFailed or timedOut.
Result run(const std::string& executable, const std::vector<std::string>& arguments,
           std::chrono::duration<double> timeout);

// Runs the bridge in version mode and returns the hello of its first line.
// Throws any RunError.
BridgeHello version(const std::string& bridge, std::chrono::duration<double> timeout);

}  // namespace tovik::BridgeRunner
