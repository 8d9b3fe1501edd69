// The helper client against a small fake helper on the real socket
// transport in a temporary run folder: every call, pushed events, losses and
// their generations, a helper that never answers, a helper killed in the
// middle of a call, and a listener that is not root.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper-client/client/HelperClient.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "platform/link/HelperSocketExport.hpp"
#include "platform/link/HelperSocketServer.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLabel = "com.tovik.vpn.helper";
constexpr const char* kSession = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

UUID session() { return *UUID::fromString(kSession); }

TunnelEvent stageEvent(std::int64_t seq, ConnectionStage stage) { return TunnelEvent{seq, session(), stage}; }

TunnelStartRequest startRequest() {
  return XPCPayload::decode<TunnelStartRequest>(
      std::string(R"({"body":{"credentials":{"openconnect":{"connect_url":"https:\/\/vpn.example\/","cookie":"c",)") +
      R"("fingerprint":"pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","host":"vpn.example",)" +
      R"("protocol":"gp"}},"disable_udp":false,"log_level":"info","session_id":")" + kSession + R"("},"v":1})");
}

// The helper's side, as small as the tests need, served the way the real
// helper is: one exported object per connection through HelperSocketExport.
// It answers every call from fixed data, remembers what it was sent, can
// leave chosen calls unanswered, and pushes events to its subscribers.
class FakeHelper : public std::enable_shared_from_this<FakeHelper> {
 public:
  using Reply = TovikHelperXPCProtocol::Reply;

  std::shared_ptr<HelperSocketExport> service() {
    std::weak_ptr<FakeHelper> weak = weak_from_this();
    return std::make_shared<HelperSocketExport>(
        [weak](const PeerCredentials&, std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
          return std::make_shared<Exported>(weak.lock(), std::move(remote));
        },
        [weak](const std::shared_ptr<TovikHelperXPCProtocol>& gone) {
          if (auto self = weak.lock()) self->unsubscribe(static_cast<Exported*>(gone.get())->remote.get());
        });
  }

