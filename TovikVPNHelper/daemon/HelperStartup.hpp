// The root helper's start-up and shutdown. runHelper reads the helper's keys
// from share/Info.json of its bundle, builds the client policy, its identity,
// the engine stager and the tunnel service with every collaborator, starts
// the watchers, ends a crashed predecessor's tunnel, serves the application
// over the helper socket, and returns when the helper leaves:
//   78 at start-up when the label or the application's identifier is missing
//      or the client policy cannot be built (the client group does not exist);
//   0  at the second consecutive idle check that finds no connection and no
//      tunnel.
// SIGTERM logs one line and ends the process at once with 0, leaving a
// running tunnel's engine to the next start's crash recovery.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TovikVPNHelper/daemon/HelperInfo.hpp"
#include "TovikVPNHelper/staging/EngineStager.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "platform/journal/SystemLogger.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

// The exit status of an unusable configuration (EX_CONFIG).
inline constexpr int kExitConfiguration = 78;
// The exit status when the helper cannot listen at all.
inline constexpr int kExitCannotListen = 71;
// The exit status when the helper fails while it runs.
inline constexpr int kExitSoftware = 70;
// The client group when Info.json names none.
inline constexpr const char* kDefaultClientGroup = "tovikvpn";
// The idle check's period; the helper leaves at the second idle check in a row.
inline constexpr std::chrono::seconds kIdleCheckInterval{30};

struct HelperRun {
  // The bundle: share/Info.json, libexec/ and engines/.
  std::filesystem::path bundle;
  // Where every fixed path of the helper lies (Paths::under): "/" in
  // production; only the test entry gives another.
  std::filesystem::path root = "/";
  std::chrono::milliseconds idleCheckInterval = kIdleCheckInterval;

  // The installed helper: its own bundle, the system's paths.
  static HelperRun production() { return HelperRun{HelperInfo::bundleOfRunningProgram()}; }
};

int runHelper(const HelperRun& run);

// {CFBundleShortVersionString or "unknown", the SHA-256 of the running
// executable or "unknown", tunnelRunning absent}.
HelperHello makeHelperIdentity(const HelperInfo& info);

// The stager's configuration from the engine keys, or none (logged on
// `logger`) when a key is missing, a digest is not 64 characters long or a
// requirement cannot be built.
std::optional<EngineStager::Configuration> loadEngineConfiguration(const HelperInfo& info, const Paths& paths,
                                                                   SystemLogger& logger);

}  // namespace tovik
