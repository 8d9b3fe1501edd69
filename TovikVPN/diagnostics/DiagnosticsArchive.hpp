// The diagnostics archive a user sends to support: one zip with a folder
// "Tovik VPN Diagnostics <date and time>" holding the versions, what the
// system says about its DNS, proxies, VPN connections, routes, interfaces
// and kernel modules, the tunnel-like interfaces in detail, the other VPN
// clients that run, and copies of both log files. Every text in it has
// passed the log redaction rules; command output also has its MAC addresses
// masked. Nothing of the profiles, the keyring or the settings goes in.
//
// The zip is written under a temporary name in the destination's folder,
// read back whole, and only then renamed over the destination, so a failed
// export leaves neither a partial archive nor a lost earlier one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/TovikJSON.hpp"
#include "core/logging/LogFile.hpp"
#include "platform/osinfo/OSInfo.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

struct DiagnosticVersions {
  std::string app;                    // the application's version, "?" when unknown
  std::optional<std::string> helper;  // the helper's, when it is ready
  std::optional<std::string> engine;  // "openconnect <v>, bridge <v>", when known
};

// The archive could not be written or checked. what() is the debug
// description ("zip failed: ..."); the user reads localizedDescription().
class DiagnosticsError : public std::runtime_error {
 public:
  enum class Code { fileWriteUnknown };

  explicit DiagnosticsError(const std::string& debugDescription) : std::runtime_error(debugDescription) {}
  Code code() const noexcept { return Code::fileWriteUnknown; }
  std::string debugDescription() const { return what(); }
  // A user text.
  std::string localizedDescription() const;
};

// One text file of the archive, after versions.txt.
struct DiagnosticFile {
  std::string name;
  std::function<std::string()> collect;  // never fails: what it cannot get, it says
  bool maskMACAddresses = true;
};

// Where the archive's contents come from.
struct DiagnosticsSetup {
  std::vector<DiagnosticFile> files;
  OSInfo os;
  std::function<Date()> now;

  // This machine: resolvectl and the resolver file, the proxy variables,
  // NetworkManager's VPN connections, the routes of every table and family,
  // the interface names, /proc/modules, `ip -d addr` of each tunnel-like
  // interface and the other VPN clients outside the helper's engines folder.
  static DiagnosticsSetup system(const Paths& paths);
};

// "Tovik VPN Diagnostics 2024-05-06 140309": the archive's top folder for an
// export at that local time.
std::string diagnosticsFolderName(Date when);

// versions.txt: five lines, no line feed after the last.
std::string versionText(const DiagnosticVersions& versions, const OSInfo& os);

// Writes the archive to `destination`, replacing what is there. Blocks for
// as long as the commands run (each at most about 17 seconds): call it off
// the main thread. Throws DiagnosticsError; a log file that cannot be read
// is no failure, the archive says it is missing.
void exportDiagnostics(const std::filesystem::path& destination, const DiagnosticVersions& versions, LogFile& app,
                       LogFile& helper, const DiagnosticsSetup& setup);

}  // namespace tovik
