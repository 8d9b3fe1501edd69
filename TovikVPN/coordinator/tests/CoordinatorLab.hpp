// The coordinator end to end: the real root helper (tovik-test-helper under a
// temporary root) in a lab namespace, reached through the real helper client
// over its socket; the three real sign-in engines, on an engine thread inside
// the same namespace (so the bridge they spawn reaches the gateway); a real
// keyring (a private session bus with gnome-keyring) under the profile
// store; and a scripted sign-in window that answers each question as a user
// who knows the answers would.
//
//   [client] helper, its engines; the engine thread, tovik-oc-bridge auth
//       <==veth==>
//   [server] the gateway
#pragma once

#include <gtest/gtest.h>

#include <QLocale>
#include <QSettings>

#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovikEngines/bridge/BridgeProcess.hpp"
#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/ipsec/StrongSwanEngine.hpp"
#include "TovikEngines/openconnect/OpenConnectEngine.hpp"
#include "TovikEngines/openvpn/OpenVPNEngine.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"
#include "TovikVPN/coordinator/ConnectionCoordinator.hpp"
#include "TovikVPN/coordinator/tests/CoordinatorTestKit.hpp"
#include "platform/keyring/SecretServiceKeyring.hpp"
#include "platform/keyring/tests/KeyringLab.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik::testing {

// The helper client as the coordinator reaches it, counting the starts.
class CountingHelper : public TunnelHelper {
 public:
  explicit CountingHelper(std::shared_ptr<HelperClient> client) : real_(std::move(client)) {}

  EventStream<TunnelEvent>& events() override { return real_.events(); }
  EventStream<Interruption>& interruptions() override { return real_.interruptions(); }
  void startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done) override {
    starts.push_back(request);
    real_.startTunnel(std::move(request), std::move(done));
  }
  void stopTunnel(UUID sessionID, Completion<bool> done) override { real_.stopTunnel(sessionID, std::move(done)); }
  void answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done) override {
    real_.answerChallenge(std::move(answer), std::move(done));
  }
  void currentTunnel(Completion<std::optional<TunnelStatus>> done) override { real_.currentTunnel(std::move(done)); }
  void subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done) override {
    real_.subscribe(after, std::move(done));
  }
  void reconnectTunnel(UUID sessionID, Completion<bool> done) override {
    real_.reconnectTunnel(sessionID, std::move(done));
  }

  std::vector<TunnelStartRequest> starts;

 private:
  HelperClientTunnelHelper real_;
};

// The sign-in window of a user who trusts the gateway's certificate and
// types what `typed` holds for each field; a question other than a form or
// a certificate is closed. It answers on the main thread's next turn, as a window would.
class ScriptedWindow : public ChallengePresenter {
 public:
  ScriptedWindow(MainExecutor& main, std::function<ConnectionCoordinator*()> coordinator)
      : main_(main), coordinator_(std::move(coordinator)), token_(std::make_shared<int>(0)) {}

  void show() override {
    main_.post([this, alive = std::weak_ptr<int>(token_)] {
      if (alive.lock()) answerOpenQuestion();
    });
  }
  void close() override { ++closed; }

  // What is typed into a field: by its id, else by its type.
  std::map<std::string, std::string> typed;
  std::map<AuthChallenge::Field::FieldType, std::string> typedByType;
  std::vector<AuthChallenge> asked;
  int closed = 0;

 private:
  void answerOpenQuestion() {
    ConnectionCoordinator* coordinator = coordinator_();
    if (!coordinator || !coordinator->challenge()) return;
    const AuthChallenge question = *coordinator->challenge();
    asked.push_back(question);
    if (question.kind() == AuthChallenge::Kind::serverTrust)
      return coordinator->answer(AuthAnswer{question.id, AuthAnswer::Action::trustOnce, {}, false});
    if (question.kind() != AuthChallenge::Kind::form) return coordinator->answer(std::nullopt);
    std::map<std::string, SecretString> values;
    for (const auto& field : std::get<AuthChallenge::Form>(question.content).fields) {
      auto found = typed.find(field.id);
      auto ofType = typedByType.find(field.type);
      values[field.id] = SecretString(found != typed.end()      ? found->second
                                      : ofType != typedByType.end() ? ofType->second
                                                                    : std::string());
    }
    coordinator->answer(AuthAnswer{question.id, AuthAnswer::Action::submit, std::move(values), false});
  }

