// The supervisor driving the real openvpn 2.6 against an openvpn 2.6 server
// in the lab's namespaces: each sign-in the helper offers (password, static
// challenge, CRV1 answered through answer(), a key passphrase), a reconnect,
// a reconnection after a TCP server restarts (also one that voids the
// session token it gave out), a rogue management peer, and a server that
// tries to inject a command through a CRV1 user name.
//
// openvpn runs in the client namespace with a private /run (the lab's run/),
// so the DNS hook's /run/tovikvpn-openvpn is the supervisor's run folder.
#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>

#include "TovikVPNHelper/openvpn/tests/OpenVPNTestSupport.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "platform/paths/Paths.hpp"
#include "TovikVPNHelper/openvpn/tests/OpenVPNServerLab.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = ConnectionError::Code;
using S = ConnectionStage;
using ::testing::HasSubstr;

const char* const kHook = TOVIK_BINARY_DIR "/libexec/tovik-ovpn-dns";

class OpenVPNLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = OpenVPNServerLab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (::access(kHook, X_OK) != 0) GTEST_SKIP() << kHook << " is not built";
    server_.emplace();
    peer_ = &server_->peer();
  }

  void TearDown() override {
    if (supervisor_ && !recorder_.outputs().empty() && !exitOf(recorder_.outputs())) {
      Completions stops;
      supervisor_->stop(stops.next());
      stops.waitFor(1, 20s);
    }
    supervisor_.reset();
  }

  fs::path pki() const { return server_->pki(); }
  Paths paths() const { return Paths::under(peer_->folder()); }
  OpenVPNStart startFor(const std::string& username, const std::string& extra = "", const fs::path& key = {}) {
    return server_->startFor(username, extra, key);
  }

  void make(OpenVPNStart start, const fs::path& openvpn = "/usr/sbin/openvpn", LogLevel logLevel = LogLevel::info) {
    supervisor_ = std::make_unique<OpenVPNSupervisor>(context_.executor(), openvpn, kHook, std::move(start), "0.4.0",
                                                      logLevel, paths().openvpnRunFolder(), recorder_.handler());
  }

  // start() on a thread in the client namespace whose /run is the lab's, so
  // that openvpn and its hook live there.
  void start() {
    std::exception_ptr failure;
    const fs::path run = peer_->folder() / "run";
    auto thread = peer_->client().thread([&] {
      try {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
            ::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
          throw std::system_error(errno, std::generic_category(), "a private /run");
        supervisor_->start();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
  }

  bool waitFor(const std::function<bool(const std::vector<SupervisorOutput>&)>& done,
               std::chrono::milliseconds within = 45s) {
    return waitForOutputs(recorder_, done, within);
  }
  bool waitForConnected(std::size_t times = 1) {
    return waitFor([&](const auto& outputs) { return timesReached(outputs, S::connected) >= times || exitOf(outputs); });
  }
  bool waitForQuestion(std::size_t count = 1) {
    return waitFor([&](const auto& outputs) { return challengesOf(outputs).size() >= count || exitOf(outputs); });
  }

  // What the user of a connected tunnel sees: the information with the DNS
  // the hook left, and a device of that name in the client namespace.
  void expectConnectedTunnel() {
    auto outputs = recorder_.outputs();
    ASSERT_EQ(timesReached(outputs, S::connected), 1u) << describe(outputs);
    auto tunnels = tunnelsOf(outputs);
    ASSERT_FALSE(tunnels.empty());
    const TunnelInfo& info = tunnels.back();
    EXPECT_THAT(info.ifname, ::testing::MatchesRegex("tun[0-9]+"));
    ASSERT_TRUE(info.ipv4);
    EXPECT_THAT(info.ipv4->address, ::testing::StartsWith("10.8.0."));
    EXPECT_EQ(info.ipv4->netmask, "255.255.255.0");
    EXPECT_EQ(info.dns, std::vector<std::string>{"10.8.0.53"});
    EXPECT_EQ(info.domains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(info.splitInclude, std::vector<std::string>{"10.99.0.0/16"});
    EXPECT_TRUE(fs::exists(paths().openvpnRunFolder() / "dns.json"));
    EXPECT_THAT(peer_->lab().mustRun(peer_->client(), {.argv = {"ip", "-o", "addr", "show", "dev", info.ifname}}),
                HasSubstr(info.ipv4->address + "/24"));
  }

  // Stop, and what it leaves: only the exit after it, no dns.json, no device.
  void stopAndExpectCleanEnd() {
    auto before = recorder_.outputs();
    std::string device = tunnelsOf(before).empty() ? "tun0" : tunnelsOf(before).back().ifname;
    Completions stops;
    supervisor_->stop(stops.next());
    ASSERT_TRUE(recorder_.waitForExited(20s));
    EXPECT_TRUE(stops.waitFor(1, 20s));
    auto outputs = recorder_.outputs();
    EXPECT_TRUE(errorsOf(outputs).empty()) << describe(outputs);
    EXPECT_FALSE(fs::exists(paths().openvpnRunFolder() / "dns.json")) << "the hook's down run removes it";
    EXPECT_FALSE(fs::exists(paths().openvpnRunFolder() / "management.sock"));
    auto link = peer_->lab().run(peer_->client(), {.argv = {"ip", "link", "show", "dev", device}});
    EXPECT_FALSE(link.ok()) << link.output;
  }

  void expectATunnelThatSurvivesATCPServerRestart(const std::string& extra);

  static std::string describe(const std::vector<SupervisorOutput>& outputs) {
    std::string text;
    for (const auto& log : logsOf(outputs)) text += log.message + "\n";
    for (const auto& error : errorsOf(outputs)) text += "error: " + std::string(rawValue(error.code)) + " " +
                                                        error.message.value_or("") + "\n";
    return text;
  }

  std::optional<OpenVPNServerLab> server_;
  lab::OpenVPNPeer* peer_ = nullptr;
  RunningContext context_;
  OutputRecorder recorder_;
  std::unique_ptr<OpenVPNSupervisor> supervisor_;
};

TEST_F(OpenVPNLabTest, UserNameAndPasswordReachConnected) {
  make(startFor("alice"));
  start();
  ASSERT_TRUE(waitForConnected()) << peer_->serverLog();
  using Stages = std::vector<S>;
  EXPECT_EQ(stagesOf(recorder_.outputs()), (Stages{S::resolve, S::tls, S::auth, S::tunnel, S::routesDNS, S::connected}));
  expectConnectedTunnel();
  EXPECT_TRUE(challengesOf(recorder_.outputs()).empty());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*supervisor_->pid()) + "/cwd"), paths().openvpnRunFolder())
      << "openvpn works in its run folder";
  stopAndExpectCleanEnd();
}

