// The helper's service of the socket link over a tunnel service of fakes:
// every call made as the connection's caller, its refusals, and the events
// of a connection's subscription.
#include "TovikVPNHelper/daemon/HelperService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/tests/ServiceTestKit.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcess;

// Stands in for the client's end of a connection. Events are kept in arrival order and still
// encoded, so a test can check both their count and their decoded content.
class RecordingRemote final : public TovikHelperClientXPCProtocol {
 public:
  void helperEvent(std::string event) override { events.push_back(std::move(event)); }
  std::vector<std::string> events;
};

// Drives a HelperService on the fixture's own executor: a call may leave work waiting there, and
// the test decides with run() when that work proceeds. This lets a test look at the state between
// a call and its answer.
class HelperServiceTest : public testing::ServiceFixture {
 protected:
  // With configured false the service gets a null tunnel service, which is how the helper without
  // an engine configuration is modelled. The stager is null either way and the probe throws, so
  // the test of engine information builds a service of its own.
  std::shared_ptr<HelperService> makeService(bool configured = true) {
    return std::make_shared<HelperService>(io.get_executor(), HelperHello{"1.2.3", "feedface", std::nullopt}, nullptr,
                                           configured ? service() : nullptr, logger,
                                           [](const std::string&, std::chrono::duration<double>) -> BridgeHello {
                                             throw std::runtime_error("no bridge here");
                                           });
  }

  // Keeps the remote beside the connection, so that events can still be counted after the service
  // has dropped the connection.
  struct Connection {
    std::shared_ptr<HelperConnection> object;
    std::shared_ptr<RecordingRemote> remote;
  };
  // The uid fills the caller's first two fields and the third is fixed, so two connections opened
  // here differ by user alone.
  Connection open(HelperService& helper, uid_t uid) {
    auto remote = std::make_shared<RecordingRemote>();
    auto object = std::dynamic_pointer_cast<HelperConnection>(helper.connectionOpened({uid, uid, 4000}, remote));
    return {object, remote};
  }

