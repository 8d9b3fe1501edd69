/*
 * Turns link frames into length-prefixed JSON bytes and back. encodeLinkFrame parses the payload
 * text and embeds it as an object, so what travels is a fresh rendering of it. On the reading side
 * the decoder cuts one frame's text out of its buffer and passes it to parseLinkFrame, which
 * checks nesting before parsing and then tells the shapes apart by their keys. JSON errors caught
 * on either path leave as LinkFrameError.
 */
#include "platform/link/LinkFrame.hpp"

#include <limits>

#include "core/json/TovikJSON.hpp"

namespace tovik {

namespace {

LinkFrameError malformed(const std::string& why) {
  return LinkFrameError(LinkFrameError::Kind::malformedFrame, "malformed frame: " + why);
}

Json payloadValue(const std::string& payload) {
  // Empty data travels as null, and payloadText turns null back into an empty string; "{}" remains
  // an object, so the two stay distinct.
  if (payload.empty()) return nullptr;
  Json value;
  try {
    value = TovikJSON::parse(payload);
  } catch (const JSONError&) {
    throw malformed("the payload is not JSON");
  }
  if (!value.is_object()) throw malformed("the payload is not a JSON object");
  return value;
}

// A number that parses but cannot be written again (such as 1e999) makes the
// frame malformed, not the reader's problem.
std::string objectText(const Json& object) {
  try {
    return TovikJSON::encode(object);
  } catch (const JSONError& e) {
    throw malformed(e.what());
  }
}

std::string payloadText(const Json& frame) {
  auto it = frame.find("payload");
  if (it == frame.end()) throw malformed("no payload");
  if (it->is_null()) return {};
  if (!it->is_object()) throw malformed("the payload is not a JSON object");
  return objectText(*it);
}

std::uint64_t frameID(const Json& frame) {
  auto it = frame.find("id");
  if (it == frame.end() || !it->is_number_unsigned()) throw malformed("no unsigned integer id");
  return it->get<std::uint64_t>();
}

}  // namespace

std::string encodeLinkFrame(const LinkFrame& frame) {
  Json j = Json::object();
  if (auto* request = std::get_if<LinkRequest>(&frame)) {
    j["id"] = request->id;
    j["op"] = request->op;
    j["payload"] = payloadValue(request->payload);
  } else if (auto* reply = std::get_if<LinkReply>(&frame)) {
    j["id"] = reply->id;
    j["payload"] = payloadValue(reply->payload);
  } else {
    j["event"] = payloadValue(std::get<LinkEvent>(frame).payload);
  }
  std::string text;
  try {
    text = TovikJSON::encode(std::move(j));
  } catch (const JSONError& e) {
    throw malformed(e.what());
  }
  // Checked before the cast below: within the cap the length always fits 32 bits.
  if (text.size() > kMaxLinkFrameLength)
    throw LinkFrameError(LinkFrameError::Kind::frameTooLong, "frame of " + std::to_string(text.size()) + " bytes");
  std::string out;
  out.reserve(4 + text.size());
  auto n = static_cast<std::uint32_t>(text.size());
  // Highest byte first: a text of 300 bytes gets the prefix 00 00 01 2C.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += text;
  return out;
}

bool fitsInLinkReply(const std::string& payload) {
  try {
    // The largest id has 20 digits, the most an id can take, so a payload that fits here fits with
    // every other id.
    encodeLinkFrame(LinkReply{std::numeric_limits<std::uint64_t>::max(), payload});
    return true;
  } catch (const LinkFrameError&) {
    return false;
  }
}

namespace {

// Whether arrays and objects nest deeper than the limit; looked at before the
// text is parsed. Brackets inside strings do not count. For text that is not
// JSON the answer does not matter: parsing refuses it.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The frame's own object is level 1, so the 65th bracket open at once is refused.
      if (++depth > kMaxLinkFrameNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

LinkFrame parseLinkFrame(std::string_view text) {
  if (nestsTooDeep(text)) throw malformed("nested deeper than " + std::to_string(kMaxLinkFrameNesting) + " levels");
  Json j;
  try {
    j = TovikJSON::parse(text);
  } catch (const JSONError&) {
    throw malformed("not JSON");
  }
  if (!j.is_object()) throw malformed("not a JSON object");
  if (j.contains("event")) {
    if (j.contains("id")) throw malformed("an event with an id");
    const Json& payload = j["event"];
    if (payload.is_null()) return LinkEvent{};
    if (!payload.is_object()) throw malformed("the payload is not a JSON object");
    return LinkEvent{objectText(payload)};
  }
  std::uint64_t id = frameID(j);
  // Only the presence of "op" separates a request from a reply.
  if (auto op = j.find("op"); op != j.end()) {
    if (!op->is_string()) throw malformed("op is not a string");
    return LinkRequest{id, op->get<std::string>(), payloadText(j)};
  }
  return LinkReply{id, payloadText(j)};
}

void LinkFrameDecoder::feed(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<LinkFrame> LinkFrameDecoder::next() {
  if (buffered() < 4) return std::nullopt;
  auto byte = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte such as 0xFF would otherwise
    // sign-extend and overwrite the higher bytes of the length.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[start_ + i]));
  };
  std::size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (length > kMaxLinkFrameLength)
    throw LinkFrameError(LinkFrameError::Kind::frameTooLong,
                         "frame of " + std::to_string(length) + " bytes is over the limit");
  // Nothing is consumed yet, so the next call reads the same prefix again.
  if (buffered() < 4 + length) return std::nullopt;
  std::string_view text(buffer_.data() + start_ + 4, length);
  // Advancing leaves the buffer untouched, so the view stays valid while parsing; the returned
  // frame owns its strings.
  start_ += 4 + length;
  return parseLinkFrame(text);
}

}  // namespace tovik
