// Bytes from charon's control socket through the framer and the decoder:
// never a crash, only CodingError; every decoded packet encodes again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovikVPNHelper/ipsec/VICIFramer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  try {
    (void)tovik::VICIPacket::decode(bytes);
  } catch (const tovik::VICIMessage::CodingError&) {
  }
  // The same bytes as a stream, cut into two reads at a point taken from
  // the input, as a socket may deliver them.
  tovik::VICIFramer framer;
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  try {
    for (auto part : {bytes.first(cut), bytes.subspan(cut)})
      for (const auto& packet : framer.feed(part)) {
        // What decoded encodes again unless invalid UTF-8 was
        // replaced into something longer than a limit allows.
        try {
          auto frame = packet.encode();
          auto again = tovik::VICIPacket::decode(std::span(frame).subspan(4));
          if (!(again == packet)) __builtin_trap();
        } catch (const tovik::VICIMessage::CodingError&) {
        }
      }
  } catch (const tovik::VICIMessage::CodingError&) {
  }
  return 0;
}
