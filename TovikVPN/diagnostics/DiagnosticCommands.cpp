#include "TovikVPN/diagnostics/DiagnosticCommands.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/logging/Redactor.hpp"
#include "core/text/UTF8.hpp"
#include "platform/process/ChildProcess.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads at most `limit` bytes of a file; none when it cannot be opened.
std::optional<std::string> readAtMost(const fs::path& file, std::size_t limit, int& error) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.foldCase();
  return s;
}

// The programs of other VPN clients, as they show in a process's path.
constexpr const char* kOtherClientFragments[] = {
    "GlobalProtect",         "PanGPS",         "PanGPA",        "FortiClient", "FortiTray",    "vpnagentd",
    "Cisco Secure Client",   "AnyConnect",     "openvpn",       "Tunnelblick", "Viscosity",    "WireGuard",
    "wireguard-go",          "tailscaled",     "NordVPN",       "ExpressVPN",  "Pulse Secure", "dsAccessService",
    "Endpoint Security VPN", "TracSrvWrapper", "SophosConnect", "scvpn",       "Surfshark",    "ProtonVPN",
    "Cloudflare WARP",
};

constexpr const char* kTunnelPrefixes[] = {"tun", "ipsec", "ppp"};

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                           "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// "scheme://user:password@host" or "user:password@host" with the password
// masked, from the colon after the user name to the last "@": a password may
// hold ",", "/", ":" or "@" itself, and a value that lists several URLs is
// masked from its first password to its last.
std::string maskURLPasswords(std::string value) {
  const auto at = value.rfind('@');
  if (at == std::string::npos) return value;
  const auto scheme = value.find("://");
  const auto user = scheme != std::string::npos && scheme < value.find('@') ? scheme + 3 : 0;
  const auto colon = value.find(':', user);
  if (colon < at) value.replace(colon + 1, at - colon - 1, std::string(Redactor::mask));
  return value;
}

}  // namespace

CommandOutput runCommand(const std::vector<std::string>& argv, bool mergeErrors, CommandLimits limits) {
  CommandOutput result;
  SpawnRequest request;
  request.executable = argv.empty() ? std::string() : argv.front();
  if (!argv.empty()) request.arguments.assign(argv.begin() + 1, argv.end());
  request.environment = ChildProcess::defaultEnvironment();
  request.output = SpawnRequest::Output::pipe;
  request.errors = mergeErrors ? SpawnRequest::Output::merged : SpawnRequest::Output::null;
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(request));
  } catch (const std::system_error& e) {
    result.text = "could not run " + request.executable + ": " + std::strerror(e.code().value());
    return result;
  }
  result.launched = true;

  // Read until the output ends and the program has exited. A program that
  // overstays is asked to end; one that ignores that, or a descendant that
  // keeps the output open, is killed and no longer waited for.
  const auto terminateAt = Clock::now() + limits.terminateAfter;
  const auto giveUpAt = terminateAt + limits.killAfter;
  bool terminated = false, exited = false;
  std::string bytes;
  char buffer[16384];
  while (child->output() || !exited) {
    if (!terminated && Clock::now() >= terminateAt) {
      child->signalGroup(SIGTERM);
      terminated = true;
    }
    if (Clock::now() >= giveUpAt) {
      child->signalGroup(SIGKILL);
      break;
    }
    pollfd fds[2] = {{child->output().get(), POLLIN, 0}, {exited ? -1 : child->pidfd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, millisecondsUntil(terminated ? giveUpAt : terminateAt));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) exited = true;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(child->output().get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0)
        child->output().reset();
      else
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  child->output().reset();
  child->reap();
  result.text = utf8::decodeReplacing(bytes);
  return result;
}

std::string readSystemFile(const fs::path& file) {
  int error = 0;
  auto bytes = readAtMost(file, 4 << 20, error);
  if (!bytes) return "could not read " + file.string() + ": " + std::strerror(error);
  return utf8::decodeReplacing(*bytes);
}

std::vector<std::string> interfaceNames() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

std::vector<std::string> tunnelInterfaces(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    for (const char* prefix : kTunnelPrefixes)
      if (name.starts_with(prefix)) {
        kept.push_back(trimmed(name));
        break;
      }
  return kept;
}

std::vector<std::string> processCommandPaths(const fs::path& proc) {
  std::vector<std::string> lines;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(proc, ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int error = 0;
    // Only the first argument is kept: the others may hold what is not ours to see.
    std::string path;
    if (auto arguments = readAtMost(entry.path() / "cmdline", 4096, error))
      path = arguments->substr(0, arguments->find('\0'));
    if (path.empty())
      if (auto name = readAtMost(entry.path() / "comm", 256, error)) path = trimmed(*name);
    if (!path.empty()) lines.push_back(utf8::decodeReplacing(path));
  }
  return lines;
}

std::vector<std::string> otherVPNClients(const std::vector<std::string>& lines, const std::string& enginesFolder) {
  static const std::vector<icu::UnicodeString> fragments = [] {
    std::vector<icu::UnicodeString> list;
    for (const char* fragment : kOtherClientFragments) list.push_back(folded(fragment));
    return list;
  }();
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (!enginesFolder.empty() && line.starts_with(enginesFolder)) continue;
    const icu::UnicodeString text = folded(line);
    if (std::any_of(fragments.begin(), fragments.end(), [&](const auto& f) { return text.indexOf(f) >= 0; }))
      kept.push_back(line);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::string maskMACAddresses(std::string_view text) {
  static const Redactor mask({Redactor::Rule(
      "mac_address", R"re((?m)(^|[^\w:])[0-9a-fA-F]{1,2}(?::[0-9a-fA-F]{1,2}){5}(?![\w:]))re", "$1<mac>")});
  return mask.redact(text);
}

std::string proxyVariables(const std::vector<std::string>& environment) {
  std::string out;
  for (const char* name : kProxyVariables) {
    const std::string prefix = std::string(name) + "=";
    auto found = std::find_if(environment.begin(), environment.end(),
                              [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (found != environment.end()) out += prefix + maskURLPasswords(found->substr(prefix.size())) + "\n";
  }
  return out.empty() ? "no proxy variables are set\n" : out;
}

std::string vpnConnections(const CommandOutput& nmcli) {
  if (!nmcli.launched) return nmcli.text;
  std::string out;
  std::size_t start = 0;
  while (start < nmcli.text.size()) {
    auto end = nmcli.text.find('\n', start);
    std::string_view line(nmcli.text.data() + start, (end == std::string::npos ? nmcli.text.size() : end) - start);
    if (line.starts_with("vpn:") || line.starts_with("wireguard:")) out.append(line).append("\n");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tovik