TEST_F(OpenVPNLabTest, AStaticChallengeIsAnsweredFromTheStartData) {
  auto start = startFor("sc", "static-challenge \"Enter PIN\" 1\n");
  start.challengeResponse = SecretString("123456");
  make(start);
  this->start();
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  expectConnectedTunnel();
  stopAndExpectCleanEnd();
}

TEST_F(OpenVPNLabTest, ACRV1ChallengeIsAnsweredThroughAnswer) {
  make(startFor("crv"));
  start();
  ASSERT_TRUE(waitForQuestion()) << describe(recorder_.outputs());
  auto challenge = challengesOf(recorder_.outputs()).front();
  EXPECT_EQ(challenge, (TunnelChallenge{"question-1", TunnelChallenge::Kind::question, "Enter the code", true}));
  EXPECT_TRUE(supervisor_->answer(challenge.id, SecretString("4242")));
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  expectConnectedTunnel();
  EXPECT_EQ(server_->signIns(), "crv\ncrvuser\n") << "no plain password after the challenge";
  stopAndExpectCleanEnd();
}

// The answer travels to the server as a control message, and openvpn logs
// both the management command and the message it sends; neither may show
// the answer, in the clear or in base64.
TEST_F(OpenVPNLabTest, ACRTextChallengeIsAnsweredAndItsAnswerIsInNoLogLine) {
  make(startFor("crt"), "/usr/sbin/openvpn", LogLevel::debug);
  start();
  ASSERT_TRUE(waitForQuestion()) << describe(recorder_.outputs());
  auto challenge = challengesOf(recorder_.outputs()).front();
  EXPECT_EQ(challenge, (TunnelChallenge{"question-1", TunnelChallenge::Kind::question, "Your token?", true}));
  EXPECT_TRUE(supervisor_->answer(challenge.id, SecretString("tok-4711")));
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  expectConnectedTunnel();
  EXPECT_EQ(server_->responses(), "dG9rLTQ3MTE=\n");
  bool commandLogged = false;
  for (const auto& log : logsOf(recorder_.outputs())) {
    commandLogged |= log.message.rfind("MANAGEMENT: CMD 'cr-response", 0) == 0;
    EXPECT_THAT(log.message, ::testing::Not(HasSubstr("tok-4711")));
    EXPECT_THAT(log.message, ::testing::Not(HasSubstr("dG9rLTQ3MTE"))) << "the answer in base64";
  }
  EXPECT_TRUE(commandLogged) << describe(recorder_.outputs());
  stopAndExpectCleanEnd();
}

