// The TunnelProcess of WatchGuard, Sophos and plain OpenVPN tunnels: openvpn
// 2.6 as a supervised child. It checks the configuration again with the
// importer's rules, prepares the root-only run folder, listens there for
// openvpn's management connection, starts openvpn with the fixed command
// line and the configuration on its standard input, and lets the management
// dialogue conduct the run. It reports in bridge terms and answers the
// questions it asked; its stop is SIGTERM, then SIGKILL of the group.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovikVPNHelper/process/SupervisedProcess.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/model/Enums.hpp"
#include "core/profile/TunnelCredentials.hpp"
#include "core/system/UniqueFD.hpp"

namespace tovik {

// The waits of an OpenVPN run; tests shorten them.
struct OpenVPNSupervisorTimings {
  // How long openvpn has to connect to the management socket.
  std::chrono::milliseconds managementWait{std::chrono::seconds(10)};
  // SIGKILL of the group this long after SIGTERM, and the wait after it.
  std::chrono::milliseconds killAfter{std::chrono::seconds(10)};
  std::chrono::milliseconds lastWait{std::chrono::seconds(5)};
};

class OpenVPNSupervisor final : public TunnelProcess {
 public:
  // The set-up failures of start(); what() is the text the tunnel service
  // shows.
  class SetupError : public TunnelProcessError {
   public:
    enum class Kind { unsafeRunDirectory, socket };

    // path + " is not a directory of the helper's own"
    static SetupError unsafeRunDirectory(const std::filesystem::path& path);
    // "cannot listen on " + path + ": " + the system's text for the error
    static SetupError socket(const std::filesystem::path& path, std::int32_t errorNumber);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    std::int32_t errorNumber() const noexcept { return errorNumber_; }

    friend bool operator==(const SetupError& a, const SetupError& b) {
      return a.kind_ == b.kind_ && a.path_ == b.path_ && a.errorNumber_ == b.errorNumber_;
    }

   private:
    SetupError(Kind kind, std::string path, std::int32_t errorNumber, const std::string& text);
    Kind kind_;
    std::string path_;
    std::int32_t errorNumber_;
  };

  using Timings = OpenVPNSupervisorTimings;

  // The file names in the run folder.
  static constexpr const char* managementSocketName = "management.sock";
  static constexpr const char* dnsFileName = "dns.json";
  static constexpr const char* dnsTemporaryFileName = "dns.json.tmp";
  // dns.json is read up to this size; a longer file does not decode.
  static constexpr std::size_t dnsFileLimit = 1 << 20;

  // Builds; spawns nothing. `runFolder` is Paths::openvpnRunFolder(), where
  // the DNS hook writes too; `version` is the helper's, sent to the server.
  // `executor`'s context must outlive this object.
  OpenVPNSupervisor(asio::any_io_executor executor, std::filesystem::path openvpn, std::filesystem::path dnsHook,
                    OpenVPNStart start, std::string version, LogLevel logLevel, std::filesystem::path runFolder,
                    SupervisorOutputHandler output, Timings timings = {});
  // Leaves a running openvpn to crash recovery, as every supervisor does.
  ~OpenVPNSupervisor() override;
  OpenVPNSupervisor(const OpenVPNSupervisor&) = delete;
  OpenVPNSupervisor& operator=(const OpenVPNSupervisor&) = delete;

  std::optional<std::int32_t> pid() const override;
  // Throws OpenVPNConfig::Problem (the configuration breaks the import
  // rules), SetupError, or BridgeRunner::RunError spawnFailed; nothing is
  // reported through the output then.
  void start() override;
  // Only reconnect acts: SIGUSR1 through the management interface while
  // connected.
  void send(const BridgeInput& input) override;
  bool answer(const std::string& challengeID, const std::optional<SecretString>& response) override;
  void stop(std::function<void()> done) override;

  // Creates the run folder (0700) or takes the one there when it is a real
  // folder of the helper's own user, sets it to 0700 and removes the files of
  // an earlier run. Throws SetupError unsafeRunDirectory.
  static void prepareRunDirectory(const std::filesystem::path& folder);
  // A listening Unix socket at `path` (backlog 1, close-on-exec). Throws
  // SetupError socket.
  static UniqueFD listenManagementSocket(const std::filesystem::path& path);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovik
