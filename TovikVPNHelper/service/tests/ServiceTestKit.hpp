// What the tunnel-service tests share: a scripted engine process, a recording
// network guard, logger and subscriber, sample start requests, and a fixture
// that builds the service over them, with a virtual clock, on an io_context
// that the test runs itself, one step at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "TovikVPNHelper/service/TunnelService.hpp"
#include "TovikVPNHelper/service/tests/TestRun.hpp"
#include "platform/paths/Paths.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::testing {

namespace fs = std::filesystem;

// An engine supervisor that does what the test scripts and reports what the
// test makes it report, through the service's output callback.
class FakeProcess final : public TunnelProcess {
 public:
  // The defaults describe an engine that starts cleanly as process 4242 and has asked nothing. The
  // process takes its own copy, so changing a script after the process was made has no effect on
  // it.
  struct Script {
    // An empty value makes an engine that starts but never gives a pid.
    std::optional<std::int32_t> pid = 4242;
    std::optional<std::string> startError;  // start() throws TunnelProcessError with it
    // The challenge IDs that answer() accepts, each of them once.
    std::set<std::string> openQuestions;
  };

  FakeProcess(Script script, SupervisorOutputHandler output) : script_(std::move(script)), output_(std::move(output)) {}

  // Empty until start() has succeeded. stop() does not clear it, so a stopped process still gives
  // its pid.
  std::optional<std::int32_t> pid() const override { return started_ ? script_.pid : std::nullopt; }
  void start() override {
    // Runs before the scripted error is thrown, so the hook also sees starts that fail.
    if (onStart) onStart();
    // Throwing here leaves started_ false, and pid() then stays empty.
    if (script_.startError) throw TunnelProcessError(*script_.startError);
    started_ = true;
  }
  void send(const BridgeInput& input) override { sent.push_back(input); }
  bool answer(const std::string& challengeID, const std::optional<SecretString>& response) override {
    // Recorded before the ID is checked, so refused answers are in the list too.
    answers.emplace_back(challengeID, response);
    // Erasing makes a question answerable once: with "q1" open, the first answer for it gives true
    // and a second one false.
    return script_.openQuestions.erase(challengeID) > 0;
  }
  void stop(std::function<void()> done) override {
    ++stops;
    // Completes before stop() returns and reports no exit. A test that wants the service to see
    // the engine end calls exited() itself.
    done();
  }

  // Calls the service's handler directly on the test's stack. Work that the handler queues on the
  // io_context still needs the fixture's run().
  void report(SupervisorOutput output) { output_(std::move(output)); }
  template <class E>
  void event(E value) {
    report(SupervisorOutput{BridgeEvent{std::move(value)}});
  }
  void exited(std::int32_t status) { report(SupervisorOutput{SupervisorOutput::Exited{status}}); }

  std::function<void()> onStart;  // runs as start() is called
  std::vector<BridgeInput> sent;
  std::vector<std::pair<std::string, std::optional<SecretString>>> answers;
  int stops = 0;

 private:
  Script script_;
  SupervisorOutputHandler output_;
  bool started_ = false;
};

// Changes nothing on the machine: each call is recorded and answered from the public fields, which
// a test may alter between calls.
class FakeNetwork final : public NetworkGuard {
 public:
  NetworkSnapshot snapshot() override {
    // Counted before the error is thrown, so a failed snapshot counts as an attempt.
    ++snapshots;
    if (snapshotError) throw std::runtime_error(*snapshotError);
    return snapshotValue;
  }
  std::optional<std::string> publish(const TunnelInfo& info) override {
    published.push_back(info);
    return publishNote;
  }
  std::vector<std::string> verify(const TunnelInfo& info) override {
    verified.push_back(info);
    return problems;
  }
  std::vector<std::string> restore(const NetworkSnapshot& snapshot, const std::optional<TunnelInfo>& info) override {
    restored.emplace_back(snapshot, info);
    // Looks at the disk at the moment of the call, because afterwards the test could not tell
    // whether the file was removed before or after the restore. With no path set, nothing is
    // recorded.
    if (!stateFile.empty()) stateFileWhileRestoring.push_back(fs::exists(stateFile));
    return restoreNotes;
  }