  MainExecutor& main_;
  std::function<ConnectionCoordinator*()> coordinator_;
  std::shared_ptr<int> token_;
};

class CoordinatorLab {
 public:
  static constexpr auto kLimit = std::chrono::seconds(90);

  static std::string unavailableReason() { return HelperLab::unavailableReason(); }

  // The helper's bundle and root in `where`; nothing runs yet.
  CoordinatorLab(lab::Lab& lab, const lab::NetworkNamespace& where, HelperLab::Options options = {})
      : lab_(lab),
        where_(where),
        helper_(lab, where, std::move(options)),
        keyring_(main),
        profiles(folder_.path() / "profiles.json", PasswordStore(keyring_, "test.lab.password"),
                 PasswordStore(keyring_, "test.lab.psk"), PasswordStore(keyring_, "test.lab.openvpn")),
        usage(std::make_shared<UsageLog>(folder_.path() / "usage.json", UsageLog::Calendar{}, true)),
        settings_(QString::fromStdString((folder_.path() / "settings.ini").string()), QSettings::IniFormat),
        defaults_(settings_),
        openconnect_(bridgeTransports(), ServerTrustEvaluator{},
                     [probe = GatewayProbe{std::chrono::seconds(20)}](std::string host, std::int64_t port) {
                       return probe.probe(std::move(host), port);
                     }),
        engines_([&where](std::function<void()> body) { return where.thread(std::move(body)); }),
        window(main, [this] { return coordinator_.get(); }) {
    EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en"));
    defaults_.setBoolean("detailedLogs", true);
    clientThread_ = std::thread([this] { clientIO_.run(); });
  }

