/*
 * Rewrites single directives for openvpn and tells whether a cipher list fits. adapted() and
 * reads() both expand the list through cipherList, so the length checked is that of the text
 * handed over.
 */
#include "core/openvpn/OpenVPN26.hpp"

#include <algorithm>

#include "core/text/ASCII.hpp"
#include "core/text/Split.hpp"

namespace tovik::openvpn26 {

namespace {

bool isCipherList(std::string_view name) { return name == "data-ciphers" || name == "ncp-ciphers"; }

}  // namespace

std::string cipherList(std::string_view list) {
  std::vector<std::string> seen;
  std::string joined;
  auto add = [&](std::string_view name) {
    std::string key = ascii::uppered(name);
    // The first spelling and place win: "aes-256-gcm:DEFAULT" becomes
    // "aes-256-gcm:AES-128-GCM:CHACHA20-POLY1305".
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    joined += (joined.empty() ? "" : ":") + std::string(name);
  };
  text::forEachPiece(list, ':', [&](std::string_view name) {
    // This keyword is matched with its capitals, unlike the names.
    if (name == "DEFAULT")
      text::forEachPiece(defaultDataCiphers, ':', add);
    else
      add(name);
  });
  return joined;
}

OpenVPNConfig::Directive adapted(OpenVPNConfig::Directive d) {
  if (d.name == "static-challenge" && d.arguments.size() > 2) d.arguments.resize(2);
  if (isCipherList(d.name) && !d.arguments.empty()) d.arguments[0] = cipherList(d.arguments[0]);
  // Matches the flag as the sole argument; other arguments stay.
  if (d.name == "auth-user-pass" && d.arguments == std::vector<std::string>{"username-only"}) d.arguments.clear();
  return d;
}

bool reads(std::string_view name, const std::vector<std::string>& arguments) {
  // The limit is inclusive: 124 characters pass, 125 don't.
  return !isCipherList(name) || arguments.empty() || cipherList(arguments[0]).size() <= maximumCipherList;
}

}  // namespace tovik::openvpn26
