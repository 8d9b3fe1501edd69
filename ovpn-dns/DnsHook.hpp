// tovik-ovpn-dns: openvpn's up/down script, which leaves the tunnel's checked DNS settings in "dns.json" of the
// OpenVPN run folder for the helper to publish. It never touches the system's DNS itself.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// The environment as openvpn hands it to its script: "name=value" entries.
using HookEnvironment = std::vector<std::string>;

// The value of the first entry whose text begins with `name` followed by "=".
std::optional<std::string_view> hook_variable(const HookEnvironment& environment, std::string_view name);

// The whole hook for "up"/"dns-up" and "down"/"dns-down"; returns the exit status (0, 1 or 2).
int tovik_dns_hook(const std::string& folder, const HookEnvironment& environment, std::ostream& errors);

// Writes "dns.json" into the open folder whole or not at all; 0 or 1.
int write_file(int folder, std::string_view dev, const HookEnvironment& environment, std::ostream& errors);

// The file's one line (with its line feed). `dev` must already be checked.
std::string dns_file_text(std::string_view dev, const HookEnvironment& environment, std::ostream& errors);

// The valid domains of the search list (server 0) or of server N's resolve list, as JSON strings joined by
// commas.
void write_domains(std::ostream& out, const HookEnvironment& environment, int server, std::ostream& errors);

// Value checks. Every value written passes one of them, so none needs JSON escaping.
bool tovik_dns_domain(std::string_view text, std::string& normalised);
bool tovik_dns_address(std::string_view text, std::string& normalised);
bool tovik_dns_port(std::string_view text, unsigned& port);
bool tovik_dns_device(std::string_view text);

}  // namespace tovik