TEST_F(OpenVPNLabTest, APrivateKeyWithAPassphraseIsAskedFor) {
  make(startFor("alice", "", server_->encryptedKey()));
  start();
  ASSERT_TRUE(waitForQuestion()) << describe(recorder_.outputs());
  auto challenge = challengesOf(recorder_.outputs()).front();
  EXPECT_EQ(challenge.kind, TunnelChallenge::Kind::keyPassword);
  EXPECT_TRUE(supervisor_->answer(challenge.id, SecretString("keypass")));
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  expectConnectedTunnel();

  // The key stays loaded across the reconnection: no second question.
  supervisor_->send(BridgeInput{BridgeInput::Reconnect{}});
  ASSERT_TRUE(waitForConnected(2)) << describe(recorder_.outputs());
  EXPECT_EQ(challengesOf(recorder_.outputs()).size(), 1u);
  stopAndExpectCleanEnd();
}

TEST_F(OpenVPNLabTest, AReconnectGoesBackToTLSAndConnectsAgainWithTheSavedPassword) {
  make(startFor("alice"));
  start();
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  supervisor_->send(BridgeInput{BridgeInput::Reconnect{}});
  ASSERT_TRUE(waitForConnected(2)) << describe(recorder_.outputs());
  auto stages = stagesOf(recorder_.outputs());
  EXPECT_EQ(stages, (std::vector<S>{S::resolve, S::tls, S::auth, S::tunnel, S::routesDNS, S::connected, S::tls,
                                    S::auth, S::tunnel, S::routesDNS, S::connected}));
  EXPECT_EQ(tunnelsOf(recorder_.outputs()).size(), 2u) << "the tunnel information comes again";
  EXPECT_TRUE(challengesOf(recorder_.outputs()).empty());
  EXPECT_EQ(server_->signIns(), "alice\nalice\n");
  EXPECT_TRUE(fs::exists(paths().openvpnRunFolder() / "dns.json"));
  stopAndExpectCleanEnd();
}

// A TCP server on port 1195 with `extra` in its configuration is restarted
// under a connected tunnel, which must come back connected.
void OpenVPNLabTest::expectATunnelThatSurvivesATCPServerRestart(const std::string& extra) {
  const fs::path config = peer_->folder() / "tcp-server.conf";
  peer_->lab().writeFile(config, "dev tun\nproto tcp-server\nlocal 10.203.0.1\nport 1195\ntopology subnet\n"
                                 "server 10.9.0.0 255.255.255.0\nca " + (pki() / "ca.pem").string() +
                                     "\ncert " + (pki() / "server.pem").string() + "\nkey " +
                                     (pki() / "server.key").string() + "\ndh none\nverb 3\nscript-security 2\n"
                                     "auth-user-pass-verify " + server_->authScript().string() + " via-file\ntmp-dir " +
                                     server_->scripts().string() + "\n" + extra);
  auto startServer = [&] {
    auto server = peer_->lab().start(peer_->server(), {.argv = {"openvpn", "--config", config.string()},
                                                       .log = peer_->folder() / "tcp-server.log"});
    EXPECT_TRUE(lab::waitUntil([&] { return peer_->server().listens("tcp", 1195); }, 20s));
    return server;
  };
  auto server = startServer();
  auto start = startFor("alice");
  const std::string udp = "proto udp\nremote 10.203.0.1 1194";
  auto at = start.config.find(udp);
  ASSERT_NE(at, std::string::npos) << start.config;
  start.config.replace(at, udp.size(), "proto tcp-client\nremote 10.203.0.1 1195");
  make(start);
  this->start();
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());

  server.stop();
  ASSERT_TRUE(waitFor([](const auto& outputs) {
    auto stages = stagesOf(outputs);
    return (!stages.empty() && stages.back() == S::tls) || exitOf(outputs);
  }));
  std::this_thread::sleep_for(1s);  // the server's downtime, not a wait for readiness
  server = startServer();
  ASSERT_TRUE(waitForConnected(2)) << describe(recorder_.outputs());
  EXPECT_FALSE(exitOf(recorder_.outputs()));
  stopAndExpectCleanEnd();
}

