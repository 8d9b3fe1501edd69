// openvpn's log as it arrives on its standard output with
// --machine-readable-output ("seconds.microseconds flags message"): the level
// of a line, the failure code a message stands for, and the weight by which
// the supervisor keeps the most telling of several failures. The message
// texts are those Debian's openvpn 2.6 prints (tests/fixtures holds real
// lines of it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/model/ConnectionError.hpp"
#include "core/model/Enums.hpp"

namespace tovik::OpenVPN {

// The level and the message without timestamp and flags; a line of another
// form (a program openvpn ran, an early "Options error:") is info, whole.
// The answer to a CR_TEXT challenge, which openvpn logs twice, is masked.
std::pair<LogLevel, std::string> parseLogLine(std::string_view line);

// The failure a message shows, or none.
std::optional<ConnectionError::Code> errorCode(std::string_view message);

// 0 to 8: a failure found later replaces the recorded one only when it weighs
// strictly more.
int failurePriority(ConnectionError::Code code);

}  // namespace tovik::OpenVPN
