// Reading JSON texts as the shared value types: never a crash, only JSONError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/ConnectionError.hpp"
#include "core/model/Secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    // Encoding shares the try with decoding, so a JSONError from writing is accepted as well as
    // one from reading.
    auto e = tovik::TovikJSON::decode<tovik::ConnectionError>(text);
    (void)tovik::TovikJSON::encode(e);
  } catch (const tovik::JSONError&) {
  }
  // Each type has its own try, so a text refused by one still reaches the next.
  try {
    (void)tovik::TovikJSON::decode<tovik::CertificatePin>(text);
  } catch (const tovik::JSONError&) {
  }
  try {
    (void)tovik::TovikJSON::decode<tovik::Date>(text);
  } catch (const tovik::JSONError&) {
  }
  return 0;
}
