// What the openvpn we run (2.6) reads differently from the configuration the
// model keeps: the model holds what the imported file says, and only the text
// handed to openvpn is adapted, here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik::openvpn26 {

// What openvpn 2.6 uses when no data-ciphers are given; it has no "DEFAULT"
// keyword of its own.
inline constexpr std::string_view defaultDataCiphers = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305";
// The longest data-ciphers list seen accepted by openvpn 2.6 (it refuses
// longer ones as "too long").
inline constexpr std::size_t maximumCipherList = 124;

// A data-ciphers list as openvpn 2.6 reads it: "DEFAULT" replaced by
// defaultDataCiphers, each name once (names compared without letter case).
std::string cipherList(std::string_view list);

// The directive as openvpn 2.6 reads it:
// - "static-challenge TEXT ECHO" only: the answer's form (SCRV1 or appended
//   to the password) is built by the management client, so the third word is
//   left out;
// - "data-ciphers" and "ncp-ciphers" through cipherList;
// - "auth-user-pass" without "username-only", a flag 2.6 does not know (it
//   would read a file of that name): 2.6 then asks for a user name and a
//   password, and the management client answers the password empty.
OpenVPNConfig::Directive adapted(OpenVPNConfig::Directive directive);

// Whether openvpn 2.6 can read the directive once adapted: a cipher list
// that the expansion makes longer than it reads cannot.
bool reads(std::string_view name, const std::vector<std::string>& arguments);

}  // namespace tovik::openvpn26
