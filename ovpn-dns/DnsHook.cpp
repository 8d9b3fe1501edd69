// The hook's rules: which variables are read, how each value is checked, and how the file is replaced.
#include "ovpn-dns/DnsHook.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>

#include "core/text/ASCII.hpp"
#include "core/text/DomainName.hpp"

namespace tovik {
namespace {

constexpr std::string_view kProgram = "tovik-ovpn-dns: ";
constexpr const char* kFileName = "dns.json";
constexpr const char* kTemporaryName = "dns.json.tmp";
constexpr int kMaxServers = 16;
constexpr int kMaxAddresses = 8;
constexpr int kMaxDomains = 64;
// openvpn numbers its foreign options from 1 and may leave gaps when it rewrites them, so every number up to
// this bound is looked at.
constexpr int kMaxForeignOptions = 1024;

std::string numbered(const char* pattern, int a, int b = 0) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, a, b);
  return name;
}

// openvpn 2.6 hands a script pushed "dhcp-option" settings only as foreign_option_N entries, and when the server
// also pushed "dns" options it replaces the pushed DNS/DNS6 and DOMAIN-SEARCH entries with copies of those.
struct DhcpOption {
  std::string variable;
  std::string_view kind;  // "DNS", "DNS6", "DOMAIN", "DOMAIN-SEARCH", ...
  std::string_view value;
};

// foreign_option_N for N = 1 ... kMaxForeignOptions in the order of N, in one pass over the environment.
std::vector<DhcpOption> dhcpOptions(const HookEnvironment& environment) {
  constexpr std::string_view name = "foreign_option_";
  constexpr std::string_view prefix = "dhcp-option ";
  std::map<int, std::optional<DhcpOption>> byNumber;  // none: the number holds some other option
  for (const auto& entry : environment) {
    std::string_view text = entry;
    auto equals = text.find('=');
    if (!text.starts_with(name) || equals == std::string_view::npos) continue;
    std::string_view digits = text.substr(name.size(), equals - name.size());
    if (!ascii::isDigits(digits) || digits.size() > 4 || digits.front() == '0') {
      continue;
    }
    int n = std::stoi(std::string(digits));
    if (n > kMaxForeignOptions || byNumber.contains(n)) continue;  // the first entry of a name counts
    std::string_view value = text.substr(equals + 1);
    auto space = value.find(' ', prefix.size());
    if (!value.starts_with(prefix) || space == std::string_view::npos) {
      byNumber[n] = std::nullopt;
      continue;
    }
    byNumber[n] = DhcpOption{std::string(text.substr(0, equals)), value.substr(prefix.size(), space - prefix.size()),
                             value.substr(space + 1)};
  }
  std::vector<DhcpOption> options;
  for (auto& [n, option] : byNumber) {
    if (option) options.push_back(std::move(*option));
  }
  return options;
}

bool anySet(const HookEnvironment& environment, const char* pattern, int outer, int inner) {
  for (int a = 1; a <= outer; ++a) {
    for (int b = 1; b <= inner; ++b) {
      if (hook_variable(environment, numbered(pattern, a, b))) return true;
    }
  }
  return false;
}

void leaveOutDomain(std::ostream& errors, std::string_view variable) {
  errors << kProgram << "leaving out " << variable << ", which is not a domain name\n";
}

void leaveOutAddress(std::ostream& errors, std::string_view variable) {
  errors << kProgram << "leaving out " << variable << ", which is not an IP address\n";
}

std::vector<std::string> domains(const HookEnvironment& environment, int server, std::ostream& errors) {
  std::vector<std::string> kept;
  std::string name;
  for (int k = 1; k <= kMaxDomains; ++k) {
    std::string variable =
        server == 0 ? numbered("dns_search_domain_%d", k) : numbered("dns_server_%d_resolve_domain_%d", server, k);
    auto value = hook_variable(environment, variable);
    if (!value) continue;
    if (tovik_dns_domain(*value, name)) {
      kept.push_back(name);
    } else {
      leaveOutDomain(errors, variable);
    }
  }
  if (server != 0) return kept;

  // DOMAIN entries are the server's own; DOMAIN-SEARCH entries are copies when dns_search_domain_K exist.
  bool searchCopied = anySet(environment, "dns_search_domain_%d", kMaxDomains, 1);
  for (const auto& option : dhcpOptions(environment)) {
    if (option.kind != "DOMAIN" && (option.kind != "DOMAIN-SEARCH" || searchCopied)) continue;
    if (!tovik_dns_domain(option.value, name)) {
      leaveOutDomain(errors, option.variable);
    } else if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
      kept.push_back(name);
    }
  }
  return kept;
}

