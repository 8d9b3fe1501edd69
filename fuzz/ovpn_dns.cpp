// The DNS hook's file from any environment: always one line of valid JSON whose every value passes the checks.
// Input: environment entries separated by NUL bytes (so values may hold newlines and quotes).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "ovpn-dns/DnsHook.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Each name must pass the check and already be in its normalised form, so checking it again
// changes nothing.
void requireDomains(const nlohmann::json& list) {
  require(list.is_array());
  for (const auto& name : list) {
    std::string normalised;
    require(name.is_string() && tovik::tovik_dns_domain(name.get<std::string>(), normalised) &&
            normalised == name.get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tovik::HookEnvironment environment;
  while (!input.empty()) {
    auto end = input.find('\0');
    // Without a further NUL, end is npos and substr takes the whole rest as the last entry. A
    // closing NUL adds no empty entry, while two in a row do.
    environment.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::ostringstream errors;
  std::string text = tovik::dns_file_text("tun0", environment, errors);
  // The first newline must be the last character, which rules out a second line.
  require(text.find('\n') == text.size() - 1);

  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // traps.
  auto file = nlohmann::json::parse(text, nullptr, false);
  // The size of 4 covers v, dev, search_domains and servers, so an extra key fails too.
  require(!file.is_discarded() && file.size() == 4 && file["v"] == 1 && file["dev"] == "tun0");
  requireDomains(file["search_domains"]);
  for (const auto& server : file["servers"]) {
    require(!server["addresses"].empty());
    for (const auto& address : server["addresses"]) {
      std::string normalised;
      require(tovik::tovik_dns_address(address["address"].get<std::string>(), normalised) &&
              normalised == address["address"].get<std::string>());
      // The port is optional, but 0 or 65536 would fail where one is given.
      if (address.contains("port")) require(address["port"].get<int>() >= 1 && address["port"].get<int>() <= 65535);
    }
    requireDomains(server["resolve_domains"]);
  }
  return 0;
}
