// Reading profile files and engine start data (the helper reads the latter as
// root from a less privileged caller): never a crash, only JSONError, and
// whatever is read can be written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/profile/Profile.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace {

template <class T>
void readWriteRead(std::string_view text) {
  std::optional<T> value;
  try {
    value = tovik::TovikJSON::decode<T>(text);
  } catch (const tovik::JSONError&) {
    return;
  }
  // Anything the reader accepts must write, and its writing must read back.
  try {
    (void)tovik::TovikJSON::decode<T>(tovik::TovikJSON::encode(*value));
  } catch (const tovik::JSONError&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  readWriteRead<std::vector<tovik::Profile>>(text);
  readWriteRead<tovik::TunnelCredentials>(text);
  if (auto start = [&]() -> std::optional<tovik::OpenVPNStart> {
        try {
          return tovik::TovikJSON::decode<tovik::OpenVPNStart>(text);
        } catch (const tovik::JSONError&) {
          return std::nullopt;
        }
      }()) {
    (void)start->managementPassword(false);
    (void)start->managementPassword(true);
  }
  return 0;
}