  // One device has a DNS server and the other an empty list, so both forms pass through whatever
  // saves and restores the snapshot.
  NetworkSnapshot snapshotValue{{{"eth0", {"192.0.2.53"}}, {"wlan0", {}}}, "192.0.2.1", "eth0"};
  std::optional<std::string> snapshotError;
  std::optional<std::string> publishNote;
  std::vector<std::string> problems;
  std::vector<std::string> restoreNotes;

  int snapshots = 0;
  std::vector<TunnelInfo> published;
  std::vector<TunnelInfo> verified;
  std::vector<std::pair<NetworkSnapshot, std::optional<TunnelInfo>>> restored;
  // Whether the state file was there at each restore: it goes only after.
  fs::path stateFile;
  std::vector<bool> stateFileWhileRestoring;
};

class RecordingLogger final : public SystemLogger {
 public:
  // Copies the text, since a string_view need not outlive the call.
  void log(Level level, std::string_view message) override { lines.emplace_back(level, std::string(message)); }
  // Matches the level and the whole message; part of a message is not enough.
  bool has(Level level, const std::string& message) const {
    return std::find(lines.begin(), lines.end(), std::make_pair(level, message)) != lines.end();
  }
  std::vector<std::pair<Level, std::string>> lines;
};

class RecordingSubscriber final : public TunnelSubscriber {
 public:
  void send(const TunnelEvent& event) override { events.push_back(event); }
  std::vector<TunnelEvent> events;
};

inline TunnelInfo tunnelInfo(std::string ifname = "tun0") {
  TunnelInfo info;
  info.ifname = std::move(ifname);
  info.ipv4 = TunnelInfo::IPv4{"10.8.0.2", "255.255.255.0"};
  info.dns = std::vector<std::string>{"10.8.0.1", "10.8.0.53"};
  return info;
}

inline TunnelStartRequest openConnectRequest(UUID id = UUID::random()) {
  // The first byte is 7 and the other 31 are zero: a fixed digest, so the pin is the same in every
  // request.
  const std::uint8_t digest[32] = {7};
  AuthResult result{VPNProtocol::gp, SecretString("authcookie=0123456789abcdef"),
                    *URL::fromString("https://vpn.example.com/ssl-vpn"), "vpn.example.com",
                    CertificatePin::fromSHA256(digest, sizeof digest), ResolvePin{"vpn.example.com", "192.0.2.10"}};
  // The second UUID is new on each call, so two requests made with the same `id` still differ.
  return TunnelStartRequest{id, UUID::random(), std::move(result), 1400, true, LogLevel::debug};
}

inline TunnelStartRequest ipsecRequest(UUID id = UUID::random()) {
  IPsecStart start;
  start.gateway = "vpn.example.com";
  start.username = "alice";
  start.password = SecretString("xauth-secret");
  start.preSharedKey = SecretString("psk-secret");
  // Starts from the OpenConnect request so that everything but the credentials has the same form;
  // assigning them below replaces the AuthResult.
  TunnelStartRequest request = openConnectRequest(id);
  request.credentials = start;
  return request;
}

inline TunnelStartRequest openVPNRequest(UUID id = UUID::random()) {
  OpenVPNStart start;
  start.config =
      "client\ndev tun\nremote vpn.example.com 1194\nauth-user-pass\npeer-fingerprint "
      "46:69:AF:A6:76:1F:6E:7A:11:B6:86:4D:FA:0A:23:5D:5D:CB:0D:E6:14:3D:FA:7F:71:D1:4C:5B:7F:ED:06:3F\n";
  start.username = "alice";
  start.password = SecretString("openvpn-secret");
  TunnelStartRequest request = openConnectRequest(id);
  request.credentials = start;
  return request;
}

