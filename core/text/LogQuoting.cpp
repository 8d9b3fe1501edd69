/*
 * Walks the text one code point at a time with utf8::sequenceLength, copying what may stand in a
 * log line and escaping the rest.
 */
#include "core/text/LogQuoting.hpp"

#include <cstdio>

#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

// Callers pass at most 0xFF, so the longest result has 6 characters and fits the buffer.
std::string hexEscape(const char* prefix, unsigned value, const char* suffix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02X%s", prefix, value, suffix);
  return buf;
}

}  // namespace

std::string quotedForLog(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const auto length = utf8::sequenceLength(text, i, cp);
    if (length == 0) {
      // Only this byte is escaped and reading resumes at the next, so 0xFF followed by "a" gives
      // \xFFa.
      out += hexEscape("\\x", static_cast<unsigned char>(text[i]), "");
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += hexEscape("\\u{", static_cast<unsigned>(cp), "}");
        else if (cp == 0x2028 || cp == 0x2029)
          out += cp == 0x2028 ? "\\u{2028}" : "\\u{2029}";
        else
          out.append(text.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace tovik
