/*
 * Builds the error values for bridge protocol failures together with their printable descriptions.
 * The named factories all go through one constructor, passing 0 or an empty string for whichever
 * payload their kind does not use, and the constructor composes the description once. Text
 * payloads pass through quotedForLog, which walks them one UTF-8 sequence at a time and escapes
 * whatever could break the line or blur where the quoted text ends.
 */
#include "core/BridgeProtocolError.hpp"

#include <cstdio>

namespace tovik {

namespace {

std::string hexEscape(const char* prefix, unsigned value, const char* suffix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02X%s", prefix, value, suffix);
  return buf;
}

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i, unsigned& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned lead = byte(i);
  std::size_t length;
  unsigned min;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without further bounds checks.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF, for instance,
  // decodes to 0x2F, below the two-byte minimum of 0x80.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string quotedForLog(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    std::size_t length = sequenceLength(text, i, cp);
    if (length == 0) {
      // The cast keeps a byte such as 0xC3 from being sign-extended where char is signed, which
      // would print eight digits instead of two.
      out += hexEscape("\\x", static_cast<unsigned char>(text[i]), "");
      // Skips just the offending byte, so a valid character right after it survives: the bytes C3
      // 41 come out as \xC3 followed by A.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      // Doubled so that a backslash and an n in the input stay distinct from an escaped newline.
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
          out += hexEscape("\\u{", cp, "}");
        else if (cp == 0x2028 || cp == 0x2029)
          out += cp == 0x2028 ? "\\u{2028}" : "\\u{2029}";
        else
          out.append(text.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

BridgeProtocolError::BridgeProtocolError(Kind kind, std::int64_t number, std::string text)
    : kind_(kind), number_(number), text_(std::move(text)) {
  // Reads text_ rather than the parameter, which has been moved from by now.
  switch (kind_) {
    case Kind::lineTooLong:
      description_ = "lineTooLong(byteCount: " + std::to_string(number_) + ")";
      break;
    case Kind::unsupportedVersion:
      description_ = "unsupportedVersion(" + std::to_string(number_) + ")";
      break;
    case Kind::unknownType:
      description_ = "unknownType(" + quotedForLog(text_) + ")";
      break;
    case Kind::invalidMessage:
      description_ = "invalidMessage(" + quotedForLog(text_) + ")";
      break;
    case Kind::truncatedLine:
      description_ = "truncatedLine";
      break;
    case Kind::invalidUTF8:
      description_ = "invalidUTF8";
      break;
    case Kind::malformedJSON:
      description_ = "malformedJSON";
      break;
  }
}

BridgeProtocolError BridgeProtocolError::lineTooLong(std::int64_t byteCount) {
  return BridgeProtocolError(Kind::lineTooLong, byteCount, {});
}
BridgeProtocolError BridgeProtocolError::unsupportedVersion(std::int64_t version) {
  return BridgeProtocolError(Kind::unsupportedVersion, version, {});
}
BridgeProtocolError BridgeProtocolError::unknownType(std::string type) {
  return BridgeProtocolError(Kind::unknownType, 0, std::move(type));
}
BridgeProtocolError BridgeProtocolError::invalidMessage(std::string description) {
  return BridgeProtocolError(Kind::invalidMessage, 0, std::move(description));
}
BridgeProtocolError BridgeProtocolError::truncatedLine() { return BridgeProtocolError(Kind::truncatedLine, 0, {}); }
BridgeProtocolError BridgeProtocolError::invalidUTF8() { return BridgeProtocolError(Kind::invalidUTF8, 0, {}); }
BridgeProtocolError BridgeProtocolError::malformedJSON() { return BridgeProtocolError(Kind::malformedJSON, 0, {}); }

}  // namespace tovik
