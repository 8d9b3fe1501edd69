// Parsing OpenVPN configurations: never a crash or leak, only Problem; and
// whatever is accepted renders to directives the keep rules allow, as a
// fixed point of parsing.
//
// Input: the configuration text, optionally followed by two zero bytes and
// the content every named file is loaded as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/openvpn/OpenVPNDirectiveRules.hpp"

namespace {

using tovik::OpenVPNConfig;

void require(bool condition) {
  if (!condition) std::abort();
}

bool allowed(const OpenVPNConfig::Directive& d, bool inConnection) {
  static const std::set<std::string, std::less<>> special{"dev",         "dev-type", "auth-user-pass", "setenv",
                                                          "dhcp-option", "dns",      "key-direction"};
  const auto* rule = tovik::openvpn::ruleFor(d.name);
  const auto* keep = rule ? std::get_if<OpenVPNConfig::Rule::Keep>(&rule->value) : nullptr;
  if (inConnection) return keep && keep->inConnection;
  return keep || special.count(d.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input, file;
  if (auto split = input.find(std::string_view("\0\0", 2)); split != std::string_view::npos) {
    text = input.substr(0, split);
    file = input.substr(split + 2);
  }
  OpenVPNConfig::LoadFile load = [file](const std::string&) { return std::optional<std::string>(file); };

  OpenVPNConfig config;
  try {
    config = OpenVPNConfig::parse(text, {}, load);
  } catch (const OpenVPNConfig::Problem& p) {
    require(!p.description().empty());
    return 0;
  }

  for (const auto& item : config.items) {
    if (const auto* d = std::get_if<OpenVPNConfig::Directive>(&item)) require(allowed(*d, false));
    if (const auto* c = std::get_if<OpenVPNConfig::Connection>(&item))
      for (const auto& d : c->directives) require(allowed(d, true));
  }

  const std::string stored = config.text();
  OpenVPNConfig again;
  try {
    again = OpenVPNConfig::parse(stored, config.secrets);
  } catch (const OpenVPNConfig::Problem&) {
    std::abort();  // the system's own rendering must always parse
  }
  require(again.items == config.items && again.secrets == config.secrets && again.leftOut.empty());
  require(again.text() == stored);
  (void)again.textWith(again.secrets);
  (void)again.remotes();
  (void)again.staticChallenge();
  (void)again.checksServerIdentity();
  return 0;
}
