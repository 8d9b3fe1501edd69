// What a host writes to tovik-oc-bridge: the start, answers to challenges,
// and the two bare commands.
#pragma once

#include <variant>

#include "core/bridge/BridgeChallenge.hpp"
#include "core/bridge/BridgeStart.hpp"

namespace tovik {

struct BridgeInput {
  // Stop whatever the bridge is doing.
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // Rebuild the tunnel's connection.
  struct Reconnect {
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };

  std::variant<BridgeStart, BridgeAnswer, Cancel, Reconnect> value;

  friend bool operator==(const BridgeInput&, const BridgeInput&) = default;
};

}  // namespace tovik
