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

inline std::vector<ConnectionStage> stagesOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<ConnectionStage> stages;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      if (const auto* stage = std::get_if<ConnectionStage>(&event->value)) stages.push_back(*stage);
  return stages;
}

inline std::vector<BridgeError> errorsOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<BridgeError> errors;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      if (const auto* error = std::get_if<BridgeError>(&event->value)) errors.push_back(*error);
  return errors;
}

inline std::vector<BridgeLog> logsOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<BridgeLog> logs;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      if (const auto* log = std::get_if<BridgeLog>(&event->value)) logs.push_back(*log);
  return logs;
}

inline std::vector<TunnelInfo> tunnelsOf(const std::vector<SupervisorOutput>& outputs) {
  std::vector<TunnelInfo> tunnels;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      if (const auto* info = std::get_if<TunnelInfo>(&event->value)) tunnels.push_back(*info);
  return tunnels;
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
