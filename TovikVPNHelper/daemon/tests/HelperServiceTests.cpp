// The helper's service of the socket link over a tunnel service of fakes:
// every call made as the connection's caller, its refusals, and the events
// of a connection's subscription.
#include "TovikVPNHelper/daemon/HelperService.hpp"

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/tests/ServiceTestKit.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {
namespace {

using testing::FakeProcess;

class RecordingRemote final : public TovikHelperClientXPCProtocol {
 public:
  void helperEvent(std::string event) override { events.push_back(std::move(event)); }
  std::vector<std::string> events;
};

class HelperServiceTest : public testing::ServiceFixture {
 protected:
  std::shared_ptr<HelperService> makeService(bool configured = true) {
    return std::make_shared<HelperService>(io.get_executor(), HelperHello{"1.2.3", "feedface", std::nullopt}, nullptr,
                                           configured ? service() : nullptr, logger,
                                           [](const std::string&, std::chrono::duration<double>) -> BridgeHello {
                                             throw std::runtime_error("no bridge here");
                                           });
  }

  struct Connection {
    std::shared_ptr<HelperConnection> object;
    std::shared_ptr<RecordingRemote> remote;
  };
  Connection open(HelperService& helper, uid_t uid) {
    auto remote = std::make_shared<RecordingRemote>();
    auto object = std::dynamic_pointer_cast<HelperConnection>(helper.connectionOpened({uid, uid, 4000}, remote));
    return {object, remote};
  }

  // Makes one call and gives its reply once the work it started is done.
  std::string reply(const std::function<void(TovikHelperXPCProtocol::Reply)>& call) {
    auto got = std::make_shared<std::optional<std::string>>();
    call([got](std::string data) { *got = std::move(data); });
    run();
    EXPECT_TRUE(got->has_value()) << "no reply";
    return got->value_or("");
  }

  template <class T>
  HelperResponse<T> response(const std::function<void(TovikHelperXPCProtocol::Reply)>& call) {
    return XPCPayload::decode<HelperResponse<T>>(reply(call));
  }
};

TEST_F(HelperServiceTest, EveryCallIsMadeAsTheConnectionsCaller) {
  auto helper = makeService();
  auto owner = open(*helper, kOwner);
  auto other = open(*helper, kOther);
  EXPECT_EQ(helper->connections(), 2);

  const auto request = testing::openConnectRequest();
  auto started =
      response<TunnelStatus>([&](auto r) { owner.object->startTunnel(XPCPayload::encode(request), std::move(r)); });
  ASSERT_TRUE(started.isSuccess());
  EXPECT_EQ(started.get().sessionID, request.sessionID);
  EXPECT_TRUE(stateFile()->owner == kOwner);

  // The other user sees that a tunnel runs, but not the tunnel, and cannot
  // touch it.
  EXPECT_EQ(XPCPayload::decode<HelperHello>(reply([&](auto r) { other.object->helloWithReply(std::move(r)); })),
            (HelperHello{"1.2.3", "feedface", true}));
  EXPECT_EQ(
      response<std::optional<TunnelStatus>>([&](auto r) { other.object->currentTunnelWithReply(std::move(r)); }).get(),
      std::nullopt);
  const std::string reference = XPCPayload::encode(TunnelReference{request.sessionID});
  EXPECT_EQ(response<bool>([&](auto r) { other.object->stopTunnel(reference, std::move(r)); }).value(),
            HelperResponse<bool>::failure(HelperFailure::noSuchTunnel()).value());
  EXPECT_EQ(processes.back()->stops, 0);

  // The owner's stop is answered once the engine has ended.
  auto stopped = std::make_shared<std::optional<std::string>>();
  owner.object->stopTunnel(reference, [stopped](std::string data) { *stopped = std::move(data); });
  run();
  EXPECT_EQ(processes.back()->stops, 1);
  EXPECT_FALSE(stopped->has_value());
  processes.back()->exited(0);
  run();
  ASSERT_TRUE(stopped->has_value());
  EXPECT_TRUE(XPCPayload::decode<HelperResponse<bool>>(**stopped).get());
}

TEST_F(HelperServiceTest, AConnectionsSubscriptionGetsItsUsersEventsUntilItEnds) {
  auto helper = makeService();
  auto owner = open(*helper, kOwner);
  auto other = open(*helper, kOther);
  const std::string after = XPCPayload::encode(EventSubscription{0});
  EXPECT_EQ(response<std::vector<TunnelEvent>>([&](auto r) { owner.object->subscribe(after, std::move(r)); }).get(),
            std::vector<TunnelEvent>{});
  response<std::vector<TunnelEvent>>([&](auto r) { other.object->subscribe(after, std::move(r)); });

  auto process = startTunnel(testing::openConnectRequest(), kOwner);
  process->event(ConnectionStage::tls);
  run();
  ASSERT_EQ(owner.remote->events.size(), 1u);
  auto event = XPCPayload::decode<TunnelEvent>(owner.remote->events[0]);
  EXPECT_EQ(event.kind, TunnelEvent::Kind(ConnectionStage::tls));
  EXPECT_EQ(other.remote->events, std::vector<std::string>{});

  // The connection's end takes its subscription; the tunnel runs on.
  helper->connectionInvalidated(owner.object);
  run();
  EXPECT_EQ(helper->connections(), 1);
  process->event(ConnectionStage::auth);
  run();
  EXPECT_EQ(owner.remote->events.size(), 1u);
  EXPECT_EQ(process->stops, 0);
}

TEST_F(HelperServiceTest, RefusesWhatItCannotReadAndEverythingWithoutAnEngineConfiguration) {
  auto helper = makeService();
  auto connection = open(*helper, kOwner);
  Json wrongVersion = TovikJSON::parse(XPCPayload::encode(testing::openConnectRequest()));
  wrongVersion["v"] = 2;
  auto refused =
      response<TunnelStatus>([&](auto r) { connection.object->startTunnel(wrongVersion.dump(), std::move(r)); });
  EXPECT_EQ(refused.value(),
            HelperResponse<TunnelStatus>::failure(HelperFailure(HelperFailure::invalidRequest, "unsupportedVersion(2)"))
                .value());
  auto garbage = response<bool>([&](auto r) { connection.object->answerChallenge("{\"v\":1}", std::move(r)); });
  ASSERT_FALSE(garbage.isSuccess());
  EXPECT_EQ(std::get<HelperFailure>(garbage.value()).code, HelperFailure::invalidRequest);
  EXPECT_EQ(stagings, 0);

  auto bare = makeService(false);
  auto unconfigured = open(*bare, kOwner);
  const auto notConfigured = HelperFailure::noEngineConfiguration();
  const std::string payload = XPCPayload::encode(TunnelReference{UUID::random()});
  using Call = std::function<void(TovikHelperXPCProtocol::Reply)>;
  const std::pair<const char*, Call> calls[] = {
      {"engineInfo", [&](auto r) { unconfigured.object->engineInfoWithReply(std::move(r)); }},
      {"startTunnel", [&](auto r) { unconfigured.object->startTunnel(payload, std::move(r)); }},
      {"stopTunnel", [&](auto r) { unconfigured.object->stopTunnel(payload, std::move(r)); }},
      {"reconnectTunnel", [&](auto r) { unconfigured.object->reconnectTunnel(payload, std::move(r)); }},
      {"answerChallenge", [&](auto r) { unconfigured.object->answerChallenge(payload, std::move(r)); }},
      {"currentTunnel", [&](auto r) { unconfigured.object->currentTunnelWithReply(std::move(r)); }},
      {"subscribe", [&](auto r) { unconfigured.object->subscribe(payload, std::move(r)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Answered at once, without any work.
    std::optional<std::string> got;
    call([&](std::string data) { got = std::move(data); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(XPCPayload::decode<HelperResponse<bool>>(*got).value(),
              HelperResponse<bool>::failure(notConfigured).value());
  }
  EXPECT_EQ(XPCPayload::decode<HelperHello>(reply([&](auto r) { unconfigured.object->helloWithReply(std::move(r)); })),
            (HelperHello{"1.2.3", "feedface", false}));
}

}  // namespace
}  // namespace tovik
