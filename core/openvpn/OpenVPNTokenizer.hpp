// Splitting one line of an OpenVPN configuration into words, with the
// quoting, escaping and comment conventions of openvpn's own reader and
// fixed limits (256 bytes per word, 16 words per line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik {

namespace openvpn {

inline constexpr std::size_t maximumWordLength = 256;
inline constexpr std::size_t maximumWords = 16;

// The words of `line` (without its line feed), possibly none for a blank or
// comment line. Throws OpenVPNConfig::Problem: syntax or notUTF8 with
// `lineNumber`.
std::vector<std::string> tokenizeLine(std::string_view line, int lineNumber);

}  // namespace openvpn

}  // namespace tovik