  void push(const std::string& payload) {
    std::vector<std::shared_ptr<TovikHelperClientXPCProtocol>> targets;
    {
      std::lock_guard lock(mutex);
      targets = subscribers;
    }
    for (auto& t : targets) t->helperEvent(payload);
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
  // Drops the replies it holds unanswered, and its subscribers.
  void forget() {
    std::lock_guard lock(mutex);
    held.clear();
    subscribers.clear();
  }

  HelperHello hello{"1.0", "build-1", false};
  std::vector<TunnelEvent> log{stageEvent(1, ConnectionStage::resolve), stageEvent(2, ConnectionStage::tls)};
  void holdCalls(std::set<std::string> ops) {
    std::lock_guard lock(mutex);
    stuck = std::move(ops);
  }

 private:
  struct Exported : TovikHelperXPCProtocol {
    Exported(std::shared_ptr<FakeHelper> helper, std::shared_ptr<TovikHelperClientXPCProtocol> remote)
        : helper(std::move(helper)), remote(std::move(remote)) {}
    void helloWithReply(Reply reply) override {
      answer("hello", "", reply, [&] { return encode(helper->hello); });
    }
    void engineInfoWithReply(Reply reply) override {
      answer("engineInfo", "", reply, [] {
        return encode(HelperResponse<EngineInfo>::success(EngineInfo{"0.9", "9.01", {"gp"}, "staged-1"}));
      });
    }
    void startTunnel(std::string request, Reply reply) override {
      answer("startTunnel", request, reply, [&] {
        auto start = XPCPayload::decode<TunnelStartRequest>(request);
        TunnelStatus status{start.sessionID, start.profileID, ConnectionStage::resolve, {}, {}, 7};
        return encode(HelperResponse<TunnelStatus>::success(status));
      });
    }
    void stopTunnel(std::string reference, Reply reply) override {
      answer("stopTunnel", reference, reply, [&] { return ownTunnel(reference); });
    }
    void reconnectTunnel(std::string reference, Reply reply) override {
      answer("reconnectTunnel", reference, reply, [&] { return ownTunnel(reference); });
    }
    void answerChallenge(std::string answerPayload, Reply reply) override {
      answer("answerChallenge", answerPayload, reply, [&] {
        auto a = XPCPayload::decode<TunnelChallengeAnswer>(answerPayload);
        return encode(a.challengeID == "c1" ? HelperResponse<bool>::success(true)
                                            : HelperResponse<bool>::failure(
                                                  HelperFailure("no_question", "the tunnel asks no such question")));
      });
    }
    void currentTunnelWithReply(Reply reply) override {
      answer("currentTunnel", "", reply,
             [] { return encode(HelperResponse<std::optional<TunnelStatus>>::success(std::nullopt)); });
    }
    void subscribe(std::string subscription, Reply reply) override {
      answer("subscribe", subscription, reply, [&] {
        {
          std::lock_guard lock(helper->mutex);
          helper->subscribers.push_back(remote);
        }
        auto after = XPCPayload::decode<EventSubscription>(subscription).after;
        std::vector<TunnelEvent> backlog;
        for (auto& e : helper->log)
          if (e.seq > after) backlog.push_back(e);
        return encode(HelperResponse<std::vector<TunnelEvent>>::success(backlog));
      });
    }

    template <class T>
    static std::string encode(const T& value) {
      return XPCPayload::encode(value);
    }
    std::string ownTunnel(const std::string& reference) {
      bool own = XPCPayload::decode<TunnelReference>(reference).sessionID == session();
      return encode(own ? HelperResponse<bool>::success(true)
                        : HelperResponse<bool>::failure(HelperFailure("tunnel_not_found", "no such tunnel")));
    }
    void answer(const char* op, const std::string& payload, Reply& reply, const std::function<std::string()>& make) {
      {
        std::lock_guard lock(helper->mutex);
        helper->requests.emplace_back(op, payload);
        if (helper->stuck.count(op)) {
          helper->held.push_back(std::move(reply));
          return;
        }
      }
      reply(make());
    }

    std::shared_ptr<FakeHelper> helper;
    std::shared_ptr<TovikHelperClientXPCProtocol> remote;
  };

  void unsubscribe(TovikHelperClientXPCProtocol* remote) {
    std::lock_guard lock(mutex);
    std::erase_if(subscribers, [remote](const auto& s) { return s.get() == remote; });
  }

  std::mutex mutex;
  std::set<std::string> stuck;
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<Reply> held;
  std::vector<std::shared_ptr<TovikHelperClientXPCProtocol>> subscribers;
};

// An io_context on a thread of its own.
struct IOThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Returns once the tasks queued so far (and those they queue) have run: a
  // closed channel lets go of its connection in such a task, and a context
  // stopped before it runs would leave the two holding each other.
  void settle() {
    std::atomic<bool> done{false};
    asio::post(io, [&] { asio::post(io, [&] { asio::post(io, [&] { done = true; }); }); });
    while (!done) std::this_thread::yield();
  }
  ~IOThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// A root-owned run folder with the label's folder, as systemd makes it.
struct RunFolder {
  RunFolder() {
    char pattern[] = "/tmp/tovik-run-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    chmod(root.c_str(), 0755);
    fs::create_directory(root / kLabel);
    chmod((root / kLabel).c_str(), 0755);
  }
  ~RunFolder() { fs::remove_all(root); }
  fs::path socket() const { return root / kLabel / "helper.sock"; }
  fs::path root;
};

HelperClient::Options clientOptions(const fs::path& runFolder, std::vector<std::string>* log) {
  HelperClient::Options options;
  options.runFolder = runFolder;
  options.bundle = CodeSigningRequirement::Bundle{"/", "ABCDE12345", {}};
  options.logger = [log](LogLevel, const std::string& line) {
    if (log) log->push_back(line);
  };
  return options;
}

// Waits on the manual main thread for one completion.
template <class T, class Start>
Outcome<T> await(ManualExecutor& main, Start start) {
  std::optional<Outcome<T>> got;
  start([&](Outcome<T> outcome) { got.emplace(std::move(outcome)); });
  if (!main.runUntil([&] { return got.has_value(); }))
    return Outcome<T>(std::make_exception_ptr(std::runtime_error("no completion")));
  return std::move(*got);
}

template <class E, class T>
E errorOf(Outcome<T> outcome) {
  try {
    std::move(outcome).value();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
    throw;
  }
  ADD_FAILURE() << "the call succeeded";
  throw std::runtime_error("no error");
}

class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the client trusts only a root helper in a root-owned folder; run as root";
    startHelper();
    client = HelperClient::create(clientIO.io.get_executor(), main, kLabel, "com.tovik.vpn.helper",
                                  clientOptions(run.root, &log));
  }
  void TearDown() override {
    if (server) server->stop();
    helperIO.settle();
    helper->forget();
  }
  void startHelper() {
    HelperSocketServer::Options options;
    options.socketPath = run.socket();
    server = std::make_unique<HelperSocketServer>(helperIO.io.get_executor(), options, helper->service());
    server->start();
  }
  // The helper goes away with every connection, and a new one listens.
  void restartHelper() {
    server->stop();
    helperIO.settle();
    startHelper();
  }
  template <class T, class Start>
  Outcome<T> call(Start start) {
    return await<T>(main, start);
  }
  // Runs the main thread until the client's strand has had a moment to
  // report a loss (losses are posted there and then to the interruptions).
  std::size_t interruptionsAfterSettling() {
    main.runUntil([] { return false; }, 100ms);
    return client->interruptions().buffered();
  }

  // A hello and an engine request made together while the client's thread
  // is held, so both are queued before the first one starts to connect;
  // `meanwhile` runs before the thread is let go. Gives the error kinds.
  std::pair<HelperSocketError::Kind, HelperSocketError::Kind> twoRequestsAtOnce(
      const std::function<void()>& meanwhile = {}) {
    std::promise<void> gate;
    asio::post(clientIO.io, [held = gate.get_future().share()] { held.wait(); });
    std::optional<Outcome<HelperHello>> first;
    std::optional<Outcome<EngineInfo>> second;
    client->hello([&](Outcome<HelperHello> o) { first.emplace(std::move(o)); });
    client->engineInfo([&](Outcome<EngineInfo> o) { second.emplace(std::move(o)); });
    if (meanwhile) meanwhile();
    gate.set_value();
    EXPECT_TRUE(main.runUntil([&] { return first && second; }));
    if (!first || !second) throw std::runtime_error("no completion");
    return {errorOf<HelperSocketError>(std::move(*first)).kind(),
            errorOf<HelperSocketError>(std::move(*second)).kind()};
  }

  RunFolder run;
  ManualExecutor main;
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  IOThread helperIO;
  std::unique_ptr<HelperSocketServer> server;
  IOThread clientIO;
  std::vector<std::string> log;
  std::shared_ptr<HelperClient> client;
};