  // Makes one call and gives its reply once the work it started is done.
  std::string reply(const std::function<void(TovikHelperXPCProtocol::Reply)>& call) {
    // The slot is shared with the callback, so a reply that comes after this function has returned
    // still writes to live memory.
    auto got = std::make_shared<std::optional<std::string>>();
    call([got](std::string data) { *got = std::move(data); });
    run();
    // A function that returns a value cannot use ASSERT, so a missing reply is recorded as a
    // failure here and the caller goes on.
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
  // The owner on record is the connection's uid; the test puts no user in the request.
  EXPECT_TRUE(stateFile()->owner == kOwner);

  // The other user sees that a tunnel runs, but not the tunnel, and cannot
  // touch it.
  EXPECT_EQ(XPCPayload::decode<HelperHello>(reply([&](auto r) { other.object->helloWithReply(std::move(r)); })),
            (HelperHello{"1.2.3", "feedface", true}));
  // For another user's tunnel the answer is a success holding no status, not a failure: get() must
  // give nullopt.
  EXPECT_EQ(
      response<std::optional<TunnelStatus>>([&](auto r) { other.object->currentTunnelWithReply(std::move(r)); }).get(),
      std::nullopt);
  const std::string reference = XPCPayload::encode(TunnelReference{request.sessionID});
  EXPECT_EQ(response<bool>([&](auto r) { other.object->stopTunnel(reference, std::move(r)); }).value(),
            HelperResponse<bool>::failure(HelperFailure::noSuchTunnel()).value());
  // The refused stop did not reach the engine's process.
  EXPECT_EQ(processes.back()->stops, 0);

  // The owner's stop is answered once the engine has ended.
  auto stopped = std::make_shared<std::optional<std::string>>();
  // Not made through reply(), which expects an answer after one run(): this one stays open until
  // the fake process reports its exit.
  owner.object->stopTunnel(reference, [stopped](std::string data) { *stopped = std::move(data); });
  run();
  EXPECT_EQ(processes.back()->stops, 1);
  EXPECT_FALSE(stopped->has_value());
  processes.back()->exited(0);
  run();
  ASSERT_TRUE(stopped->has_value());
  // The first star reaches through the shared pointer, the second into the optional.
  EXPECT_TRUE(XPCPayload::decode<HelperResponse<bool>>(**stopped).get());
}

TEST_F(HelperServiceTest, AConnectionsSubscriptionGetsItsUsersEventsUntilItEnds) {
  auto helper = makeService();
  auto owner = open(*helper, kOwner);
  auto other = open(*helper, kOther);
  const std::string after = XPCPayload::encode(EventSubscription{0});
  EXPECT_EQ(response<std::vector<TunnelEvent>>([&](auto r) { owner.object->subscribe(after, std::move(r)); }).get(),
            std::vector<TunnelEvent>{});
  // The reply is of no interest, but the subscription must exist: otherwise the other user's empty
  // event list below would prove nothing about events being kept apart by user.
  response<std::vector<TunnelEvent>>([&](auto r) { other.object->subscribe(after, std::move(r)); });

  // The tunnel is started on the tunnel service directly, not through the connection, so the event
  // finds its subscriber by user and not by which connection made the start.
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
  // The test still holds the remote, so an event sent after the connection's end would raise this
  // count to 2.
  EXPECT_EQ(owner.remote->events.size(), 1u);
  EXPECT_EQ(process->stops, 0);
}

TEST_F(HelperServiceTest, RefusesWhatItCannotReadAndEverythingWithoutAnEngineConfiguration) {
  auto helper = makeService();
  auto connection = open(*helper, kOwner);
  Json wrongVersion = TovikJSON::parse(XPCPayload::encode(testing::openConnectRequest()));
  // The rest of the request stays valid, so the version alone can be the cause of the refusal.
  wrongVersion["v"] = 2;
  auto refused =
      response<TunnelStatus>([&](auto r) { connection.object->startTunnel(wrongVersion.dump(), std::move(r)); });
  EXPECT_EQ(refused.value(),
            HelperResponse<TunnelStatus>::failure(HelperFailure(HelperFailure::invalidRequest, "unsupportedVersion(2)"))
                .value());
  // The version is right here but the content is absent, which must also end as invalidRequest.
  auto garbage = response<bool>([&](auto r) { connection.object->answerChallenge("{\"v\":1}", std::move(r)); });
  ASSERT_FALSE(garbage.isSuccess());
  EXPECT_EQ(std::get<HelperFailure>(garbage.value()).code, HelperFailure::invalidRequest);
  // Both payloads were refused before any engine was staged.
  EXPECT_EQ(stagings, 0);

  auto bare = makeService(false);
  auto unconfigured = open(*bare, kOwner);
  const auto notConfigured = HelperFailure::noEngineConfiguration();
  // One payload serves all the calls that take one, even those that expect another type. They must
  // still answer notConfigured, so the missing configuration has to be noticed before the payload
  // is read.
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
    // Capturing a local by reference works because the reply must come inside the call itself;
    // run() is not called in this loop.
    call([&](std::string data) { got = std::move(data); });
    ASSERT_TRUE(got.has_value());
    // A failure reads the same whatever the success type, so bool can decode the replies of all
    // seven calls.
    EXPECT_EQ(XPCPayload::decode<HelperResponse<bool>>(*got).value(),
              HelperResponse<bool>::failure(notConfigured).value());
  }
  EXPECT_EQ(XPCPayload::decode<HelperHello>(reply([&](auto r) { unconfigured.object->helloWithReply(std::move(r)); })),
            (HelperHello{"1.2.3", "feedface", false}));
}

// A start stages the engines before it can fail, on the executor that
// serves every client: one user's starts go one at a time, so a user who
// sends start after start cannot queue stagings ahead of anyone's calls.
TEST_F(HelperServiceTest, AUserStartsOneTunnelAtATime) {
  auto helper = makeService();
  auto flooding = open(*helper, kOwner);
  auto other = open(*helper, kOther);
  stagingError = "tovik-oc-bridge is not signed as expected";
  std::vector<std::string> floods;
  std::optional<std::string> others;
  // All twenty starts are made before run(), so the first is still unanswered when the other
  // nineteen arrive.
  for (int i = 0; i < 20; ++i)
    flooding.object->startTunnel(XPCPayload::encode(testing::openConnectRequest()),
                                 [&](std::string data) { floods.push_back(std::move(data)); });
  other.object->startTunnel(XPCPayload::encode(testing::openConnectRequest()),
                            [&](std::string data) { others = std::move(data); });
  run();

  // One staging for the first user's first start and one for the other user's; the nineteen
  // refused starts cost none.
  EXPECT_EQ(stagings, 2);
  ASSERT_EQ(floods.size(), 20u);
  const HelperFailure unavailable(HelperFailure::engineUnavailable, *stagingError);
  const HelperFailure busy(HelperFailure::tunnelBusy, "another tunnel is starting");
  std::size_t refused = 0;
  for (const auto& reply : floods) {
    const auto failure = std::get<HelperFailure>(XPCPayload::decode<HelperResponse<TunnelStatus>>(reply).value());
    // The comparison adds 1 for a busy reply and 0 otherwise.
    refused += failure == busy;
    EXPECT_TRUE(failure == busy || failure == unavailable) << failure.code << ": " << failure.message;
  }
  EXPECT_EQ(refused, 19u);
  ASSERT_TRUE(others.has_value());
  // The other user gets the staging error and not tunnelBusy: the limit is held per user, not for
  // the whole helper.
  EXPECT_EQ(XPCPayload::decode<HelperResponse<TunnelStatus>>(*others).value(),
            HelperResponse<TunnelStatus>::failure(unavailable).value());

  // Once its start has been answered, the user may start again.
  stagingError.reset();
  auto started = response<TunnelStatus>(
      [&](auto r) { flooding.object->startTunnel(XPCPayload::encode(testing::openConnectRequest()), std::move(r)); });
  EXPECT_TRUE(started.isSuccess());
}

