// Packet bodies and frames of the VICI protocol.
#include "TovikVPNHelper/ipsec/VICIPacket.hpp"

#include <fmt/format.h>

#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

// Turns VICI packets into bytes and back. encode visits the payload variant, writes the type byte
// and whatever name and message the case carries behind four reserved bytes, then fills those four
// with the body's length. decode takes a body without that prefix, so encode's result can be
// passed to it only after the first four bytes are cut off. It switches on the type byte and lets
// splitName take the name off the cases that have one; malformed or over-long data throws a
// CodingError.
struct NamedBody {
  std::string name;
  std::span<const std::uint8_t> rest;
};

NamedBody splitName(std::span<const std::uint8_t> body) {
  // Byte 0 is the type and byte 1 the name's length, so both must exist before body[1] is read.
  if (body.size() < 2) throw VICIMessage::CodingError::malformed("a packet without its name");
  std::size_t length = body[1];
  // The length byte counts the name alone: in a six-byte body a length of 4 just fits (2 + 4 = 6)
  // and leaves rest empty, while 5 throws.
  if (length == 0 || 2 + length > body.size()) throw VICIMessage::CodingError::malformed("a name runs past the packet");
  // The name is a string of its own, but rest still points into the caller's bytes and must not
  // outlive them.
  return {utf8::decodeReplacing(asText(body.subspan(2, length))), body.subspan(2 + length)};
}

}  // namespace

VICIBytes VICIPacket::encode() const {
  VICIBytes frame(4, 0);
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Request>) {
          frame.push_back(requestType);
          VICIMessage::encodeName(p.command, frame);
          p.message.encode(frame);
        } else if constexpr (std::is_same_v<T, Response>) {
          frame.push_back(responseType);
          p.message.encode(frame);
        } else if constexpr (std::is_same_v<T, Register>) {
          frame.push_back(registerType);
          VICIMessage::encodeName(p.event, frame);
        } else if constexpr (std::is_same_v<T, Unregister>) {
          frame.push_back(unregisterType);
          VICIMessage::encodeName(p.event, frame);
        } else if constexpr (std::is_same_v<T, Event>) {
          frame.push_back(eventType);
          VICIMessage::encodeName(p.event, frame);
          p.message.encode(frame);
        } else if constexpr (std::is_same_v<T, UnknownCommand>) {
          frame.push_back(unknownCommandType);
        } else if constexpr (std::is_same_v<T, Confirm>) {
          frame.push_back(confirmType);
        } else {
          // A case added to Payload without a branch above would end up here and go out as
          // unknownEventType.
          frame.push_back(unknownEventType);
        }
      },
      payload);
  // The prefix does not count its own four bytes.
  std::size_t length = frame.size() - 4;
  if (length > maxBodyLength) throw VICIMessage::CodingError::tooLong("a packet");
  // Most significant byte first: a length of 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
  return frame;
}

VICIPacket VICIPacket::decode(std::span<const std::uint8_t> body) {
  if (body.empty()) throw VICIMessage::CodingError::malformed("an empty packet");
  switch (body[0]) {
    case requestType: {
      auto named = splitName(body);
      return Request{std::move(named.name), VICIMessage::decode(named.rest)};
    }
    case responseType:
      return Response{VICIMessage::decode(body.subspan(1))};
    case unknownCommandType:
      return UnknownCommand{};
    case registerType:
      return Register{splitName(body).name};
    case unregisterType:
      return Unregister{splitName(body).name};
    case confirmType:
      return Confirm{};
    case unknownEventType:
      return UnknownEvent{};
    case eventType: {
      auto named = splitName(body);
      return Event{std::move(named.name), VICIMessage::decode(named.rest)};
    }
    default:
      throw VICIMessage::CodingError::malformed(fmt::format("packet type {}", body[0]));
  }
}

}  // namespace tovik
