// The allow-list of directives: each name maps to keep (with the shape of its
// arguments and whether it may stand inside <connection>), file (it names a
// file of a block kind) or leave out (with the reason shown to the user).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <variant>

#include "core/openvpn/OpenVPNArguments.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik {

struct OpenVPNConfig::Rule {
  struct Keep {
    Shape shape;
    bool inConnection = false;
  };
  struct File {
    Block kind;
  };
  struct LeaveOut {
    Reason reason;
  };
  std::variant<Keep, File, LeaveOut> value;
};

namespace openvpn {

using RuleTable = std::map<std::string, OpenVPNConfig::Rule, std::less<>>;

// Built once on first use (thread-safe), never changed afterwards.
const RuleTable& rules();

// The rule of `name` (exact, case-sensitive), or null.
const OpenVPNConfig::Rule* ruleFor(std::string_view name);

}  // namespace openvpn

}  // namespace tovik
