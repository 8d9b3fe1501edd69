/*
 * Builds the fixed paths of the system by appending relative parts to a root and a label, and the
 * user's paths from two folders. Nothing here touches the disk, so a returned path may not exist.
 * The socket and DNS folders hang below the run folder named after the label, the state file and
 * engines below the state folder. For the user, the environment is read once in fromEnvironment,
 * and the file methods then append to the stored folders.
 */
#include "platform/paths/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tovik {

namespace fs = std::filesystem;

Paths Paths::system(std::string label) { return Paths{"/", std::move(label)}; }

Paths Paths::under(fs::path root, std::string label) { return Paths{std::move(root), std::move(label)}; }

// The appended parts must stay relative, the label included: with std::filesystem an absolute
// right-hand side replaces what stands before it, and the root would be lost.
fs::path Paths::helperSocketFolder() const { return root / "run" / label; }
fs::path Paths::helperSocket() const { return helperSocketFolder() / "helper.sock"; }
fs::path Paths::stateFolder() const { return root / "var/lib" / label; }
fs::path Paths::tunnelStateFile() const { return stateFolder() / "tunnel.json"; }
fs::path Paths::enginesFolder() const { return stateFolder() / "engines"; }
// The label plays no part here, nor in the OpenVPN run folder or the log folder, so helpers with
// different labels under one root share them.
fs::path Paths::strongswanRunFolder() const { return root / "run/tovikvpn-strongswan"; }
fs::path Paths::openvpnRunFolder() const { return root / "run/tovikvpn-openvpn"; }
fs::path Paths::dnsRegistryFolder() const { return helperSocketFolder() / "dns"; }
fs::path Paths::resolvConf() const { return root / "etc/resolv.conf"; }
fs::path Paths::systemBusSocket() const { return root / "run/dbus/system_bus_socket"; }
fs::path Paths::helperLogFolder() const { return root / "var/log/tovik-vpn"; }
fs::path Paths::helperLogFile() const { return helperLogFolder() / "helper.log"; }

namespace {

fs::path homeFolder() {
  // An empty or relative HOME is passed over like an unset one, and the password database is asked
  // next.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdgFolder(const char* variable, const fs::path& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

UserPaths UserPaths::fromEnvironment() {
  const fs::path home = homeFolder();
  return UserPaths{xdgFolder("XDG_CONFIG_HOME", home / ".config") / "tovik-vpn",
                   xdgFolder("XDG_STATE_HOME", home / ".local/state") / "tovik-vpn"};
}

UserPaths UserPaths::under(const fs::path& home) {
  return UserPaths{home / ".config/tovik-vpn", home / ".local/state/tovik-vpn"};
}

fs::path UserPaths::profilesFile() const { return configFolder / "profiles.json"; }
fs::path UserPaths::usageFile() const { return stateFolder / "usage.json"; }
fs::path UserPaths::appLogFile() const { return stateFolder / "app.log"; }

}  // namespace tovik
