// Bytes from a bridge process, as a host reads them: framed under a bound,
// each line decoded. Never a crash or another exception; and whatever
// decodes must encode to a line that decodes to the same message, the
// framer must not depend on where the chunks were cut, and every error's
// textual form must stay one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bridge/BridgeMessage.hpp"
#include "core/bridge/JSONLinesFramer.hpp"

namespace {

using tovik::BridgeMessage;
using tovik::BridgeProtocolError;
using tovik::JSONLinesFramer;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkOneLine(const BridgeProtocolError& e) {
  for (unsigned char c : e.description()) check(c >= 0x20 && c != 0x7F);
}

void decodeLine(const std::string& line) {
  try {
    auto message = BridgeMessage::decode(line);
    auto encoded = message.encodedLine();
    check(!encoded.empty() && encoded.back() == '\n');
    check(encoded.find('\n') == encoded.size() - 1);
    check(BridgeMessage::decode(std::string_view(encoded).substr(0, encoded.size() - 1)) == message);
  } catch (const BridgeProtocolError& e) {
    checkOneLine(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);

  // The whole input as one chunk, with a bound small enough to be met.
  JSONLinesFramer whole(1024);
  auto results = whole.append(stream);
  auto end = whole.finish();
  for (const auto& r : results) {
    if (const auto* line = std::get_if<std::string>(&r)) {
      check(!line->empty() && line->size() <= 1024);
      decodeLine(*line);
    } else {
      checkOneLine(std::get<BridgeProtocolError>(r));
    }
  }

  // The same bytes in chunks whose sizes the input itself picks.
  JSONLinesFramer chunked(1024);
  std::vector<JSONLinesFramer::Result> again;
  std::size_t at = 0, step = size ? data[0] % 17 : 1;
  while (at < size) {
    std::size_t n = std::min(step, size - at);
    for (auto& r : chunked.append(stream.substr(at, n))) again.push_back(std::move(r));
    at += n;
    step = (step * 7 + 3) % 29;
  }
  check(again == results);
  check(chunked.finish() == end);

  // The input as one line, beyond what the framer would let through.
  decodeLine(std::string(stream));
  return 0;
}
