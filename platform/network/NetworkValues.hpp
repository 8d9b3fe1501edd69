// The checks every value from outside passes before the helper writes it into
// the system's DNS or routes (as root): DNS servers and gateways, domains,
// interface names. The require* forms throw NetworkError::Refused with a
// reason that shows the value escaped, never raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::netvalues {

// An IPv4 or IPv6 address in the form inet_pton reads, the whole text: no
// trailing bytes, no NUL, no scope suffix.
bool isAddress(std::string_view text);
bool isIPv4Address(std::string_view text);
// The address in the form inet_ntop writes ("FD00::53" -> "fd00::53").
std::optional<std::string> canonicalAddress(std::string_view text);

// A host name: 1 to 253 bytes of labels of 1 to 63 letters, digits and hyphens,
// no hyphen at either end of a label, separated by single dots, no final dot.
// The routing-only form ("~example.com") is ours to make and is refused here.
bool isDomainName(std::string_view text);

// A name the kernel would give a link: 1 to 15 bytes (IFNAMSIZ with its NUL)
// of [A-Za-z0-9_.-], not "." or "..".
bool isInterfaceName(std::string_view text);

// The value for a message: control bytes, DEL, every byte outside ASCII,
// backslash and quotes escaped as \xNN, cut after 64 bytes, in double quotes.
std::string display(std::string_view text);

void requireServer(std::string_view text);
void requireServers(const std::vector<std::string>& servers);
void requireIPv4(std::string_view text, std::string_view what);
void requireDomains(const std::vector<std::string>& domains);
void requireInterfaceName(std::string_view text);

}  // namespace tovik::netvalues
