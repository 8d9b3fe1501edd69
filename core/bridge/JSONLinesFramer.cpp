/*
 * Cuts a byte stream into lines, however the chunks fall, and keeps an unfinished line in buffer_
 * between calls. Once a line passes the bound, its bytes are dropped and only counted in
 * skippedByteCount_ until the line feed, where append reports it and goes on with the next line.
 * finish must be called at the end of the stream to learn of a line left open.
 */
#include "core/bridge/JSONLinesFramer.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovik {

JSONLinesFramer::JSONLinesFramer(std::int64_t maxLineLength) : maxLineLength_(maxLineLength) {
  if (maxLineLength < 0) throw std::invalid_argument("a line length bound cannot be negative");
}

void JSONLinesFramer::accumulate(std::string_view piece) {
  const auto length = static_cast<std::int64_t>(piece.size());
  if (skippedByteCount_) {
    *skippedByteCount_ += length;
    return;
  }
  const auto held = static_cast<std::int64_t>(buffer_.size());
  // Written as a subtraction so that the sum cannot overflow; held never exceeds the bound. With a
  // bound of 4, "abc" then "de" gives 2 > 1, and counting starts at 5.
  if (length > maxLineLength_ - held) {
    skippedByteCount_ = held + length;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return;
  }
  // Grow geometrically but never past the bound, so one stream never holds
  // more than maxLineLength_ bytes of line however the chunks fall.
  const auto needed = buffer_.size() + piece.size();
  // With a bound of 1000, a capacity of 600 and 700 bytes needed, doubling asks for 1200 and the
  // bound cuts it to 1000.
  if (needed > buffer_.capacity())
    buffer_.reserve(std::min<std::size_t>(std::max(needed, 2 * buffer_.capacity()),
                                          static_cast<std::size_t>(maxLineLength_)));
  buffer_.append(piece);
}

std::vector<JSONLinesFramer::Result> JSONLinesFramer::append(std::string_view chunk) {
  std::vector<Result> results;
  std::size_t position = 0;
  while (position < chunk.size()) {
    const auto feed = chunk.find('\n', position);
    if (feed == std::string_view::npos) {
      accumulate(chunk.substr(position));
      break;
    }
    accumulate(chunk.substr(position, feed - position));
    if (skippedByteCount_) {
      results.emplace_back(BridgeProtocolError::lineTooLong(*skippedByteCount_));
      skippedByteCount_.reset();
    } else {
      std::string_view line = buffer_;
      // The carriage return still counted towards the bound. A line holding nothing else becomes
      // empty and is skipped.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) results.emplace_back(std::string(line));
    }
    buffer_.clear();
    position = feed + 1;
  }
  return results;
}

std::optional<BridgeProtocolError> JSONLinesFramer::finish() {
  std::optional<BridgeProtocolError> result;
  if (skippedByteCount_)
    result = BridgeProtocolError::lineTooLong(*skippedByteCount_);
  else if (!buffer_.empty())
    result = BridgeProtocolError::truncatedLine();
  buffer_.clear();
  buffer_.shrink_to_fit();
  skippedByteCount_.reset();
  return result;
}

}  // namespace tovik
