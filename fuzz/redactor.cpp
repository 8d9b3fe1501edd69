// Masking arbitrary text: never a crash, masking twice equals masking once,
// and the needle shortcuts give what running every rule everywhere gives.
// Log lines read back as events: never a crash, only JSONError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/logging/LogEvent.hpp"
#include "core/logging/Redactor.hpp"

namespace {

const tovik::Redactor& everyRuleEverywhere() {
  static const tovik::Redactor redactor = [] {
    std::vector<tovik::Redactor::Rule> plain;
    for (const auto& r : tovik::Redactor::defaultRedactor().rules())
      plain.emplace_back(r.name(), r.pattern(), r.replacement());
    return tovik::Redactor(std::move(plain));
  }();
  return redactor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& redactor = tovik::Redactor::defaultRedactor();
  std::string once = redactor.redact(text);
  if (redactor.redact(once) != once) std::abort();
  if (everyRuleEverywhere().redact(text) != once) std::abort();
  try {
    auto event = tovik::TovikJSON::decode<tovik::LogEvent>(text);
    (void)tovik::TovikJSON::encode(event.redacted(redactor));
  } catch (const tovik::JSONError&) {
  }
  return 0;
}
