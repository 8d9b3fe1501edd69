// Every fixed path of the system, from one value. Production code takes
// Paths::system(label); tests point the whole system at a temporary root with
// Paths::under(root, label). A root process never builds its paths from its
// environment: only the per-user folders of the application (UserPaths) read
// the XDG variables, because they belong to that user.
#pragma once

#include <filesystem>
#include <string>

namespace tovik {

// The helper label when nothing else names one; systemd units, the socket
// folder and the state folder are named after it.
inline constexpr const char* kDefaultHelperLabel = "com.tovik.vpn.helper";

struct Paths {
  // "/" in production; a temporary folder in tests.
  std::filesystem::path root = "/";
  std::string label = kDefaultHelperLabel;

  static Paths system(std::string label = kDefaultHelperLabel);
  static Paths under(std::filesystem::path root, std::string label = kDefaultHelperLabel);

  // The helper's socket: /run/<label>/helper.sock in a root-owned 0755 folder.
  std::filesystem::path helperSocketFolder() const;
  std::filesystem::path helperSocket() const;
  // The helper's state: /var/lib/<label>/tunnel.json and the staged engines.
  std::filesystem::path stateFolder() const;
  std::filesystem::path tunnelStateFile() const;
  std::filesystem::path enginesFolder() const;
  // The engines' run folders, root-only (0700).
  std::filesystem::path strongswanRunFolder() const;
  std::filesystem::path openvpnRunFolder() const;
  // The helper's record of the DNS it published: /run/<label>/dns/, root-only (0700).
  std::filesystem::path dnsRegistryFolder() const;
  // The resolver configuration the file DNS back-end edits.
  std::filesystem::path resolvConf() const;
  // The system bus, where systemd-resolved listens.
  std::filesystem::path systemBusSocket() const;
  // The helper's log: /var/log/tovik-vpn/helper.log, mode 0640, group "adm".
  std::filesystem::path helperLogFolder() const;
  std::filesystem::path helperLogFile() const;

  bool operator==(const Paths&) const = default;
};

// The desktop user's own folders.
struct UserPaths {
  std::filesystem::path configFolder;  // $XDG_CONFIG_HOME/tovik-vpn (profiles.json)
  std::filesystem::path stateFolder;   // $XDG_STATE_HOME/tovik-vpn (usage.json, app.log)

  // From XDG_CONFIG_HOME and XDG_STATE_HOME, each taken only when it is an
  // absolute path (as the XDG rules say), else from HOME's defaults.
  static UserPaths fromEnvironment();
  static UserPaths under(const std::filesystem::path& home);

  std::filesystem::path profilesFile() const;
  std::filesystem::path usageFile() const;
  std::filesystem::path appLogFile() const;

  bool operator==(const UserPaths&) const = default;
};

}  // namespace tovik
