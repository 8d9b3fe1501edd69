// openvpn's command line.
#include "TovikVPNHelper/openvpn/OpenVPNCommandLine.hpp"

namespace tovik::OpenVPN {

std::vector<std::string> arguments(const std::filesystem::path& management, const std::filesystem::path& dnsHook,
                                   const std::string& version, LogLevel logLevel) {
  const bool detailed = logLevel == LogLevel::debug || logLevel == LogLevel::trace;
  return {
      // openvpn works in the root-only run folder that holds the socket.
      "--cd", management.parent_path().string(),
      "--dev", "tun",
      "--management", management.string(), "unix",
      "--management-client",
      "--management-hold",
      "--management-query-passwords",
      "--management-up-down",
      "--auth-retry", "interact",
      "--auth-nocache",
      // Keeps the decrypted private key across reconnections; without it
      // openvpn reads the key file again at each one and, with --auth-nocache,
      // asks the user for its passphrase every time.
      "--persist-key",
      "--setenv", "IV_GUI_VER", "Tovik VPN " + version,
      "--setenv", "IV_SSO", "crtext",
      "--resolv-retry", "10",
      "--connect-retry-max", "2",
      "--server-poll-timeout", "15",
      "--allow-compression", "asym",
      // openvpn 2.6 has no --dns-updown: the hook runs as its up and down
      // script, which needs script-security 2.
      "--script-security", "2",
      "--up", dnsHook.string(),
      "--down", dnsHook.string(),
      "--machine-readable-output",
      "--verb", detailed ? "4" : "3",
      "--config", "stdin",
  };
}

}  // namespace tovik::OpenVPN
