/*
 * Decides whether text has the form of an address, a domain or an interface name, without looking
 * anything up. The yes-or-no checks hold the rules; the throwing forms call them and quote the bad
 * value through display(). Address checks share parse(), and domain checks go label by label.
 */
#include "platform/network/NetworkValues.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>

#include "core/text/ASCII.hpp"
#include "platform/network/NetworkError.hpp"

namespace tovik::netvalues {

namespace {

bool isLetterOrDigit(char c) { return ascii::isAlnum(c); }

// inet_pton stops at a NUL, so "10.0.0.1\0junk" would pass it: the text must
// hold no NUL of its own.
bool parse(std::string_view text, int family, void* out) {
  // INET6_ADDRSTRLEN counts the closing NUL, so at most 45 bytes pass.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, which inet_pton relies on.
  const std::string copy(text);
  return ::inet_pton(family, copy.c_str(), out) == 1;
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool isIPv4Address(std::string_view text) {
  in_addr address{};
  return parse(text, AF_INET, &address);
}

bool isAddress(std::string_view text) {
  // An in6_addr has 16 bytes, room enough for the 4 of an IPv4 address too.
  in6_addr address{};
  return parse(text, AF_INET, &address) || parse(text, AF_INET6, &address);
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  // Large enough for either family, so inet_ntop has no reason to return null, which std::string
  // could not take.
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (parse(text, AF_INET, &v4)) return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6{};
  if (parse(text, AF_INET6, &v6)) return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
  return std::nullopt;
}

bool isDomainName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // An empty label fails, which rules out double and final dots: "a.b." is read as "a", "b" and
    // "", and the last is refused.
    if (!isLabel(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isInterfaceName(std::string_view text) {
  // IFNAMSIZ includes the NUL, hence >=. The two dot names would pass the loop below; a slash does
  // not, so an accepted name is also a plain file name.
  if (text.empty() || text.size() >= IFNAMSIZ || text == "." || text == "..") return false;
  for (char c : text) {
    if (!isLetterOrDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string display(std::string_view text) {
  constexpr std::size_t limit = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    // Unsigned, or a byte such as 0xc3 could be negative and print as ffffffc3, cut short by the
    // buffer.
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes outside ASCII too: the limit may fall inside a character, and a
    // message must stay UTF-8 (and free of Unicode line separators).
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      // Backslash, x, two digits and the NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit counts bytes of the value, not of the output, where one byte may take four.
  if (text.size() > limit) out += "...";
  return out + "\"";
}

void requireServer(std::string_view text) {
  if (!isAddress(text)) throw NetworkError::refused("the DNS server " + display(text) + " is not an IP address");
}

void requireServers(const std::vector<std::string>& servers) {
  // An empty list passes; otherwise the first bad server ends the check.
  for (const auto& server : servers) requireServer(server);
}

void requireIPv4(std::string_view text, std::string_view what) {
  if (!isIPv4Address(text))
    throw NetworkError::refused(std::string(what) + " " + display(text) + " is not an IPv4 address");
}

void requireDomains(const std::vector<std::string>& domains) {
  for (const auto& domain : domains) {
    if (!isDomainName(domain)) throw NetworkError::refused("the domain " + display(domain) + " is not a host name");
  }
}

void requireInterfaceName(std::string_view text) {
  if (!isInterfaceName(text))
    throw NetworkError::refused("the interface name " + display(text) + " is not a link name");
}

}  // namespace tovik::netvalues