// The service over fakes, in a temporary root. Factories record what they
// were given and hand out FakeProcess values scripted by `nextScript`.
class ServiceFixture : public ::testing::Test {
 protected:
  // Two different users. startTunnel() uses the first by default, which leaves the second for
  // calls by someone who does not own the tunnel.
  static constexpr uid_t kOwner = 501;
  static constexpr uid_t kOther = 502;
  static constexpr const char* kBuildID = "0123456789abcdef";

  // Runs once the members below are built, so the environment can share them. A test that wants a
  // different environment changes it before its first service() call, which hands it to the
  // service.
  ServiceFixture() {
    network->stateFile = paths.tunnelStateFile();
    environment = makeEnvironment();
  }

  // The closures hold `this`, so the fixture must outlive the service they are given to. The
  // network, logger and clock are shared pointers, which lets the test watch the same objects that
  // the service uses.
  TunnelService::Environment makeEnvironment() {
    TunnelService::Environment env;
    env.stageEngine = [this]() -> StagedEngine {
      // Counts attempts, including those that end in stagingError.
      ++stagings;
      if (stagingError) throw std::runtime_error(*stagingError);
      // Only names the folder; nothing is staged on disk here.
      return StagedEngine{stagedRoot(), kBuildID};
    };
    env.makeProcess = [this](const fs::path& bridge, ConnectStart start, SupervisorOutputHandler output) {
      // Recorded before made() can throw. After a factoryError this list therefore has an entry
      // with no matching one in `processes`, and the same holds for the other two factories.
      connectStarts.push_back(start);
      executables.push_back({bridge});
      return made(std::move(output));
    };
    env.makeIPsecProcess = [this](const fs::path& charon, const fs::path& configuration, IPsecStart start,
                                  SupervisorOutputHandler output) {
      ipsecStarts.push_back(start);
      executables.push_back({charon, configuration});
      return made(std::move(output));
    };
    env.makeOpenVPNProcess = [this](const fs::path& openvpn, const fs::path& dnsHook, OpenVPNStart start,
                                    LogLevel level, SupervisorOutputHandler output) {
      openVPNStarts.emplace_back(start, level);
      executables.push_back({openvpn, dnsHook});
      return made(std::move(output));
    };
    env.network = network;
    env.stateFile = StateFile(paths.tunnelStateFile());
    env.waitForOrphan = [this](StateFile::Bridge bridge) -> asio::awaitable<std::optional<std::string>> {
      // This lambda is not a coroutine itself, so the bridge is recorded as soon as it is called,
      // before the returned operation is awaited.
      orphans.push_back(bridge);
      return orphanNote(orphanGate);
    };
    env.logger = logger;
    env.clock = clock;
    return env;
  }

