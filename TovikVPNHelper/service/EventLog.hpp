// The tunnel events of the helper's run that a late or returning client can
// still catch up on: the newest `capacity` events of every tunnel, one after
// another, numbered from 1 without gaps. A plain value of the tunnel service,
// kept in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/model/UUID.hpp"
#include "helper-protocol/TunnelEvent.hpp"

namespace tovik {

class EventLog {
 public:
  explicit EventLog(std::size_t capacity) : capacity_(capacity) {}

  // Numbers the event with the next sequence number and keeps it, dropping
  // the oldest kept event once more than `capacity` are held.
  TunnelEvent append(TunnelEvent::Kind kind, const UUID& session);
  // The kept events with a greater sequence number than `after`, oldest first.
  std::vector<TunnelEvent> events(std::int64_t after) const;

  // The sequence number of the last event appended; 0 before the first.
  std::int64_t lastSeq() const noexcept { return lastSeq_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return events_.size(); }

 private:
  std::size_t capacity_;
  std::deque<TunnelEvent> events_;
  std::int64_t lastSeq_ = 0;
};

}  // namespace tovik
