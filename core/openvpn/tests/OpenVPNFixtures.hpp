// Shared material of the OpenVPN import tests: the fixture key files and a
// minimal client configuration to put a line under test into.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik::testing {

inline std::string fixturePath(const std::string& name) {
  return std::string(TOVIK_SOURCE_DIR) + "/core/openvpn/tests/fixtures/" + name;
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text without its final line feeds, as the normaliser gives PEM files.
inline std::string trimEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The SHA-256 fingerprint of the fixture server certificate.
inline const std::string serverFingerprint =
    "46:69:AF:A6:76:1F:6E:7A:11:B6:86:4D:FA:0A:23:5D:5D:CB:0D:E6:14:3D:FA:7F:71:D1:4C:5B:7F:ED:06:3F";

// `lines` first (so that they start on line 1), then what makes the text a
// usable client configuration (a password login unless `withLogin` is false).
inline std::string clientWith(const std::string& lines, bool withLogin = true) {
  return lines + (lines.empty() || lines.back() == '\n' ? "" : "\n") + "client\nremote vpn.example\npeer-fingerprint " +
         serverFingerprint + "\n" + (withLogin ? "auth-user-pass\n" : "");
}

inline std::string inlineBlock(const std::string& tag, const std::string& body) {
  return "<" + tag + ">\n" + body + (body.empty() || body.back() == '\n' ? "" : "\n") + "</" + tag + ">\n";
}

inline OpenVPNConfig::Problem problemOf(std::string_view text, const OpenVPNConfig::Secrets& secrets = {},
                                        const OpenVPNConfig::LoadFile& load = {}) {
  try {
    OpenVPNConfig::parse(text, secrets, load);
  } catch (const OpenVPNConfig::Problem& p) {
    return p;
  }
  throw std::runtime_error("the text was accepted");
}

}  // namespace tovik::testing
