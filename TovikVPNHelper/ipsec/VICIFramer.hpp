// Cuts the byte stream from a VICI peer into packets.
// Plain code with no asio, so the fuzz build can link it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "TovikVPNHelper/ipsec/VICIPacket.hpp"

namespace tovik {

// Cuts a byte stream into packets.
class VICIFramer {
 public:
  // The packets the bytes complete, in order. Throws CodingError tooLong for
  // a length prefix above the body limit and malformed for a body that does
  // not decode; the framer is then unusable.
  std::vector<VICIPacket> feed(std::span<const std::uint8_t> bytes);

  // The bytes received and not yet consumed.
  VICIBytes buffer;
};

}  // namespace tovik