struct Address {
  std::string text;
  std::optional<unsigned> port;
};

void writeAddresses(std::ostream& out, const std::vector<Address>& addresses) {
  out << "\"addresses\":[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out << ',';
    out << "{\"address\":\"" << addresses[i].text << '"';
    if (addresses[i].port) out << ",\"port\":" << *addresses[i].port;
    out << '}';
  }
  out << ']';
}

// Server N of the dns_server_N_* variables, or nothing when it has no usable address or an unknown setting.
bool writeServer(std::ostream& out, const HookEnvironment& environment, int server, std::ostream& errors) {
  std::vector<Address> addresses;
  for (int i = 1; i <= kMaxAddresses; ++i) {
    std::string variable = numbered("dns_server_%d_address_%d", server, i);
    auto value = hook_variable(environment, variable);
    if (!value) continue;
    Address address;
    if (!tovik_dns_address(*value, address.text)) {
      leaveOutAddress(errors, variable);
      continue;
    }
    if (auto port = hook_variable(environment, numbered("dns_server_%d_port_%d", server, i))) {
      unsigned number = 0;
      if (!tovik_dns_port(*port, number)) {
        errors << kProgram << "leaving out " << variable << ", whose port is not 1 to 65535\n";
        continue;
      }
      address.port = number;
    }
    addresses.push_back(std::move(address));
  }
  if (addresses.empty()) return false;

  auto dnssec = hook_variable(environment, numbered("dns_server_%d_dnssec", server));
  auto transport = hook_variable(environment, numbered("dns_server_%d_transport", server));
  if ((dnssec && *dnssec != "yes" && *dnssec != "optional" && *dnssec != "no") ||
      (transport && *transport != "plain" && *transport != "DoH" && *transport != "DoT")) {
    errors << kProgram << "leaving out DNS server " << server << ", whose DNSSEC or transport setting is unknown\n";
    return false;
  }

  out << '{';
  writeAddresses(out, addresses);
  out << ",\"resolve_domains\":[";
  write_domains(out, environment, server, errors);
  out << ']';
  if (dnssec) out << ",\"dnssec\":\"" << *dnssec << '"';
  if (transport) out << ",\"transport\":\"" << *transport << '"';
  out << '}';
  return true;
}

// The pushed "dhcp-option DNS|DNS6" addresses as one more server. When any dns_server_N address is set they are
// openvpn's copies of those servers and are not counted again.
bool writeDhcpServer(std::ostream& out, const HookEnvironment& environment, std::ostream& errors) {
  if (anySet(environment, "dns_server_%d_address_%d", kMaxServers, kMaxAddresses)) return false;
  std::vector<Address> addresses;
  for (const auto& option : dhcpOptions(environment)) {
    if (option.kind != "DNS" && option.kind != "DNS6") continue;
    Address address;
    if (!tovik_dns_address(option.value, address.text)) {
      leaveOutAddress(errors, option.variable);
      continue;
    }
    bool seen =
        std::any_of(addresses.begin(), addresses.end(), [&](const Address& a) { return a.text == address.text; });
    if (!seen) addresses.push_back(std::move(address));
  }
  if (addresses.empty()) return false;
  out << '{';
  writeAddresses(out, addresses);
  out << ",\"resolve_domains\":[]}";
  return true;
}

