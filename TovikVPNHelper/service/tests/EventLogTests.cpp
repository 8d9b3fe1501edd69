// The helper's memory of recent tunnel events: numbering from 1, the bound,
// and what a subscriber that names a sequence number gets back.
#include <gtest/gtest.h>

#include "TovikVPNHelper/service/EventLog.hpp"

namespace tovik {
namespace {

std::vector<std::int64_t> sequence(const std::vector<TunnelEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& event : events) out.push_back(event.seq);
  return out;
}

TEST(EventLogTests, NumbersEventsFromOneAcrossTunnels) {
  EventLog log(1000);
  EXPECT_EQ(log.lastSeq(), 0);
  const UUID first = UUID::random(), second = UUID::random();
  auto event = log.append(ConnectionStage::tls, first);
  EXPECT_EQ(event, (TunnelEvent{1, first, ConnectionStage::tls}));
  EXPECT_EQ(log.append(TunnelEvent::Ended{}, first).seq, 2);
  EXPECT_EQ(log.append(ConnectionStage::resolve, second), (TunnelEvent{3, second, ConnectionStage::resolve}));
  EXPECT_EQ(log.lastSeq(), 3);
}

TEST(EventLogTests, KeepsTheNewestEventsUpToItsCapacity) {
  EventLog log(1000);
  const UUID tunnel = UUID::random();
  for (int i = 0; i < 1001; ++i) log.append(ConnectionStage::tls, tunnel);
  EXPECT_EQ(log.size(), 1000u);
  auto kept = log.events(0);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().seq, 2);
  EXPECT_EQ(kept.back().seq, 1001);

  struct Case {
    std::int64_t after;
    std::vector<std::int64_t> first;  // the first sequence numbers returned, if any
    std::size_t count;
  };
  const Case cases[] = {
      {0, {2, 3}, 1000},       // every kept event
      {1, {2, 3}, 1000},       // older than the oldest kept: the dropped ones are gone
      {998, {999, 1000}, 3},   //
      {1001, {}, 0},           // the last one: nothing
      {5000, {}, 0},           // beyond the last one
      {-1, {2, 3}, 1000},
  };
  for (const auto& c : cases) {
    auto events = log.events(c.after);
    EXPECT_EQ(events.size(), c.count) << c.after;
    auto numbers = sequence(events);
    numbers.resize(std::min(numbers.size(), c.first.size()));
    EXPECT_EQ(numbers, c.first) << c.after;
  }
}

}  // namespace
}  // namespace tovik
