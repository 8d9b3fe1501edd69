// Why a line from or to tovik-oc-bridge was refused: by the line framer (too
// long, cut off by the end of the stream) or by the line codec (not UTF-8,
// not JSON, wrong version, unknown type, not a valid message).
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

namespace tovik {

class BridgeProtocolError : public std::exception {
 public:
  enum class Kind {
    lineTooLong,         // byteCount(): the line's length without its line feed
    unsupportedVersion,  // version(): the "v" read
    unknownType,         // text(): the "type" read
    invalidMessage,      // text(): what the reader found wrong
    truncatedLine,
    invalidUTF8,
    malformedJSON,
  };

  static BridgeProtocolError lineTooLong(std::int64_t byteCount);
  static BridgeProtocolError unsupportedVersion(std::int64_t version);
  static BridgeProtocolError unknownType(std::string type);
  static BridgeProtocolError invalidMessage(std::string description);
  static BridgeProtocolError truncatedLine();
  static BridgeProtocolError invalidUTF8();
  static BridgeProtocolError malformedJSON();

  Kind kind() const noexcept { return kind_; }
  // The payload of lineTooLong and unsupportedVersion; 0 for the others.
  std::int64_t byteCount() const noexcept { return number_; }
  std::int64_t version() const noexcept { return number_; }
  // The payload of unknownType and invalidMessage as it was read (it may
  // hold anything a peer sent); empty for the others.
  const std::string& text() const noexcept { return text_; }

  // The one-line textual form for logs and reports: "malformedJSON",
  // "lineTooLong(byteCount: 300000)", "unsupportedVersion(2)",
  // "unknownType(\"Hello\")". Quotes, backslashes and control characters of
  // the payload are escaped, so a peer's text can never start a new log line.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const BridgeProtocolError& a, const BridgeProtocolError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
  }
  friend std::ostream& operator<<(std::ostream& out, const BridgeProtocolError& e) { return out << e.description_; }

 private:
  BridgeProtocolError(Kind kind, std::int64_t number, std::string text);

  Kind kind_;
  std::int64_t number_;
  std::string text_;
  std::string description_;
};

}  // namespace tovik