struct Descriptor {
  int fd;
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::string_view> hook_variable(const HookEnvironment& environment, std::string_view name) {
  for (const auto& entry : environment) {
    std::string_view text = entry;
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool tovik_dns_domain(std::string_view text, std::string& normalised) {
  auto name = text::domainName(text);
  if (!name) return false;
  normalised.assign(*name);
  return true;
}

bool tovik_dns_address(std::string_view text, std::string& normalised) {
  constexpr std::string_view allowed = "0123456789abcdefABCDEF:.";
  // The longest text form of an address ("ffff:...:255.255.255.255") has 45 characters.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  if (text.find_first_not_of(allowed) != std::string_view::npos) return false;
  std::string input(text);
  char output[INET6_ADDRSTRLEN];
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    if (!inet_ntop(AF_INET, &v4, output, sizeof output)) return false;
  } else if (inet_pton(AF_INET6, input.c_str(), &v6) == 1) {
    if (!inet_ntop(AF_INET6, &v6, output, sizeof output)) return false;
  } else {
    return false;
  }
  normalised = output;
  return true;
}

bool tovik_dns_port(std::string_view text, unsigned& port) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  if (!ascii::all(text, ascii::isDigit)) return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return false;
  port = value;
  return true;
}

bool tovik_dns_device(std::string_view text) {
  constexpr std::string_view prefix = "tun";
  if (!text.starts_with(prefix)) return false;
  std::string_view digits = text.substr(prefix.size());
  return ascii::isDigits(digits) && digits.size() <= 5;
}

void write_domains(std::ostream& out, const HookEnvironment& environment, int server, std::ostream& errors) {
  auto kept = domains(environment, server, errors);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out << ',';
    out << '"' << kept[i] << '"';
  }
}

std::string dns_file_text(std::string_view dev, const HookEnvironment& environment, std::ostream& errors) {
  std::ostringstream out;
  out << "{\"v\":1,\"dev\":\"" << dev << "\",\"search_domains\":[";
  write_domains(out, environment, 0, errors);
  out << "],\"servers\":[";
  bool first = true;
  for (int server = 1; server <= kMaxServers; ++server) {
    std::ostringstream one;
    if (!writeServer(one, environment, server, errors)) continue;
    out << (first ? "" : ",") << one.str();
    first = false;
  }
  std::ostringstream dhcp;
  if (writeDhcpServer(dhcp, environment, errors)) out << (first ? "" : ",") << dhcp.str();
  out << "]}\n";
  return out.str();
}

int write_file(int folder, std::string_view dev, const HookEnvironment& environment, std::ostream& errors) {
  auto fail = [&](int error) {
    errors << kProgram << "could not write " << kFileName << ": " << std::strerror(error) << '\n';
    ::unlinkat(folder, kTemporaryName, 0);
    return 1;
  };
  if (::unlinkat(folder, kTemporaryName, 0) != 0 && errno != ENOENT) return fail(errno);
  Descriptor file(::openat(folder, kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return fail(errno);
  // Values are checked (and left out with their messages) only once there is a file to write them to.
  const std::string text = dns_file_text(dev, environment, errors);
  if (!writeAll(file.fd, text)) return fail(errno);
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  // The rename replaces any earlier file whole, so a reader sees the old settings or the new, never half a file.
  if (::renameat(folder, kTemporaryName, folder, kFileName) != 0) return fail(errno);
  return 0;
}

int tovik_dns_hook(const std::string& folder, const HookEnvironment& environment, std::ostream& errors) {
  // openvpn 2.6 runs this as its --up/--down script; a later openvpn names the same events dns-up/dns-down.
  auto scriptType = hook_variable(environment, "script_type");
  bool up = scriptType == "dns-up" || scriptType == "up";
  bool down = scriptType == "dns-down" || scriptType == "down";
  if (!up && !down) {
    errors << kProgram << "script_type is not dns-up or dns-down\n";
    return 2;
  }
  auto dev = hook_variable(environment, "dev");
  if (!dev || !tovik_dns_device(*dev)) {
    errors << kProgram << "dev is not a tun device\n";
    return 2;
  }

  // Everything below goes through this descriptor, so a folder swapped for a link after the check is not
  // followed.
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (directory.fd < 0 || ::fstat(directory.fd, &status) != 0 || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    errors << kProgram << folder << " is not a folder only this user can use\n";
    return 1;
  }

  if (up) return write_file(directory.fd, *dev, environment, errors);
  if (::unlinkat(directory.fd, kFileName, 0) != 0 && errno != ENOENT) {
    errors << kProgram << "could not remove " << kFileName << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace tovik
