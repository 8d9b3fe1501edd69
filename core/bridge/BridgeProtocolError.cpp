#include "core/bridge/BridgeProtocolError.hpp"

#include <cstdio>

#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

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

BridgeProtocolError::BridgeProtocolError(Kind kind, std::int64_t number, std::string text)
    : kind_(kind), number_(number), text_(std::move(text)) {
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