  ~CoordinatorLab() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- coordinator\n";
      for (const auto& line : logger.lines()) std::cerr << line << "\n";
      for (const auto& event : recorded) std::cerr << "  " << event.message << "\n";
      std::cerr << "--- helper\n" << helper_.log() << "--- helper.log\n"
                << lab::readFile(helper_.paths().helperLogFile());
    }
    endCoordinator();
    clientWork_.reset();
    clientIO_.stop();
    clientThread_.join();
  }

  HelperLab& helper() { return helper_; }
  lab::Lab& lab() { return lab_; }

  // Starts the helper (again) and waits until it serves.
  void startHelper() { helper_.start(); }
  void killHelper() {
    helper_.process().signal(SIGKILL);
    ASSERT_TRUE(helper_.waitForExit(std::chrono::seconds(10)));
  }

  // The application: a new helper client, the coordinator on it and its
  // listeners, as the app shell makes them at launch.
  ConnectionCoordinator& coordinator() {
    if (!coordinator_) {
      const auto socket = helper_.paths().helperSocket();
      HelperClient::Options options;
      options.runFolder = socket.parent_path().parent_path();
      options.bundle = CodeSigningRequirement::Bundle{"/", "ABCDE12345", {}};
      client_ = HelperClient::create(clientIO_.get_executor(), main, socket.parent_path().filename().string(),
                                     "com.tovik.vpn.helper", options);
      tunnelHelper_ = std::make_unique<CountingHelper>(client_);
      coordinator_ = std::make_unique<ConnectionCoordinator>(ConnectionCoordinator::Environment{
          main, profiles, openconnect_, strongswan_, openvpn_, engines_.io().get_executor(), *tunnelHelper_, usage,
          defaults_, logger});
      coordinator_->startListeners(nullptr);
      coordinator_->setPresenter(windowHandle_);
      phases.clear();
      coordinator_->addObserver([this](ConnectionCoordinator::Change change) {
        if (change == ConnectionCoordinator::Change::phase) phases.push_back(describe());
        if (change == ConnectionCoordinator::Change::recentLogs && !coordinator_->recentLogs().empty())
          recorded.push_back(coordinator_->recentLogs().back());
      });
    }
    return *coordinator_;
  }
  // The application quits; the helper and its tunnel go on.
  void endCoordinator() {
    coordinator_.reset();
    tunnelHelper_.reset();
    if (client_) client_->invalidate();
    client_.reset();
  }
  CountingHelper& tunnelHelper() { return *tunnelHelper_; }

  std::string describe() { return ConnectionCoordinator::describe(coordinator().phase()); }
  // Runs the main thread until `done` holds, its virtual clock kept in step
  // with the real one (the interruption listener's and the server-wait
  // timers then fire as in the application).
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    auto last = std::chrono::steady_clock::now();
    return main.runUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          main.advance(now - last);
          last = now;
          return done();
        },
        limit);
  }
  bool untilPhase(const ConnectionCoordinator::Phase& wanted, std::chrono::milliseconds limit = kLimit) {
    bool reached = until([&] { return coordinator().phase() == wanted; }, limit);
    if (!reached) ADD_FAILURE() << "phase " << describe() << ", not " << ConnectionCoordinator::describe(wanted);
    return reached;
  }
  // Waits for a phase that is not `wanted` to end the wait: failed or idle.
  bool untilSettled(std::chrono::milliseconds limit = kLimit) {
    return until(
        [&] {
          const auto& phase = coordinator().phase();
          return std::holds_alternative<ConnectionCoordinator::Connected>(phase) ||
                 std::holds_alternative<ConnectionCoordinator::Failed>(phase) ||
                 std::holds_alternative<ConnectionCoordinator::Idle>(phase);
        },
        limit);
  }

  // The phases seen, with runs of the same case at other stages kept apart.
  std::vector<std::string> phases;
  std::vector<LogEvent> recorded;
  bool wasRecorded(const std::string& message) const {
    for (const auto& event : recorded)
      if (event.message == message) return true;
    return false;
  }

  template <class T>
  T finish(MainTask<T> task) {
    return runToEnd(std::move(task), [this](const std::function<bool()>& done) { return until(done); });
  }

  ManualExecutor main;

 private:
  static OpenConnectEngine::MakeTransport bridgeTransports() {
    return [] {
      auto environment = BridgeProcess::defaultEnvironment();
      environment.push_back("LSAN_OPTIONS=malloc_context_size=2:suppressions=" TOVIK_SOURCE_DIR
                            "/oc-bridge/tests/lsan.supp");
      return std::make_shared<BridgeProcess>(TOVIK_BINARY_DIR "/libexec/tovik-oc-bridge",
                                             std::vector<std::string>{"auth"}, environment);
    };
  }

  lab::Lab& lab_;
  const lab::NetworkNamespace& where_;
  HelperLab helper_;
  TempDir folder_{"coordinator-lab"};
  KeyringLab keyringLab_;
  SecretServiceKeyring keyring_;

 public:
  ProfileStore profiles;
  std::shared_ptr<UsageLog> usage;
  RecordingLogger logger;

 private:
  QSettings settings_;
  QSettingsDefaults defaults_;
  OpenConnectEngine openconnect_;
  StrongSwanEngine strongswan_;
  OpenVPNEngine openvpn_;
  EngineThread engines_;
  asio::io_context clientIO_;
  asio::executor_work_guard<asio::io_context::executor_type> clientWork_{clientIO_.get_executor()};
  std::thread clientThread_;
  std::shared_ptr<HelperClient> client_;
  std::unique_ptr<CountingHelper> tunnelHelper_;

 public:
  ScriptedWindow window;

 private:
  // The window belongs to the lab; the coordinator holds it weakly.
  std::shared_ptr<ChallengePresenter> windowHandle_{&window, [](ChallengePresenter*) {}};
  std::unique_ptr<ConnectionCoordinator> coordinator_;
};

// The phases from the list that are not one of `kinds` in a row: "connecting(tls)" and "connecting(auth)" both
// count as "connecting".
inline std::vector<std::string> phaseKinds(const std::vector<std::string>& phases) {
  std::vector<std::string> kinds;
  for (const auto& phase : phases) {
    std::string kind = phase.substr(0, phase.find('('));
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  return kinds;
}

}  // namespace tovik::testing
