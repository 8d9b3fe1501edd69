// Cuts a byte stream into lines under a caller-given bound on one line's
// length. It knows nothing of JSON or encodings: it finds line feeds, drops
// one carriage return before a line feed and empty lines, and reports a line
// over the bound once, counting the rest of it without keeping it. Memory is
// bounded by the maximum line length plus the chunk being processed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bridge/BridgeProtocolError.hpp"

namespace tovik {

class JSONLinesFramer {
 public:
  // A complete line (never empty, without its line feed and one carriage
  // return) or lineTooLong.
  using Result = std::variant<std::string, BridgeProtocolError>;

  // maxLineLength counts the bytes of a line without its line feed; a
  // negative bound is a programming error (std::invalid_argument).
  explicit JSONLinesFramer(std::int64_t maxLineLength);

  // The results this chunk completes, in stream order. Chunks may be cut
  // anywhere, and may be empty.
  std::vector<Result> append(std::string_view chunk);
  std::vector<Result> append(const std::uint8_t* data, std::size_t size) {
    return append(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  // Once, when the stream has ended: what its end left unfinished
  // (truncatedLine, or lineTooLong for an over-long last line). Resets the
  // framer to its state at creation.
  std::optional<BridgeProtocolError> finish();

  std::int64_t maxLineLength() const noexcept { return maxLineLength_; }

 private:
  void accumulate(std::string_view piece);

  std::int64_t maxLineLength_;
  std::string buffer_;  // at most maxLineLength_ bytes; empty while skipping
  std::optional<std::int64_t> skippedByteCount_;
};

}  // namespace tovik
