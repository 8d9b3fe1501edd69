/*
 * Stamps each event with a number one above the last, then trims from the front; with a capacity
 * of 0 nothing is kept, yet the count still rises.
 */
#include "TovikVPNHelper/service/EventLog.hpp"

namespace tovik {

TunnelEvent EventLog::append(TunnelEvent::Kind kind, const UUID& session) {
  ++lastSeq_;
  TunnelEvent event{lastSeq_, session, std::move(kind)};
  events_.push_back(event);
  while (events_.size() > capacity_) events_.pop_front();
  return event;
}

std::vector<TunnelEvent> EventLog::events(std::int64_t after) const {
  std::vector<TunnelEvent> newer;
  for (const auto& event : events_)
    if (event.seq > after) newer.push_back(event);
  return newer;
}

}  // namespace tovik
