// Framing of the VICI byte stream: a four-byte big-endian length, then the body.
#include "TovikVPNHelper/ipsec/VICIFramer.hpp"

namespace tovik {

std::vector<VICIPacket> VICIFramer::feed(std::span<const std::uint8_t> bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  std::vector<VICIPacket> packets;
  std::size_t offset = 0;
  // Consumed frames are removed once at the end, so that many small
  // frames in one read cost one move of the rest.
  struct Compact {
    VICIBytes& buffer;
    std::size_t& offset;
    ~Compact() { buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(offset)); }
  } compact{buffer, offset};
  while (buffer.size() - offset >= 4) {
    std::size_t length = (std::size_t(buffer[offset]) << 24) | (std::size_t(buffer[offset + 1]) << 16) |
                         (std::size_t(buffer[offset + 2]) << 8) | std::size_t(buffer[offset + 3]);
    if (length > VICIPacket::maxBodyLength) throw VICIMessage::CodingError::tooLong("a packet");
    if (buffer.size() - offset < length + 4) break;
    packets.push_back(VICIPacket::decode(std::span(buffer).subspan(offset + 4, length)));
    offset += 4 + length;
  }
  return packets;
}

}  // namespace tovik
