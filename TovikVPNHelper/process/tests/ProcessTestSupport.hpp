// What the tests of a TunnelProcess share: an io_context running on threads
// of its own, where the stand-in engines are, a recorder of outputs as the
// tunnel service's callback would take them, and a counter of stop()
// completions.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TovikVPNHelper/service/TunnelProcess.hpp"

namespace tovik {

// Readable failures: the case and its text.
inline void PrintTo(const SupervisorOutput& output, std::ostream* out) {
  if (const auto* e = std::get_if<SupervisorOutput::ProtocolError>(&output.value))
    *out << "protocolError(" << e->reason << ")";
  else if (const auto* d = std::get_if<SupervisorOutput::Diagnostic>(&output.value))
    *out << "diagnostic(" << d->line.substr(0, 200) << ")";
  else if (const auto* x = std::get_if<SupervisorOutput::Exited>(&output.value))
    *out << "exited(" << x->status << ")";
  else if (std::holds_alternative<BridgeEvent>(output.value))
    *out << "event";
  else
    *out << "challenge";
}

}  // namespace tovik

namespace tovik::testing {

// Runs the context on `threads` threads until it is destroyed. More than one,
// so that handling that is not serialised shows itself.
class RunningContext {
 public:
  explicit RunningContext(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~RunningContext() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

inline std::string standIn(const std::string& name) {
  return std::string(TOVIK_STANDIN_DIR) + "/tovik-standin-" + name;
}

// Collects the outputs of one process, as the tunnel service's callback
// would: from any thread, never blocking for long.
class OutputRecorder {
 public:
  SupervisorOutputHandler handler() {
    return [this](SupervisorOutput output) {
      std::lock_guard guard(lock_);
      outputs_.push_back(std::move(output));
      changed_.notify_all();
    };
  }

  bool waitForExited(std::chrono::milliseconds within) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, within, [this] { return exitedCount() > 0; });
  }

  std::vector<SupervisorOutput> outputs() const {
    std::lock_guard guard(lock_);
    return outputs_;
  }

 private:
  std::size_t exitedCount() const {
    std::size_t count = 0;
    for (const auto& output : outputs_) count += std::holds_alternative<SupervisorOutput::Exited>(output.value);
    return count;
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SupervisorOutput> outputs_;
};

// Signals from stop()'s completion, however often it runs.
class Completions {
 public:
  std::function<void()> next() {
    return [this] {
      std::lock_guard guard(lock_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitFor(int count, std::chrono::milliseconds within) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, within, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The longest text an output carries, to show that no line arrives whole
// past its limit.
inline std::size_t longestText(const SupervisorOutput& output) {
  if (const auto* error = std::get_if<SupervisorOutput::ProtocolError>(&output.value)) return error->reason.size();
  if (const auto* line = std::get_if<SupervisorOutput::Diagnostic>(&output.value)) return line->line.size();
  if (const auto* event = std::get_if<BridgeEvent>(&output.value)) {
    if (const auto* log = std::get_if<BridgeLog>(&event->value)) return log->message.size();
    if (const auto* error = std::get_if<BridgeError>(&event->value)) return error->message ? error->message->size() : 0;
  }
  return 0;
}

}  // namespace tovik::testing
