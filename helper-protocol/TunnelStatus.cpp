/*
 * Carries the tunnel status, the session reference and the event subscription to and from JSON
 * objects. Writer and reader of a type share the same literal keys, so a key has to change in
 * both.
 */
#include "helper-protocol/TunnelStatus.hpp"

namespace tovik {

void to_json(Json& j, const TunnelReference& reference) {
  j = Json::object();
  js::put(j, "session_id", reference.sessionID);
}

void from_json(const Json& j, TunnelReference& reference) {
  reference.sessionID = js::required<UUID>(j, "session_id");
}

void to_json(Json& j, const EventSubscription& subscription) {
  j = Json::object();
  js::put(j, "after", subscription.after);
}

void from_json(const Json& j, EventSubscription& subscription) {
  // Required although the struct defaults to 0: a missing key is an error, not a request for
  // events from the start.
  subscription.after = js::required<std::int64_t>(j, "after");
}

void to_json(Json& j, const TunnelStatus& status) {
  j = Json::object();
  js::put(j, "session_id", status.sessionID);
  js::put(j, "profile_id", status.profileID);
  js::put(j, "stage", status.stage);
  js::put(j, "tunnel", status.tunnel);
  js::put(j, "connected_at", status.connectedAt);
  js::put(j, "last_event", status.lastEvent);
}

// A required key that fails leaves the fields before it already set, so the status is usable only
// after a normal return.
void from_json(const Json& j, TunnelStatus& status) {
  status.sessionID = js::required<UUID>(j, "session_id");
  status.profileID = js::optional<UUID>(j, "profile_id");
  status.stage = js::required<ConnectionStage>(j, "stage");
  status.tunnel = js::optional<TunnelInfo>(j, "tunnel");
  status.connectedAt = js::optional<Date>(j, "connected_at");
  status.lastEvent = js::required<std::int64_t>(j, "last_event");
}

}  // namespace tovik
