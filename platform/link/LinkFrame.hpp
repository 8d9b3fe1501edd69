// The frames of the app–helper socket: a 4-byte big-endian length followed by
// that many bytes of one JSON object. Three shapes travel:
//   request {"id":N,"op":"...","payload":P}   app → helper
//   reply   {"id":N,"payload":P}              helper → app, N of the request
//   event   {"event":P}                       helper → app, unasked
// P is one helper-link payload (a JSON object) or null for empty data.
// Plain code: the fuzzer links it without asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tovik {

struct LinkRequest {
  std::uint64_t id = 0;
  std::string op;
  std::string payload;  // the payload's JSON text; empty for empty data

  friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};

struct LinkReply {
  std::uint64_t id = 0;
  std::string payload;

  friend bool operator==(const LinkReply&, const LinkReply&) = default;
};

struct LinkEvent {
  std::string payload;

  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

using LinkFrame = std::variant<LinkRequest, LinkReply, LinkEvent>;

// Why a byte stream was refused. The connection that carried it is closed.
class LinkFrameError : public std::runtime_error {
 public:
  enum class Kind { frameTooLong, malformedFrame };
  LinkFrameError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::size_t kMaxLinkFrameLength = std::size_t{1} << 20;  // the JSON text, without the prefix
// Arrays and objects inside one another, the frame's own object counted. No
// message comes near it; a deeper value, which copying and writing JSON walk
// by recursion, could exhaust the reader's stack within the length cap.
inline constexpr int kMaxLinkFrameNesting = 64;

// The prefixed bytes of one frame. A payload that is not a JSON object (and
// not empty) or a frame longer than the cap is refused with LinkFrameError.
std::string encodeLinkFrame(const LinkFrame& frame);

// Reads frames out of a byte stream in whatever pieces it arrives. The first
// bad frame throws LinkFrameError; the decoder is unusable after that.
class LinkFrameDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete frame, or none until more bytes arrive. A length above
  // the cap is refused as soon as the prefix is read.
  std::optional<LinkFrame> next();
  std::size_t buffered() const noexcept { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Whether a reply with this payload can be sent in one frame, whatever its
// id: a JSON object (or empty) whose frame stays within the cap.
bool fitsInLinkReply(const std::string& payload);

// One frame's JSON text (without the prefix) as a frame.
LinkFrame parseLinkFrame(std::string_view text);

}  // namespace tovik
