// The helper's view of its tunnel, and the two small arguments that name a
// tunnel or ask for its events.
#pragma once

#include <cstdint>
#include <optional>

#include "core/model/Enums.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/bridge/TunnelInfo.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

struct TunnelReference {
  UUID sessionID;

  friend bool operator==(const TunnelReference&, const TunnelReference&) = default;
};

struct EventSubscription {
  // Events with a greater seq make the backlog; the largest value asks for none.
  std::int64_t after = 0;

  friend bool operator==(const EventSubscription&, const EventSubscription&) = default;
};

struct TunnelStatus {
  UUID sessionID;
  std::optional<UUID> profileID;
  ConnectionStage stage = ConnectionStage::resolve;
  std::optional<TunnelInfo> tunnel;
  std::optional<Date> connectedAt;
  std::int64_t lastEvent = 0;

  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

void to_json(Json& j, const TunnelReference& reference);
void from_json(const Json& j, TunnelReference& reference);
void to_json(Json& j, const EventSubscription& subscription);
void from_json(const Json& j, EventSubscription& subscription);
void to_json(Json& j, const TunnelStatus& status);
void from_json(const Json& j, TunnelStatus& status);

}  // namespace tovik
