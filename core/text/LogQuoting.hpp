// Outside text quoted for one log line, so that nothing a peer sent can start
// a line of its own or hide what it holds.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

// `text` between double quotes with '"', '\\', every C0 and C1 control
// character, DEL, U+2028, U+2029 and bytes that are not UTF-8 escaped.
std::string quotedForLog(std::string_view text);

}  // namespace tovik
