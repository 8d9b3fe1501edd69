/*
 * Builds the errors of the line framer and codec together with their log text. Callers go through
 * the named factories, which fill the one payload slot their kind uses and leave the other at 0 or
 * empty. The constructor then renders the description once, so that description() and what() only
 * hand out a stored string and need not allocate.
 */
#include "core/bridge/BridgeProtocolError.hpp"

#include "core/text/LogQuoting.hpp"

namespace tovik {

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
      // Only the description gets the quoted form; text_ keeps the payload as it came, and
      // equality compares that raw text.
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

// The count shares number_ with the version of unsupportedVersion, so kind() must be checked
// before either accessor means anything.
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