// openvpn hands its pause between connection attempts to the management
// client; released at once, its two attempts are spent within milliseconds
// of a TCP server going away, and openvpn exits instead of reconnecting.
TEST_F(OpenVPNLabTest, OverTCPATunnelSurvivesAServerRestart) { expectATunnelThatSurvivesATCPServerRestart(""); }

// The restarted server no longer knows the session token it gave out, and
// refuses it without a reason; openvpn drops the token and asks for the
// account again, which the saved password answers.
TEST_F(OpenVPNLabTest, AServerRestartThatVoidsTheSessionTokenIsAnsweredWithTheSavedPassword) {
  expectATunnelThatSurvivesATCPServerRestart("auth-gen-token 3600\n");
  EXPECT_EQ(server_->signIns(), "alice\nalice\n");
  EXPECT_TRUE(challengesOf(recorder_.outputs()).empty());
}

// Connects to the management socket as a process other than openvpn and
// reports, once the helper closed the connection, how many bytes it got
// (or -1 when it could not connect).
class RoguePeer {
 public:
  explicit RoguePeer(const fs::path& socketPath) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      long got = -1;
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        got = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got += n;
      }
      (void)!::write(report[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~RoguePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The bytes the rogue read before its connection was closed.
  std::optional<long> result(std::chrono::seconds within) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(within).count())) != 1) return std::nullopt;
    long got = 0;
    if (::read(report_, &got, sizeof got) != sizeof got) return std::nullopt;
    return got;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST_F(OpenVPNLabTest, ARogueManagementPeerGetsNothingAndOpenVPNStillConnects) {
  // openvpn waits a moment before it runs, so the rogue is the first to connect.
  const fs::path slowOpenVPN = server_->scripts() / "openvpn";
  std::ofstream(slowOpenVPN) << "#!/bin/sh\nsleep 1\nexec /usr/sbin/openvpn \"$@\"\n";
  fs::permissions(slowOpenVPN, fs::perms::owner_all);
  make(startFor("alice"), slowOpenVPN);
  start();
  RoguePeer rogue(paths().openvpnRunFolder() / "management.sock");
  EXPECT_EQ(rogue.result(10s), 0) << "the rogue was let in or could not connect at all";
  ASSERT_TRUE(waitForConnected()) << describe(recorder_.outputs());
  RoguePeer late(paths().openvpnRunFolder() / "management.sock");
  EXPECT_EQ(late.result(10s), -1) << "after openvpn's connection the socket is gone";
  stopAndExpectCleanEnd();
}

// The server picks the CRV1 user name, which goes back to openvpn as a
// command argument: "x\"\nsignal SIGUSR2\n" would run a second command.
TEST_F(OpenVPNLabTest, AHostileCRV1UserNameIsRefusedWithoutACommandReachingOpenVPN) {
  make(startFor("evil"));
  start();
  ASSERT_TRUE(recorder_.waitForExited(45s)) << describe(recorder_.outputs());
  auto outputs = recorder_.outputs();
  auto errors = errorsOf(outputs);
  ASSERT_EQ(errors.size(), 1u) << describe(outputs);
  EXPECT_EQ(errors[0].code, Code::protocolError);
  EXPECT_TRUE(challengesOf(outputs).empty());
  // openvpn logs every management command it takes (MANAGEMENT: CMD '...').
  std::vector<std::string> commands;
  for (const auto& log : logsOf(outputs))
    if (log.message.rfind("MANAGEMENT: CMD '", 0) == 0) commands.push_back(log.message);
  EXPECT_EQ(commands, (std::vector<std::string>{"MANAGEMENT: CMD 'version \"5\"'", "MANAGEMENT: CMD 'state \"on\"'",
                                                "MANAGEMENT: CMD 'hold \"release\"'",
                                                "MANAGEMENT: CMD 'username \"Auth\" \"evil\"'",
                                                "MANAGEMENT: CMD 'password [...]'"}))
      << describe(outputs);
}

}  // namespace
}  // namespace tovik::testing
