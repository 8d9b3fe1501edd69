// What the OpenVPN supervisor's tests share: start data, reading the outputs
// a recorder took, and waiting for one with a deadline.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovikVPNHelper/process/tests/ProcessTestSupport.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace tovik::testing {

// The payloads of the events of one kind (a stage, a log line, tunnel
// information, an error), in order.
template <class Payload>
std::vector<Payload> eventsOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<Payload> payloads;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      if (const auto* payload = std::get_if<Payload>(&event->value)) payloads.push_back(*payload);
  return payloads;
}

inline std::vector<ConnectionStage> stagesOf(const std::vector<SupervisorOutput>& outputs) {
  return eventsOf<ConnectionStage>(outputs);
}
inline std::vector<BridgeError> errorsOf(const std::vector<SupervisorOutput>& outputs) {
  return eventsOf<BridgeError>(outputs);
}
inline std::vector<BridgeLog> logsOf(const std::vector<SupervisorOutput>& outputs) {
  return eventsOf<BridgeLog>(outputs);
}
inline std::vector<TunnelInfo> tunnelsOf(const std::vector<SupervisorOutput>& outputs) {
  return eventsOf<TunnelInfo>(outputs);
}

inline std::vector<TunnelChallenge> challengesOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<TunnelChallenge> challenges;
  for (const auto& output : outputs)
    if (const auto* challenge = std::get_if<TunnelChallenge>(&output.value)) challenges.push_back(*challenge);
  return challenges;
}

inline std::optional<std::int32_t> exitOf(const std::vector<SupervisorOutput>& outputs) {
  if (outputs.empty()) return std::nullopt;
  if (const auto* exited = std::get_if<SupervisorOutput::Exited>(&outputs.back().value)) return exited->status;
  return std::nullopt;
}

// How often the stage `stage` was reported.
inline std::size_t timesReached(const std::vector<SupervisorOutput>& outputs, ConnectionStage stage) {
  auto stages = stagesOf(outputs);
  return static_cast<std::size_t>(std::count(stages.begin(), stages.end(), stage));
}

// Polls the recorder every 20 ms until `done` holds for its outputs.
inline bool waitForOutputs(const OutputRecorder& recorder,
                           const std::function<bool(const std::vector<SupervisorOutput>&)>& done,
                           std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(recorder.outputs())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done(recorder.outputs());
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovik::testing
