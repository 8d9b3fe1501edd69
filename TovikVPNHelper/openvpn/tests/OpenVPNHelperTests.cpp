// OpenVPN end to end: the real root helper (tovik-test-helper) in the lab's
// client namespace, driven over its socket as the app drives it, stages
// openvpn and starts it through the OpenVPN supervisor against the lab's
// openvpn 2.6 server. Each sign-in reaches "connected" with the tunnel
// information and the DNS the hook left, published in the helper's
// resolv.conf, and a stop puts the network back. A helper killed with SIGKILL
// mid-tunnel and started again ends the orphaned openvpn and restores the
// network, five times over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "TovikVPNHelper/openvpn/tests/OpenVPNServerLab.hpp"
#include "TovikVPNHelper/service/StateFile.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = ConnectionStage;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOriginalResolvConf = "nameserver 192.0.2.53\n";

// A zombie or a process that became another program is no openvpn.
bool runsOpenVPN(pid_t pid) {
  std::error_code error;
  // The error code keeps a vanished process from throwing: its link can't be read, so the answer
  // is false. The name is searched, not compared, so "openvpn (deleted)", which Linux shows once
  // the binary is unlinked, still counts.
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && exe.filename().string().find("openvpn") != std::string::npos;
}

// Each test gets a server, a helper in that server's client namespace and a socket connection
// subscribed to its events. The wait functions append what they read to events_, and the expect
// functions judge that history. Their ASSERTs leave just the function they stand in, so a test
// goes on after one fails.
class OpenVPNHelperTest : public ::testing::Test {
 protected:
  // A skip here returns before anything is built and keeps the test body from running, so the
  // tests can dereference the optionals without a check.
  void SetUp() override {
    if (auto reason = HelperLab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (auto reason = OpenVPNServerLab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    server_.emplace();
    helper_.emplace(server_->peer().lab(), server_->peer().client());
    fs::create_directories(helper_->root() / "etc");
    std::ofstream(resolvConf()) << kOriginalResolvConf;
    // The client's network: a default route through the server's side, which
    // the tunnels here replace (redirect-gateway def1).
    server_->peer().lab().ip(server_->peer().client(), {"route", "add", "default", "via", "10.203.0.1"});
    // Comes last: the resolver file and the default route have to be in place before the helper
    // runs, as they are the state it must later put back.
    startHelper();
  }

  // Also used after a kill, where it replaces the connection to the dead process with a new, newly
  // subscribed one. Subscribing comes before any tunnel starts, because the wait functions rely on
  // pushed events.
  void startHelper() {
    helper_->start();
    client_.emplace(helper_->connect());
    auto backlog = client_->call<HelperResponse<std::vector<TunnelEvent>>>(
        "subscribe", XPCPayload::encode(EventSubscription{std::numeric_limits<std::int64_t>::max()}));
    ASSERT_TRUE(backlog.isSuccess()) << helper_->log();
  }

  fs::path resolvConf() const { return helper_->root() / "etc/resolv.conf"; }

  // A full tunnel: its DNS servers answer every query, so the helper
  // publishes them in its resolv.conf.
  OpenVPNStart fullTunnel(const std::string& username, const std::string& extra = "",
                          const fs::path& key = {}) const {
    // The newline after def1 lets `extra` begin a line of its own; a directive passed in it brings
    // its own line end.
    return server_->startFor(username, "redirect-gateway def1\n" + extra, key);
  }

  // Returns the random session ID, which stop, reconnect and answer calls need to name this
  // tunnel. A refused start is an EXPECT failure, since ASSERT can't be used in a function that
  // returns a value.
  UUID startTunnel(OpenVPNStart start) {
    TunnelStartRequest request{.sessionID = UUID::random(),
                               .profileID = UUID::random(),
                               .credentials = std::move(start),
                               .mtu = std::nullopt,
                               .disableUDP = false,
                               .logLevel = LogLevel::info};
    auto started = client_->call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(request), 60s);
    EXPECT_TRUE(started.isSuccess()) << helper_->log();
    // Drops the history of an earlier tunnel. In the test with five rounds, the TunnelInfo of
    // round one would otherwise hide that round two reported none.
    events_.clear();
    return request.sessionID;
  }

  // Reads pushed events until one passes `done`; false when none does in time.
  bool waitForEvent(const std::function<bool(const TunnelEvent&)>& done, lab::Clock::duration within = 60s) {
    // The deadline is fixed once and each read gets what is left of it, so a stream of log events
    // can't prolong the wait: after 20 s of a 60 s limit, the next read waits 40 s at most.
    auto deadline = lab::Clock::now() + within;
    while (lab::Clock::now() < deadline) {
      auto event = client_->nextEvent<TunnelEvent>(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - lab::Clock::now()));
      if (!event) return false;
      // Stored before `done` sees it, so after a true result events_.back() is the event that
      // matched. Callers depend on this.
      events_.push_back(*event);
      if (done(*event)) return true;
    }
    return false;
  }
  // Also true when the tunnel ended, so that a failed sign-in is reported at once and not after
  // the full timeout. A caller that needs the stage itself must look at events_.back().
  bool waitForStage(S stage) {
    return waitForEvent([&](const TunnelEvent& event) {
      const auto* reached = std::get_if<ConnectionStage>(&event.kind);
      return (reached && *reached == stage) || std::holds_alternative<TunnelEvent::Ended>(event.kind);
    });
  }
  // Empty when the tunnel ended or the time ran out before a question came; the result of the wait
  // adds nothing to that.
  std::optional<TunnelChallenge> waitForQuestion() {
    std::optional<TunnelChallenge> asked;
    waitForEvent([&](const TunnelEvent& event) {
      if (const auto* challenge = std::get_if<TunnelChallenge>(&event.kind)) asked = *challenge;
      return asked || std::holds_alternative<TunnelEvent::Ended>(event.kind);
    });
    return asked;
  }
  bool answer(const UUID& session, const std::string& id, const std::string& response) {
    return client_
        ->call<HelperResponse<bool>>("answerChallenge",
                                     XPCPayload::encode(TunnelChallengeAnswer{session, id, SecretString(response)}))
        .get();
  }

