// Bytes from a helper-link peer: only whole frames or LinkFrameError, and
// every frame read writes back to bytes that read as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/link/LinkFrame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the stream is cut, as reads cut it.
  std::size_t cut = size == 0 ? 0 : data[0] % size;
  tovik::LinkFrameDecoder decoder;
  try {
    decoder.feed(bytes.substr(0, cut));
    while (auto frame = decoder.next()) {
    }
    decoder.feed(bytes.substr(cut));
    while (auto frame = decoder.next()) {
      tovik::LinkFrameDecoder again;
      again.feed(tovik::encodeLinkFrame(*frame));
      auto back = again.next();
      if (!back || !(*back == *frame)) std::abort();
    }
  } catch (const tovik::LinkFrameError&) {
  }
  return 0;
}
