// The packets of the VICI protocol and their length-prefixed frames.
// Plain code with no asio, so the fuzz build can link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "TovikVPNHelper/ipsec/VICIMessage.hpp"

namespace tovik {

class VICIPacket {
 public:
  // The largest packet body after the four-byte length prefix.
  static constexpr std::size_t maxBodyLength = 524'288;

  struct Request {
    std::string command;
    VICIMessage message;
    bool operator==(const Request&) const = default;
  };
  struct Response {
    VICIMessage message;
    bool operator==(const Response&) const = default;
  };
  struct Register {
    std::string event;
    bool operator==(const Register&) const = default;
  };
  struct Unregister {
    std::string event;
    bool operator==(const Unregister&) const = default;
  };
  struct Event {
    std::string event;
    VICIMessage message;
    bool operator==(const Event&) const = default;
  };
  struct UnknownCommand {
    bool operator==(const UnknownCommand&) const = default;
  };
  struct Confirm {
    bool operator==(const Confirm&) const = default;
  };
  struct UnknownEvent {
    bool operator==(const UnknownEvent&) const = default;
  };

  using Payload = std::variant<Request, Response, Register, Unregister, Event, UnknownCommand, Confirm, UnknownEvent>;

  // The type byte each case has on the wire.
  enum Type : std::uint8_t {
    requestType = 0,
    responseType = 1,
    unknownCommandType = 2,
    registerType = 3,
    unregisterType = 4,
    confirmType = 5,
    unknownEventType = 6,
    eventType = 7,
  };

  template <class T>
  requires std::is_constructible_v<Payload, T&&> VICIPacket(T&& value) : payload(std::forward<T>(value)) {}

  // The whole frame, length prefix and body; throws VICIMessage::CodingError
  // tooLong for an over-long name, value or body.
  VICIBytes encode() const;

  // One packet body (without the prefix); throws CodingError malformed.
  static VICIPacket decode(std::span<const std::uint8_t> body);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&payload);
  }

  bool operator==(const VICIPacket&) const = default;

  Payload payload;
};

}  // namespace tovik