// Engine information stages and probes on a worker: a client that asks
// again and again while a run works shares the one run after it, so a flood
// of requests costs two runs, never one each.
TEST_F(HelperServiceTest, EngineInformationAskedWhileARunWorksSharesTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "staging checks root's ownership";
  using CSR = CodeSigningRequirement;
  constexpr const char* kTeam = "AB12CD34EF";
  const fs::path bundle = root.path() / "bundle";
  EngineStager::Configuration configuration;
  configuration.source = bundle;
  configuration.destination = paths.enginesFolder();
  configuration.bundle = CSR::Bundle{bundle, std::string(kTeam), {}};
  for (const auto& entry : EngineStager::stagedFiles) {
    // The bundle is built from the stager's own list, so it follows that list when files are added
    // or removed.
    const fs::path file = bundle / entry.source;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // its digest is taken below.
    std::ofstream(file) << "#!/bin/sh\necho " << entry.staged << "\n";
    ::chmod(file.c_str(), 0755);
    const std::string identifier = "tovik." + file.filename().string();
    // Files checked as code need two entries that agree on the identifier: the digest in the
    // bundle and the requirement that names it. Other files are expected by digest alone.
    if (entry.check == EngineStager::StagedFile::Check::code) {
      configuration.bundle.digests[identifier] = CSR::cdhash(file);
      configuration.*entry.expected = CSR::requirement(identifier, kTeam, false);
    } else {
      configuration.*entry.expected = CSR::cdhash(file);
    }
  }
  fs::create_directories(paths.stateFolder());
  // Set explicitly so that the folder's mode does not depend on the umask of the test run.
  fs::permissions(paths.stateFolder(), fs::perms(0755));

  // Guards probes, released and replies, which the helper's worker and the test both touch. These
  // locals are declared before the helper, so they outlive it and the callbacks that refer to
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  int probes = 0;
  bool released = false;
  std::vector<std::string> replies;
  auto helper = std::make_shared<HelperService>(
      io.get_executor(), HelperHello{"1.2.3", "feedface", std::nullopt}, std::make_shared<EngineStager>(configuration),
      service(), logger, [&](const std::string&, std::chrono::duration<double>) {
        // Holds the first run inside its probe until the test releases it. Waiting gives up the
        // mutex, so the test can see the count meanwhile; released then stays true, and a later
        // run passes straight through.
        std::unique_lock lock(mutex);
        ++probes;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return BridgeHello{BridgeHello::Mode::version, "1.0", "v9.01", {"anyconnect"}};
      });
  auto flooding = open(*helper, kOwner);
  auto ask = [&] {
    flooding.object->engineInfoWithReply([&](std::string data) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(data));
      changed.notify_all();
    });
  };
  auto waitFor = [&](auto condition) {
    std::unique_lock lock(mutex);
    // The limit turns a lost reply or probe into a failed test instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(30), condition);
  };

  ask();
  // The first run must be inside its probe before more is asked; otherwise the later requests
  // might not meet a run at work.
  ASSERT_TRUE(waitFor([&] { return probes == 1; })) << "the first run never probed";
  for (int i = 0; i < 20; ++i) ask();
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(waitFor([&] { return replies.size() == 21; })) << replies.size() << " replies";
  // The helper's end lets every run still to come finish first.
  flooding = {};
  helper.reset();
  // Taken after the helper has ended, because a run still finishing needs this mutex for its probe
  // and replies.
  std::lock_guard lock(mutex);
  // One run for the first request and one shared by the twenty that came during it; a run for each
  // would give 21.
  EXPECT_EQ(probes, 2);
  for (const auto& reply : replies)
    EXPECT_EQ(XPCPayload::decode<HelperResponse<EngineInfo>>(reply).get().engineVersion, "v9.01");
}

}  // namespace
}  // namespace tovik