  // Static, with the gate passed by value: the suspended coroutine owns its timer and refers to
  // neither the fixture nor the lambda.
  static asio::awaitable<std::optional<std::string>> orphanNote(std::shared_ptr<asio::steady_timer> gate) {
    if (gate) {
      asio::error_code ignored;
      // cancel() ends the wait with an error code. Redirecting it keeps it from being thrown, so
      // the coroutine goes on to its note.
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return "the previous bridge took its tunnel down";
  }

  std::shared_ptr<TunnelService> service() {
    // Created on first use and kept. After dropService() the next call builds a new service over
    // the same state file, as a restarted helper would find it.
    if (!service_) service_ = TunnelService::create(io.get_executor(), environment);
    return service_;
  }
  void dropService() {
    service_.reset();
    // Runs the handlers that are ready, so that those still holding the service can finish and let
    // go of it.
    drain(io);
  }

  fs::path stagedRoot() const { return paths.enginesFolder() / kBuildID; }

  // Does not move time: a sleep on the virtual clock wakes only through clock->advance().
  void run() { drain(io); }

  template <class T>
  T await(asio::awaitable<T> operation) {
    auto pending = launch(io, std::move(operation));
    run();
    // An operation that is still waiting fails the test here, and get() then throws, so the test
    // cannot go on with a missing value.
    EXPECT_TRUE(pending->done) << "the operation is still waiting";
    return pending->get();
  }
  void await(asio::awaitable<void> operation) {
    auto pending = launch(io, std::move(operation));
    run();
    EXPECT_TRUE(pending->done) << "the operation is still waiting";
    pending->get();
  }
  template <class T>
  HelperFailure refusal(asio::awaitable<T> operation) {
    // For operations expected to be refused: failure() also fails the test if the operation
    // succeeds or throws something other than a HelperFailure.
    auto pending = launch(io, std::move(operation));
    run();
    return pending->failure();
  }

  // Starts a tunnel and gives its process.
  std::shared_ptr<FakeProcess> startTunnel(const TunnelStartRequest& request, uid_t owner = kOwner) {
    // await() rethrows a refusal, so the line below is reached only after a successful start, with
    // the process its factory added last.
    await(service()->start(request, owner));
    return processes.back();
  }

  std::shared_ptr<RecordingSubscriber> subscribe(uid_t owner, std::int64_t after = 0,
                                                 std::vector<TunnelEvent>* backlog = nullptr) {
    auto subscriber = std::make_shared<RecordingSubscriber>();
    // Events returned by the call itself go to `backlog`, or are dropped if it is null; those sent
    // later are found in the subscriber's `events`.
    auto events = await(service()->subscribe(UUID::random(), owner, after, subscriber));
    if (backlog) *backlog = std::move(events);
    return subscriber;
  }

  // Reads the disk anew on each call, apart from the service's own StateFile.
  std::optional<StateFile::Contents> stateFile() const { return StateFile(paths.tunnelStateFile()).read(); }

  // Declared before `paths`, which is built from it. Members are destroyed in reverse order, so
  // service_ is released first, while the io_context and the folder still exist.
  TempDir root{"tovik-service"};
  Paths paths = Paths::under(root.path(), "com.tovik.test.helper");
  asio::io_context io;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<asio::steady_timer> orphanGate;  // set: recovery's orphan ending waits for its cancel()

  TunnelService::Environment environment;
  FakeProcess::Script nextScript;
  // Stays set until the test clears it, unlike factoryError, which is used up by one call.
  std::optional<std::string> stagingError;
  std::optional<std::string> factoryError;  // the next factory call throws it

  int stagings = 0;
  std::vector<std::shared_ptr<FakeProcess>> processes;
  std::vector<ConnectStart> connectStarts;
  std::vector<IPsecStart> ipsecStarts;
  std::vector<std::pair<OpenVPNStart, LogLevel>> openVPNStarts;
  std::vector<std::vector<fs::path>> executables;
  std::vector<StateFile::Bridge> orphans;
  // The state file as each process found it when it was started.
  std::vector<std::optional<StateFile::Contents>> stateAtStart;

 private:
  std::shared_ptr<TunnelProcess> made(SupervisorOutputHandler output) {
    // The exchange empties the field before throwing, so a retry by the service gets a process.
    if (auto error = std::exchange(factoryError, std::nullopt)) throw std::runtime_error(*error);
    auto process = std::make_shared<FakeProcess>(nextScript, std::move(output));
    // Since start() runs this hook first, a start scripted to fail also leaves an entry, empty if
    // there was no readable state file.
    process->onStart = [this] { stateAtStart.push_back(stateFile()); };
    // A script serves one process; the next gets the defaults unless the test sets it again.
    nextScript = FakeProcess::Script{};
    processes.push_back(process);
    return process;
  }

  std::shared_ptr<TunnelService> service_;
};

}  // namespace tovik::testing
