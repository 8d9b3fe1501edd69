/*
 * Turns the server text of a profile into a gateway's host, port, base URL and realm, and builds
 * the page where its web sign-in starts. FortinetGateway::parse cuts the text at the first "/",
 * "?" or "#": what stands before it is checked as a URL and then split into host and port, and
 * what follows can only yield a realm. samlStartURL appends to the URL that parse built, which
 * ends in "/", and encodes the realm so that it stays one query value.
 */
#include "TovikEngines/openconnect/FortinetSAML.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/text/ASCII.hpp"

namespace tovik {

namespace {

int hexValue(char c) {
  if (ascii::isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL::fromString has checked that every "%" starts a well-formed escape.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii::isHexDigit(text[i + 1]) && ascii::isHexDigit(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Once a first character to keep is found, find_last_not_of finds one too, so the length is at
// least 1. Text made up wholly of `characters` gives an empty view.
std::string_view trimmed(std::string_view text, std::string_view characters) {
  auto first = text.find_first_not_of(characters);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace

std::optional<FortinetGateway> FortinetGateway::parse(std::string_view server) {
  std::string_view text = trimmed(server, " \t");
  std::size_t end = std::min(text.find_first_of("/?#"), text.size());
  std::string_view authority = text.substr(0, end);
  if (authority.empty()) return std::nullopt;
  // Only the host and port part is checked, so an odd path or query does not refuse the server.
  // percentDecoded relies on this check for whole escapes.
  auto url = URL::fromString("https://" + std::string(authority) + "/");
  if (!url) return std::nullopt;
  // Credentials in the address would travel to the tunnel's connect URL.
  if (authority.find('@') != authority.npos) return std::nullopt;

  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == authority.npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    // Only an IPv6 address may stand in brackets: "[vpn.example.com]" ends here, while "[fd00::1]"
    // goes on as "fd00::1".
    unsigned char address[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), address) != 1) return std::nullopt;
  } else {
    if (authority.find_first_of("[]") != authority.npos) return std::nullopt;
    if (auto colon = authority.find(':'); colon != authority.npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  std::string decodedHost = percentDecoded(host);
  if (decodedHost.empty()) return std::nullopt;
  std::int64_t number = 443;
  // A bare ":" leaves the port empty and so keeps 443, as no ":" at all does.
  if (!port.empty()) {
    // At most five digits reach stoll, so it cannot overflow: "99999" is converted and then fails
    // the range check.
    if (port.size() > 5 || !ascii::isDigits(port)) return std::nullopt;
    number = std::stoll(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
  }

  std::string_view rest = text.substr(end);
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  std::optional<std::string> realm;
  // Only the outer slashes go: "//a/b//" gives "a/b", and a lone "/" leaves the realm unset.
  if (auto path = trimmed(rest, "/"); !path.empty()) realm = std::string(path);
  return FortinetGateway{std::move(decodedHost), number, *url, std::move(realm)};
}

std::string percentEncodedQueryValue(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0...15 for bytes above 0x7F: 0xC3 picks digits 12 and 3
  // and gives "%C3".
  for (unsigned char c : text) {
    bool unreserved = ascii::isAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

URL samlStartURL(const FortinetGateway& gateway, const std::optional<std::string>& realm) {
  std::string text = gateway.url.absoluteString() + std::string(FortinetGateway::samlStartPath);
  if (realm && !realm->empty())
    text += "?" + std::string(FortinetGateway::realmQueryItem) + "=" + percentEncodedQueryValue(*realm);
  // The gateway's URL is one already, and the rest is made of URL characters.
  return *URL::fromString(text);
}

}  // namespace tovik