TEST_F(HelperClientTest, EveryCallReachesTheHelperAndItsReplyComesBack) {
  EXPECT_EQ(client->generation(), 0) << "nothing is opened before the first request";
  EXPECT_EQ(call<HelperHello>([&](auto d) { client->hello(d); }).value(), (HelperHello{"1.0", "build-1", false}));
  EXPECT_EQ(client->generation(), 1);
  EXPECT_EQ(call<EngineInfo>([&](auto d) { client->engineInfo(d); }).value().stagedBuildID, "staged-1");
  auto status = call<TunnelStatus>([&](auto d) { client->startTunnel(startRequest(), d); }).value();
  EXPECT_EQ(status.sessionID, session());
  EXPECT_EQ(status.lastEvent, 7);
  EXPECT_TRUE(call<bool>([&](auto d) { client->stopTunnel(session(), d); }).value());
  EXPECT_TRUE(call<bool>([&](auto d) { client->reconnectTunnel(session(), d); }).value());
  EXPECT_TRUE(call<bool>([&](auto d) {
                client->answerChallenge({session(), "c1", SecretString("123456")}, d);
              }).value());
  EXPECT_EQ(call<std::optional<TunnelStatus>>([&](auto d) { client->currentTunnel(d); }).value(), std::nullopt);
  auto backlog = call<std::vector<TunnelEvent>>([&](auto d) { client->subscribe(1, d); }).value();
  EXPECT_EQ(backlog, std::vector<TunnelEvent>{stageEvent(2, ConnectionStage::tls)});

  // The helper's failures arrive as they were sent; the connection stays.
  auto notFound = errorOf<HelperFailure>(call<bool>([&](auto d) { client->stopTunnel(UUID(), d); }));
  EXPECT_EQ(notFound, HelperFailure("tunnel_not_found", "no such tunnel"));
  auto noQuestion = errorOf<HelperFailure>(call<bool>([&](auto d) {
    client->answerChallenge({session(), "c9", std::nullopt}, d);
  }));
  EXPECT_EQ(noQuestion, HelperFailure("no_question", "the tunnel asks no such question"));
  EXPECT_EQ(client->generation(), 1);
  EXPECT_EQ(interruptionsAfterSettling(), 0u);

  // What travelled: each call's op and its argument in the envelope.
  auto seen = helper->seen();
  std::vector<std::string> ops;
  for (auto& [op, payload] : seen) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"hello", "engineInfo", "startTunnel", "stopTunnel", "reconnectTunnel",
                                           "answerChallenge", "currentTunnel", "subscribe", "stopTunnel",
                                           "answerChallenge"}));
  EXPECT_EQ(seen[0].second, "");
  EXPECT_EQ(seen[3].second, std::string(R"({"body":{"session_id":")") + kSession + R"("},"v":1})");
  EXPECT_EQ(seen[5].second, std::string(R"({"body":{"challenge_id":"c1","response":"123456","session_id":")") +
                                kSession + R"("},"v":1})");
  EXPECT_EQ(seen[7].second, R"({"body":{"after":1},"v":1})");
}