  // The text for failure messages: log lines and end errors from the events read so far, then the
  // helper's own log.
  std::string describe() const {
    std::string text;
    for (const auto& event : events_) {
      if (const auto* log = std::get_if<LogEvent>(&event.kind)) text += log->message + "\n";
      if (const auto* ended = std::get_if<TunnelEvent::Ended>(&event.kind); ended && ended->error)
        text += "ended: " + std::string(rawValue(ended->error->code)) + " " + ended->error->detail.value_or("") + "\n";
    }
    return text + helper_->log();
  }

  // Connected as the user sees it: the tunnel information with the hook's
  // DNS, published in the system's resolver configuration.
  void expectConnected() {
    ASSERT_TRUE(waitForStage(S::connected)) << describe();
    // waitForStage accepts an end too, so this tells the two apart.
    ASSERT_FALSE(std::holds_alternative<TunnelEvent::Ended>(events_.back().kind)) << describe();
    // The last report wins: after a reconnect events_ still holds the one from the first
    // connection.
    std::optional<TunnelInfo> info;
    for (const auto& event : events_)
      if (const auto* reported = std::get_if<TunnelInfo>(&event.kind)) info = *reported;
    ASSERT_TRUE(info) << describe();
    EXPECT_THAT(info->ifname, ::testing::MatchesRegex("tun[0-9]+"));
    EXPECT_EQ(info->dns, std::vector<std::string>{"10.8.0.53"});
    EXPECT_EQ(info->domains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(info->splitInclude, std::nullopt) << "a full tunnel";
    // Kept for expectNetworkRestored, which looks for the device by name once it should be gone.
    device_ = info->ifname;
    // Polled, because the helper is another process and the file may change after the event was
    // read.
    EXPECT_TRUE(lab::waitUntil([&] { return readAll(resolvConf()).find("nameserver 10.8.0.53") != std::string::npos; },
                               10s))
        << readAll(resolvConf()) << describe();
  }

  // The network as it was before the tunnel: resolv.conf, the default route
  // and no tun device.
  void expectNetworkRestored() {
    // This is the one check that waits. Those after it look once, so device, route and dns.json
    // must be in order by the time the file is back.
    EXPECT_TRUE(lab::waitUntil([&] { return readAll(resolvConf()) == kOriginalResolvConf; }, 20s))
        << readAll(resolvConf()) << helper_->log();
    // Uses run, not mustRun, because the command is meant to fail: ip exits with an error for a
    // device that doesn't exist.
    auto link = server_->peer().lab().run(server_->peer().client(), {.argv = {"ip", "link", "show", "dev", device_}});
    EXPECT_FALSE(link.ok()) << link.output;
    // The whole output is compared, with the space ip prints at the end, so a second default route
    // would fail as well as a missing one.
    EXPECT_EQ(server_->peer().lab().mustRun(server_->peer().client(), {.argv = {"ip", "route", "show", "default"}}),
              "default via 10.203.0.1 dev to-server \n");
    EXPECT_FALSE(fs::exists(helper_->paths().openvpnRunFolder() / "dns.json"));
  }

  void stopAndExpectRestored(const UUID& session) {
    // The reply only accepts the stop; the Ended event marks its completion, and a requested stop
    // must carry no error.
    EXPECT_TRUE(client_->call<HelperResponse<bool>>("stopTunnel", XPCPayload::encode(TunnelReference{session})).get());
    ASSERT_TRUE(waitForEvent([](const TunnelEvent& event) {
      return std::holds_alternative<TunnelEvent::Ended>(event.kind);
    })) << describe();
    EXPECT_EQ(std::get<TunnelEvent::Ended>(events_.back().kind).error, std::nullopt) << describe();
    expectNetworkRestored();
  }

  // Members are destroyed in reverse order: the connection first, then the helper, then the server
  // whose lab the helper was built from.
  std::optional<OpenVPNServerLab> server_;
  std::optional<HelperLab> helper_;
  std::optional<HelperLab::Client> client_;
  std::vector<TunnelEvent> events_;
  // The name checked when a tunnel ends before it reported one, as with the hostile user name.
  std::string device_ = "tun0";
};

TEST_F(OpenVPNHelperTest, UserNameAndPassword) {
  auto session = startTunnel(fullTunnel("alice"));
  expectConnected();
  stopAndExpectRestored(session);
}

TEST_F(OpenVPNHelperTest, StaticChallenge) {
  auto start = fullTunnel("sc", "static-challenge \"Enter PIN\" 1\n");
  // The PIN travels in the start request, so no question has to be answered here.
  start.challengeResponse = SecretString("123456");
  auto session = startTunnel(start);
  expectConnected();
  stopAndExpectRestored(session);
}

TEST_F(OpenVPNHelperTest, CRV1ChallengeAnsweredThroughTheHelper) {
  auto session = startTunnel(fullTunnel("crv"));
  auto question = waitForQuestion();
  ASSERT_TRUE(question) << describe();
  EXPECT_EQ(question->kind, TunnelChallenge::Kind::question);
  EXPECT_EQ(question->text, "Enter the code");
  EXPECT_TRUE(answer(session, question->id, "4242"));
  expectConnected();
  // Two sign-ins: the start's account draws the challenge, and the answer goes out under the name
  // the server chose, crvuser. A third line would mean the plain account was sent again.
  EXPECT_EQ(server_->signIns(), "crv\ncrvuser\n");
  stopAndExpectRestored(session);
}

TEST_F(OpenVPNHelperTest, PrivateKeyWithAPassphrase) {
  auto session = startTunnel(fullTunnel("alice", "", server_->encryptedKey()));
  auto question = waitForQuestion();
  ASSERT_TRUE(question) << describe();
  EXPECT_EQ(question->kind, TunnelChallenge::Kind::keyPassword);
  EXPECT_TRUE(answer(session, question->id, "keypass"));
  expectConnected();
  stopAndExpectRestored(session);
}

TEST_F(OpenVPNHelperTest, AReconnectGoesBackToTLSAndComesBackConnected) {
  auto session = startTunnel(fullTunnel("alice"));
  expectConnected();
  // events_ isn't cleared by a reconnect, so this index separates the stages of the second
  // connection from those of the first.
  const auto before = events_.size();
  EXPECT_TRUE(
      client_->call<HelperResponse<bool>>("reconnectTunnel", XPCPayload::encode(TunnelReference{session})).get());
  ASSERT_TRUE(waitForStage(S::tls)) << describe();
  expectConnected();
  std::vector<S> stages;
  for (auto it = events_.begin() + static_cast<long>(before); it != events_.end(); ++it)
    if (const auto* stage = std::get_if<ConnectionStage>(&it->kind)) stages.push_back(*stage);
  // The list begins at tls: the reconnect goes through no resolve stage.
  EXPECT_EQ(stages, (std::vector<S>{S::tls, S::auth, S::tunnel, S::routesDNS, S::connected}));
  EXPECT_EQ(server_->signIns(), "alice\nalice\n") << "the saved password, asked for again, without a question";
  stopAndExpectRestored(session);
}

TEST_F(OpenVPNHelperTest, AHostileCRV1UserNameEndsTheTunnelWithoutACommandReachingOpenVPN) {
  // The session ID isn't kept, since this tunnel ends by itself and is never stopped.
  startTunnel(fullTunnel("evil"));
  ASSERT_TRUE(waitForEvent([](const TunnelEvent& event) {
    return std::holds_alternative<TunnelEvent::Ended>(event.kind);
  })) << describe();
  const auto& ended = std::get<TunnelEvent::Ended>(events_.back().kind);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->code, ConnectionError::Code::protocolError);
  std::vector<std::string> commands;
  for (const auto& event : events_)
    if (const auto* log = std::get_if<LogEvent>(&event.kind); log && log->message.rfind("MANAGEMENT: CMD '", 0) == 0)
      commands.push_back(log->message);
  // The first account is sent as a username and then a password command. Had the server's name
  // been passed on, another username command would follow.
  EXPECT_EQ(commands.back(), "MANAGEMENT: CMD 'password [...]'") << "nothing after the first account";
  for (const auto& command : commands) EXPECT_THAT(command, Not(HasSubstr("signal")));
  expectNetworkRestored();
}