TEST_F(HelperClientTest, PushedEventsArriveInOrderAndAnUnreadableOneIsLoggedAndDropped) {
  ASSERT_TRUE(call<std::vector<TunnelEvent>>([&](auto d) { client->subscribe(INT64_MAX, d); }).hasValue());
  helper->push(XPCPayload::encode(stageEvent(3, ConnectionStage::auth)));
  helper->push(R"({"body":{"kind":{"stage":{"_0":"tls"},"log":{}},"seq":4,"session_id":")" + std::string(kSession) +
               R"("},"v":1})");
  helper->push(XPCPayload::encode(stageEvent(5, ConnectionStage::connected)));
  std::vector<TunnelEvent> got;
  std::function<void(TunnelEvent)> read = [&](TunnelEvent e) {
    got.push_back(e);
    client->events().next(read);
  };
  client->events().next(read);
  ASSERT_TRUE(main.runUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(
      got, (std::vector<TunnelEvent>{stageEvent(3, ConnectionStage::auth), stageEvent(5, ConnectionStage::connected)}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("unreadable helper event: ", 0), 0u) << log[0];
}

TEST_F(HelperClientTest, EachLossYieldsOneInterruptionAndTheNextRequestOpensTheNextGeneration) {
  client->invalidate();
  EXPECT_EQ(interruptionsAfterSettling(), 0u) << "nothing to drop yet";

  ASSERT_TRUE(call<HelperHello>([&](auto d) { client->hello(d); }).hasValue());
  client->invalidate();
  EXPECT_EQ(interruptionsAfterSettling(), 1u) << "one drop, one interruption, though the socket's end follows";
  ASSERT_TRUE(client->interruptions().tryNext());

  // Two requests wait when the helper drops the connection: both fail, one
  // interruption is heard.
  helper->holdCalls({"hello", "engineInfo"});
  ASSERT_TRUE(call<bool>([&](auto d) { client->stopTunnel(session(), d); }).hasValue());
  EXPECT_EQ(client->generation(), 2);
  std::optional<Outcome<HelperHello>> first;
  std::optional<Outcome<EngineInfo>> second;
  client->hello([&](Outcome<HelperHello> o) { first.emplace(std::move(o)); });
  client->engineInfo([&](Outcome<EngineInfo> o) { second.emplace(std::move(o)); });
  ASSERT_TRUE(main.runUntil([&] { return helper->seen().size() == 4; }));
  restartHelper();
  ASSERT_TRUE(main.runUntil([&] { return first && second; }));
  EXPECT_EQ(errorOf<HelperSocketError>(std::move(*first)).kind(), HelperSocketError::Kind::connectionClosed);
  EXPECT_EQ(errorOf<HelperSocketError>(std::move(*second)).kind(), HelperSocketError::Kind::connectionClosed);
  EXPECT_EQ(interruptionsAfterSettling(), 1u);

  // Nobody reads: with the loss above, two more leave one interruption to
  // read, not three. A request made once the helper has gone opens the next
  // generation, also when the loss is not handled yet.
  helper->holdCalls({});
  for (int i = 0; i < 3; ++i) {
    if (i > 0) restartHelper();
    ASSERT_TRUE(call<HelperHello>([&](auto d) { client->hello(d); }).hasValue());
  }
  EXPECT_EQ(client->interruptions().buffered(), 1u);
  EXPECT_EQ(client->generation(), 5);
}

// The helper has closed the connection and the client's thread, busy, has
// not yet read that end: a request made now goes to a new connection
// instead of failing on the old one, and the loss is heard once.
TEST_F(HelperClientTest, ARequestBetweenTheEndAndItsLossNoticeGoesToANewConnection) {
  ASSERT_TRUE(call<HelperHello>([&](auto d) { client->hello(d); }).hasValue());
  std::promise<void> gate;
  asio::post(clientIO.io, [held = gate.get_future().share()] { held.wait(); });
  restartHelper();
  std::optional<Outcome<HelperHello>> got;
  client->hello([&](Outcome<HelperHello> o) { got.emplace(std::move(o)); });
  gate.set_value();
  ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(got->hasValue()) << "the request went to the ended connection";
  EXPECT_EQ(client->generation(), 2);
  EXPECT_EQ(interruptionsAfterSettling(), 1u);
}

TEST_F(HelperClientTest, AHelperThatNeverAnswersTimesOutAndTheConnectionIsRenewed) {
  auto options = clientOptions(run.root, &log);
  options.callTimeout = 200ms;
  client = HelperClient::create(clientIO.io.get_executor(), main, kLabel, "com.tovik.vpn.helper", options);
  helper->holdCalls({"hello"});
  auto error = errorOf<HelperClientError>(call<HelperHello>([&](auto d) { client->hello(d); }));
  EXPECT_EQ(error.kind(), HelperClientError::Kind::timedOut);
  EXPECT_STREQ(error.what(), "the helper did not answer hello within 200 ms");
  EXPECT_EQ(interruptionsAfterSettling(), 1u);
  EXPECT_TRUE(call<EngineInfo>([&](auto d) { client->engineInfo(d); }).hasValue());
  EXPECT_EQ(client->generation(), 2);
}

TEST_F(HelperClientTest, RequestsFailWithoutAConnectionWhenTheRequirementCannotBeBuilt) {
  struct Case {
    const char* name;
    std::string identifier;
    std::optional<std::string> team;
    CodeSigningRequirement::RequirementError::Kind kind;
  };
  const Case cases[] = {
      {"empty_identifier", "", "ABCDE12345", CodeSigningRequirement::RequirementError::Kind::invalidIdentifier},
      {"identifier_with_a_quote", "a\"b", "ABCDE12345",
       CodeSigningRequirement::RequirementError::Kind::invalidIdentifier},
      {"no_team_of_our_own", "com.tovik.vpn.helper", std::nullopt,
       CodeSigningRequirement::RequirementError::Kind::unsigned_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = clientOptions(run.root, &log);
    options.bundle->teamID = c.team;
    auto refused = HelperClient::create(clientIO.io.get_executor(), main, kLabel, c.identifier, options);
    auto hello = call<HelperHello>([&](auto d) { refused->hello(d); });
    EXPECT_EQ(errorOf<CodeSigningRequirement::RequirementError>(std::move(hello)).kind(), c.kind);
    auto stop = call<bool>([&](auto d) { refused->stopTunnel(session(), d); });
    EXPECT_EQ(errorOf<CodeSigningRequirement::RequirementError>(std::move(stop)).kind(), c.kind);
    EXPECT_EQ(refused->generation(), 0);
    EXPECT_EQ(refused->interruptions().buffered(), 0u);
  }
  EXPECT_TRUE(helper->seen().empty());
}

TEST_F(HelperClientTest, NoHelperListeningFailsTheRequestAndTheNextOneTriesAgain) {
  server->stop();
  server.reset();
  fs::remove(run.socket());
  auto error = errorOf<HelperSocketError>(call<HelperHello>([&](auto d) { client->hello(d); }));
  EXPECT_EQ(error.kind(), HelperSocketError::Kind::connectFailed);
  EXPECT_EQ(client->generation(), 1);
  EXPECT_EQ(interruptionsAfterSettling(), 1u);
  startHelper();
  EXPECT_TRUE(call<HelperHello>([&](auto d) { client->hello(d); }).hasValue());
  EXPECT_EQ(client->generation(), 2);
}

// Requests that come while a connect is under way wait for it; when it
// fails they all fail with its error, as requests on one lost connection
// do, and only one connection was tried and lost.
TEST_F(HelperClientTest, RequestsWaitingForAConnectThatFailsShareItsFailure) {
  server->stop();
  server.reset();
  fs::remove(run.socket());
  int interruptions = 0;
  std::function<void(HelperClient::Interruption)> count = [&](HelperClient::Interruption) {
    ++interruptions;
    client->interruptions().next(count);
  };
  client->interruptions().next(count);
  EXPECT_EQ(twoRequestsAtOnce(),
            std::pair(HelperSocketError::Kind::connectFailed, HelperSocketError::Kind::connectFailed));
  main.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(client->generation(), 1);
  EXPECT_EQ(interruptions, 1);
}

// invalidate() while the connection is still being opened drops that
// connection: the requests made before it fail, one interruption is heard,
// and the next request opens the next generation.
TEST_F(HelperClientTest, InvalidateDuringTheConnectDropsThatConnection) {
  EXPECT_EQ(twoRequestsAtOnce([&] { client->invalidate(); }),
            std::pair(HelperSocketError::Kind::connectionClosed, HelperSocketError::Kind::connectionClosed));
  EXPECT_EQ(client->generation(), 1);
  EXPECT_TRUE(helper->seen().empty()) << "nothing was sent on the dropped connection";
  EXPECT_EQ(interruptionsAfterSettling(), 1u);
  ASSERT_TRUE(client->interruptions().tryNext());
  EXPECT_TRUE(call<HelperHello>([&](auto d) { client->hello(d); }).hasValue());
  EXPECT_EQ(client->generation(), 2);
  EXPECT_EQ(interruptionsAfterSettling(), 0u);
}

TEST_F(HelperClientTest, ALabelThatCannotNameTheFolderIsRefused) {
  auto refused = HelperClient::create(clientIO.io.get_executor(), main, "../etc", "com.tovik.vpn.helper",
                                      clientOptions(run.root, &log));
  auto error = errorOf<HelperClientError>(call<HelperHello>([&](auto d) { refused->hello(d); }));
  EXPECT_EQ(error.kind(), HelperClientError::Kind::invalidLabel);
  EXPECT_EQ(refused->generation(), 0);
}

// A server whose listener runs as nobody: bound as root in the root-owned
// folder, then listening after dropping to uid 65534, so the kernel reports
// nobody as the peer.
TEST(HelperClientPeerTest, AListenerThatIsNotRootIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a listener of another user";
  RunFolder run;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, run.socket().c_str(), sizeof address.sun_path - 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(10);
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
      _exit(11);
    if (listen(fd, 4) != 0) _exit(12);
    if (write(ready[1], "r", 1) != 1) _exit(13);
    for (;;) pause();
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  {
    ManualExecutor main;
    IOThread io;
    auto client = HelperClient::create(io.io.get_executor(), main, kLabel, "com.tovik.vpn.helper",
                                       clientOptions(run.root, nullptr));
    auto error = errorOf<HelperSocketError>(await<HelperHello>(main, [&](auto d) { client->hello(d); }));
    EXPECT_EQ(error.kind(), HelperSocketError::Kind::untrustedServer) << error.what();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace tovik