// A client's configuration with a directive that runs a program is refused
// before anything is staged (the supervisor checks it once more itself).
TEST_F(OpenVPNHelperTest, AScriptDirectiveSentByAClientNeverRuns) {
  // Touching this file is all the directive would do, so its absence shows that the program didn't
  // run.
  const fs::path marker = server_->scripts() / "ran";
  auto start = fullTunnel("alice");
  start.config = "up \"/bin/touch " + marker.string() + "\"\n" + start.config;
  // Built by hand because startTunnel expects success, and here the reply must be a HelperFailure.
  TunnelStartRequest request{.sessionID = UUID::random(),
                             .profileID = std::nullopt,
                             .credentials = start,
                             .mtu = std::nullopt,
                             .disableUDP = false,
                             .logLevel = LogLevel::info};
  auto refused = client_->call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(request), 60s);
  ASSERT_FALSE(refused.isSuccess());
  EXPECT_EQ(std::get<HelperFailure>(refused.value()).code, HelperFailure::invalidRequest);
  EXPECT_FALSE(fs::exists(helper_->paths().tunnelStateFile()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(readAll(resolvConf()), kOriginalResolvConf);
}

TEST_F(OpenVPNHelperTest, AHelperKilledMidTunnelEndsTheOrphanAndRestoresTheNetworkWhenItStartsAgain) {
  // The rounds share one server and one client network, so anything a recovery leaves behind is
  // there when the next round starts.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startTunnel(fullTunnel("alice"));
    expectConnected();
    auto state = StateFile(helper_->paths().tunnelStateFile()).read();
    ASSERT_TRUE(state && state->bridge) << "the running openvpn is recorded";
    const pid_t openvpn = state->bridge->pid;
    // Without this, the later check that the process is gone would also pass for a wrong pid.
    ASSERT_TRUE(runsOpenVPN(openvpn));

    // SIGKILL can't be caught, so the helper gets no chance to clean up, and the state file is
    // what remains of its record.
    helper_->process().signal(SIGKILL);
    ASSERT_TRUE(helper_->waitForExit(10s));
    EXPECT_THAT(readAll(resolvConf()), HasSubstr("nameserver 10.8.0.53")) << "nothing restored the network yet";

    startHelper();
    // Looked at once, without polling: ending the orphan and removing the state file must be
    // finished by the time the new helper has answered the subscription.
    EXPECT_FALSE(runsOpenVPN(openvpn)) << "the orphaned openvpn still runs";
    EXPECT_FALSE(fs::exists(helper_->paths().tunnelStateFile()));
    expectNetworkRestored();
    EXPECT_THAT(readAll(resolvConf()), Not(HasSubstr("10.8.0.53")));
    // A failed ASSERT inside a helper function doesn't leave this loop, so the break keeps later
    // rounds from running on a broken state.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tovik::testing
