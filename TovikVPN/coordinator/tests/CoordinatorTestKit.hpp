// What the coordinator's tests with a fake helper share: the manual main
// thread and its virtual clock, a keyring in memory under a real profile
// store, a real usage log, QSettings for "detailedLogs", fake engines that
// follow a plan on an engine thread of their own, a fake helper whose calls
// the test answers, and the coordinator built on all of them.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/signin/tests/SignInTestSupport.hpp"
#include "TovikVPN/coordinator/ConnectionCoordinator.hpp"
#include "tests/support/ManualExecutor.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {

// GoogleTest prints phases through these.
template <class T>
  requires std::is_constructible_v<ConnectionCoordinator::Phase, T> &&
           (!std::is_same_v<T, ConnectionCoordinator::Phase>)
void PrintTo(const T& phase, std::ostream* out) {
  *out << ConnectionCoordinator::describe(phase);
}

}  // namespace tovik

namespace tovik::testing {

using namespace std::chrono_literals;
using Coordinator = ConnectionCoordinator;
using Stage = ConnectionStage;
using Code = ConnectionError::Code;

// Secrets in memory, answered on the main thread as the real keyring does.
class MemoryKeyring : public Keyring {
 public:
  explicit MemoryKeyring(MainExecutor& main) : main_(main) {}

  // The map changes at once and the completion comes later on the main thread, so a lookup made
  // before that completion runs already finds the new secret.
  void store(KeyringItem item, std::string secret, std::string, Completion<void> done) override {
    items_[key(item)] = std::move(secret);
    main_.post([done] { done(Outcome<void>()); });
  }
  void lookup(KeyringItem item, Completion<std::optional<std::string>> done) override {
    // A locked keyring fails the lookup before the map is consulted. store and remove ignore the
    // flag, so a test can fill the keyring first and lock it afterwards.
    if (locked) return main_.post([done] { done(std::make_exception_ptr(KeyringError(KeyringError::Kind::locked, ""))); });
    auto found = items_.find(key(item));
    // A missing item is a success with an empty optional, not an error. The value is copied here,
    // so a store or remove made before the posted completion runs does not change this answer.
    std::optional<std::string> secret;
    if (found != items_.end()) secret = found->second;
    main_.post([done, secret] { done(secret); });
  }
  void remove(KeyringItem item, Completion<void> done) override {
    // Erasing a key that is not there does nothing and still reports success.
    items_.erase(key(item));
    main_.post([done] { done(Outcome<void>()); });
  }

  bool locked = false;

 private:
  // Items are told apart by service and account together: service "test.psk" with account "a" is
  // kept under "test.psk/a", apart from "test.password/a".
  static std::string key(const KeyringItem& item) { return item.service + "/" + item.account; }
  MainExecutor& main_;
  std::map<std::string, std::string> items_;
};

// A sign-in engine that follows its plan: stages, log lines and questions
// through the delegate, then the session or the failure. A hold waits until
// the engine is cancelled, or (ignoring cancellation) until released.
class FakeEngine : public VPNEngine {
 public:
  // Which field counts depends on the kind: `stage` for progress, `text` for log, `question` for
  // ask. The two holds read none of them. An ask step must carry a question, because run()
  // dereferences it unchecked.
  struct Step {
    enum class Kind { progress, log, ask, hold, holdIgnoringCancel } kind;
    ConnectionStage stage = ConnectionStage::auth;
    std::string text{};                       // the log line
    std::optional<AuthChallenge> question{};  // for ask
  };
  // The steps run first. Then `failure`, if set, is thrown, and the accepted servers and the
  // password to remember go unused; they travel only with a session.
  struct Plan {
    std::vector<Step> steps{};
    std::exception_ptr failure{};  // none: the session
    std::vector<TrustedServer> acceptedServers{};
    std::optional<SecretString> passwordToRemember{};
  };

  explicit FakeEngine(EngineKind kind) : kind_(kind) {}

  EngineKind kind() const override { return kind_; }
  const std::set<Vendor>& supportedVendors() const override { return vendors_; }

  // The request moves into the coroutine and lives as long as it does, but the engine and the
  // delegate are held by pointer and reference and must outlive the sign-in. The method is const,
  // which is why the records it writes are mutable.
  asio::awaitable<AuthenticatedSession> authenticate(AuthenticationRequest request,
                                                     DelegateChannel& delegate) const override {
    return run(this, std::move(request), delegate);
  }

  // The plan of every later sign-in; `next` is taken by the next one only.
  void setPlan(Plan plan) {
    // The test sets plans on its own thread while sign-ins take them on the engine thread. A
    // sign-in already running keeps the plan it took.
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
  }
  void planNext(Plan plan) {
    std::lock_guard lock(mutex_);
    // Calls queue up. After setPlan(A), planNext(B) and planNext(C), four sign-ins follow B, C, A
    // and A.
    next_.push_back(std::move(plan));
  }
  std::vector<AuthenticationRequest> requests() const {
    // The getters copy under the lock, so the test can walk the result while a sign-in is still
    // adding to the original.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<AuthAnswer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // How the sign-ins ended, in order: "session", "planned failure", or the what() text of the
  // exception that broke off a step, a cancelled hold included.
  std::vector<std::string> endings() const {
    std::lock_guard lock(mutex_);
    return endings_;
  }
  // Ends the holds that ignore cancellation; rearm() makes them hold again.
  void release() { released_ = true; }
  void rearm() { released_ = false; }

  // The profile's engine() decides the kind of credentials, not the kind_ of the fake that was
  // asked. The values are fixed or taken from the request, so a test can call this itself to get
  // what a start should carry.
  static TunnelCredentials credentialsFor(const AuthenticationRequest& request) {
    const Profile& profile = request.profile;
    switch (profile.engine()) {
      case EngineKind::strongswan: {
        IPsecStart start;
        start.gateway = profile.server;
        start.options = profile.ipsec.value_or(IPsecOptions{});
        start.username = profile.username;
        start.password = SecretString("xauth secret");
        // The key read from the keyring shows up here when the request has one; "psk" stands in
        // when it has none.
        start.preSharedKey = request.preSharedKey.value_or(SecretString("psk"));
        return start;
      }
      case EngineKind::openvpn: {
        OpenVPNStart start;
        start.config = "client\n";
        start.username = profile.username;
        start.password = SecretString("openvpn secret");
        return start;
      }
      case EngineKind::openconnect:
        break;
    }
    // A constant digest makes the pin equal on every call, so results can be compared. It differs
    // from the one in certificateQuestion().
    const std::uint8_t digest[32] = {9};
    return AuthResult{VPNProtocol::gp, SecretString("authcookie=0123"), *URL::fromString("https://" + profile.server + "/"),
                      profile.server, CertificatePin::fromSHA256(digest, sizeof digest), std::nullopt};
  }

 private:
  static asio::awaitable<AuthenticatedSession> run(const FakeEngine* self, AuthenticationRequest request,
                                                   DelegateChannel& delegate) {
    // Taking the plan also records the request, so requests() shows the sign-in before its first
    // step runs.
    Plan plan = self->take(request);
    try {
      for (const auto& step : plan.steps) {
        switch (step.kind) {
          case Step::Kind::progress:
            co_await delegate.progress(step.stage);
            break;
          case Step::Kind::log: {
            LogEvent line;
            // This is the real clock, not the test's virtual one, so the line's time does not
            // follow main.elapsed().
            line.time = std::chrono::system_clock::now();
            line.engine = self->kind_;
            line.level = LogLevel::info;
            line.source = LogEvent::Source::engine;
            line.message = step.text;
            co_await delegate.log(std::move(line));
            break;
          }
          case Step::Kind::ask: {
            // The sign-in is suspended here until the delegate delivers an answer, which is how a
            // plan stays open while the test looks at the question.
            AuthAnswer answer = co_await delegate.ask(*step.question);
            // Recorded before it is judged, so answers() also holds the answer that cancels the
            // sign-in.
            self->answered(answer);
            // Submitting or trusting once goes on to the next step; another action ends the
            // sign-in as cancelled. The throw is inside the try, so it reaches endings() as well.
            if (answer.action != AuthAnswer::Action::submit && answer.action != AuthAnswer::Action::trustOnce)
              throw ConnectionError(ConnectionStage::auth, ConnectionError::Code::authCancelled);
            break;
          }
          case Step::Kind::hold: {
            // A timer set to the largest time point does not expire by itself. Cancelling the
            // sign-in aborts the wait, which throws out of the co_await and into the catch below.
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
            break;
          }
          case Step::Kind::holdIgnoringCancel:
            // The flag is polled every 2 ms rather than waited for, so release() needs no access
            // to the engine thread's executor.
            while (!self->released_) {
              asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
              // An empty cancellation slot is bound to the wait, so a cancel of the sign-in is not
              // passed to this timer and the tick under way runs its full time.
              co_await tick.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            }
            break;
        }
      }
    } catch (const std::exception& e) {
      // Notes the ending and passes the exception on unchanged, so the caller still sees the
      // original error.
      self->ended(e.what());
      throw;
    }
    // Outside the try on purpose of counting: a planned failure leaves the single entry "planned
    // failure", not a second one with the exception's text.
    if (plan.failure) {
      self->ended("planned failure");
      std::rethrow_exception(plan.failure);
    }
    // Written before the session is returned, so a test that sees this entry may still have to
    // wait for the coordinator to act on the session.
    self->ended("session");
    co_return AuthenticatedSession{credentialsFor(request), plan.acceptedServers, plan.passwordToRemember};
  }

  Plan take(const AuthenticationRequest& request) const {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The standing plan is copied and stays for later sign-ins, while a queued one is moved out
    // and removed.
    if (next_.empty()) return plan_;
    Plan plan = std::move(next_.front());
    next_.pop_front();
    return plan;
  }
  void answered(const AuthAnswer& answer) const {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  void ended(std::string how) const {
    std::lock_guard lock(mutex_);
    endings_.push_back(std::move(how));
  }

  EngineKind kind_;
  std::set<Vendor> vendors_{Vendor::globalProtect, Vendor::fortinet, Vendor::openvpn};
  // Guards the plans and the records below, which the engine thread and the test's thread both
  // touch; released_ is atomic instead, so the polling loop needs no lock.
  mutable std::mutex mutex_;
  Plan plan_;
  mutable std::deque<Plan> next_;
  mutable std::vector<AuthenticationRequest> requests_;
  mutable std::vector<AuthAnswer> answers_;
  mutable std::vector<std::string> endings_;
  std::atomic<bool> released_{false};
};

inline FakeEngine::Step progressStep(ConnectionStage stage) { return {.kind = FakeEngine::Step::Kind::progress, .stage = stage}; }
inline FakeEngine::Step logStep(std::string text) {
  return {.kind = FakeEngine::Step::Kind::log, .text = std::move(text)};
}
inline FakeEngine::Step askStep(AuthChallenge question) {
  return {.kind = FakeEngine::Step::Kind::ask, .question = std::move(question)};
}
inline FakeEngine::Step holdStep() { return {.kind = FakeEngine::Step::Kind::hold}; }
inline FakeEngine::Step holdIgnoringCancelStep() { return {.kind = FakeEngine::Step::Kind::holdIgnoringCancel}; }

// An answer names its question by id, so give two forms in one plan different ids if the test must
// tell their answers apart.
inline AuthChallenge passwordForm(std::string id = "form-1") {
  AuthChallenge::Field field{"password", AuthChallenge::Field::FieldType::password, "Password:", std::nullopt, {}, true};
  return AuthChallenge{std::move(id), std::nullopt, std::nullopt, std::nullopt, false, AuthChallenge::Form{{field}}};
}

inline AuthChallenge certificateQuestion(std::string id = "trust-1") {
  const std::uint8_t digest[32] = {3};
  AuthChallenge::ServerTrust trust{.host = "gp.example.com",
                                   .port = 443,
                                   .fingerprint = CertificatePin::fromSHA256(digest, sizeof digest),
                                   .reason = "self-signed"};
  return AuthChallenge{std::move(id), std::nullopt, std::nullopt, std::nullopt, false, std::move(trust)};
}

// Takes the id from the question itself, so the answer matches whichever question the coordinator
// currently shows when that one is passed in.
inline AuthAnswer submitted(const AuthChallenge& question, std::map<std::string, SecretString> values = {}) {
  return AuthAnswer{question.id, AuthAnswer::Action::submit, std::move(values), false};
}

// One kind of helper call: what it answers, posted to the main thread as the
// helper client does, or held for the test to answer.
template <class T>
struct HelperReplies {
  // Must be set unless calls are held. A test replaces it to change the outcome of later calls;
  // FakeHelper's constructor fills in successful defaults.
  std::function<Outcome<T>()> answer;
  // Read when a call arrives. Turning it off lets later calls through but leaves those already in
  // `held` waiting for release().
  bool hold = false;
  std::deque<Completion<T>> held;

  void reply(MainExecutor& main, Completion<T> done) {
    if (hold) return held.push_back(std::move(done));
    // answer() runs now, in the capture, and not when the posted task runs. A test that changes
    // the helper's state in between does not alter this reply.
    main.post([done, outcome = answer()] { done(outcome); });
  }
  // Answers the oldest held call now.
  void release(Outcome<T> outcome) {
    // A failed ASSERT returns from the function, so front() is not reached on an empty queue.
    ASSERT_FALSE(held.empty()) << "no call is held";
    // The completion leaves the queue before it runs, because it may make another helper call that
    // is held in the same queue. It runs directly inside release(), without a post.
    auto done = std::move(held.front());
    held.pop_front();
    done(std::move(outcome));
  }
};

// Converts to a failed Outcome, so it can be given to release() or returned from `answer`.
inline std::exception_ptr helperFailure(std::string code, std::string message) {
  return std::make_exception_ptr(HelperFailure(std::move(code), std::move(message)));
}

// Calls are noted in the public lists and answered through the matching HelperReplies. Replies and
// events are separate: accepting a start or a stop produces no event, so the test pushes the
// stages and the end itself.
class FakeHelper : public TunnelHelper {
 public:
  explicit FakeHelper(MainExecutor& main) : main_(main), events_(main), interruptions_(main, 1) {
    // Reads the newest request back from the list, so startTunnel has to append the request before
    // it calls reply(). The subscription default leans on subscribedAfter in the same way.
    starts.answer = [this] { return Outcome<TunnelStatus>(status(startRequests.back())); };
    stops.answer = [] { return Outcome<bool>(true); };
    answers.answer = [] { return Outcome<bool>(true); };
    current.answer = [this] { return Outcome<std::optional<TunnelStatus>>(tunnel); };
    subscriptions.answer = [this] {
      std::vector<TunnelEvent> after;
      // Strictly later events are replayed: with 1, 2 and 3 in the backlog, subscribing after 2
      // gives just 3.
      for (const auto& event : backlog)
        if (event.seq > subscribedAfter.back()) after.push_back(event);
      return Outcome<std::vector<TunnelEvent>>(after);
    };
  }

  EventStream<TunnelEvent>& events() override { return events_; }
  EventStream<Interruption>& interruptions() override { return interruptions_; }

  void startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done) override {
    startRequests.push_back(std::move(request));
    starts.reply(main_, std::move(done));
  }
  void stopTunnel(UUID sessionID, Completion<bool> done) override {
    // Noted even if the reply is held or fails. The session does not end by this: `tunnel` stays
    // as it is until the test changes it.
    stopped.push_back(sessionID);
    stops.reply(main_, std::move(done));
  }
  void answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done) override {
    challengeAnswers.push_back(std::move(answer));
    answers.reply(main_, std::move(done));
  }
  void currentTunnel(Completion<std::optional<TunnelStatus>> done) override {
    ++currentCalls;
    current.reply(main_, std::move(done));
  }
  void subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done) override {
    subscribedAfter.push_back(after);
    subscriptions.reply(main_, std::move(done));
  }
  void reconnectTunnel(UUID, Completion<bool> done) override {
    // Reaching this fails the test, yet the call is still completed so that the caller is not left
    // waiting.
    ADD_FAILURE() << "the coordinator never reconnects";
    done(Outcome<bool>(true));
  }

  // Goes to the live stream and not into `backlog`; an event that a later subscribe should replay
  // must be added there too.
  void push(TunnelEvent event) { events_.push(std::move(event)); }
  void interrupt() { interruptions_.push({}); }

  static TunnelStatus status(const TunnelStartRequest& request, ConnectionStage stage = ConnectionStage::resolve) {
    return TunnelStatus{request.sessionID, request.profileID, stage, std::nullopt, std::nullopt, 0};
  }

  HelperReplies<TunnelStatus> starts;
  HelperReplies<bool> stops;
  HelperReplies<bool> answers;
  HelperReplies<std::optional<TunnelStatus>> current;
  HelperReplies<std::vector<TunnelEvent>> subscriptions;

  std::vector<TunnelStartRequest> startRequests;
  std::vector<UUID> stopped;
  std::vector<TunnelChallengeAnswer> challengeAnswers;
  std::vector<std::int64_t> subscribedAfter;
  int currentCalls = 0;
  // What currentTunnel answers, and the buffered events subscribe replays.
  std::optional<TunnelStatus> tunnel;
  std::vector<TunnelEvent> backlog;

 private:
  MainExecutor& main_;
  EventStream<TunnelEvent> events_;
  EventStream<Interruption> interruptions_;
};

inline TunnelEvent stageEvent(std::int64_t seq, UUID session, ConnectionStage stage) { return {seq, session, stage}; }
inline TunnelEvent endedEvent(std::int64_t seq, UUID session, std::optional<ConnectionError> error = std::nullopt) {
  return {seq, session, TunnelEvent::Ended{std::move(error)}};
}
inline TunnelEvent infoEvent(std::int64_t seq, UUID session, std::string address) {
  TunnelInfo info;
  info.ifname = "tun0";
  info.ipv4 = TunnelInfo::IPv4{std::move(address)};
  return {seq, session, info};
}
// The session is set on the tunnel event, not on the log line inside it, and the line's time and
// engine are left at their defaults.
inline TunnelEvent logEvent(std::int64_t seq, UUID session, std::optional<std::string> code, std::string message) {
  LogEvent line;
  line.level = LogLevel::info;
  line.source = LogEvent::Source::helper;
  line.code = std::move(code);
  line.message = std::move(message);
  return {seq, session, line};
}
inline TunnelEvent challengeEvent(std::int64_t seq, UUID session, TunnelChallenge challenge) {
  return {seq, session, std::move(challenge)};
}

// Lines are kept as "level: message", for example "error: cannot reach the helper: ...". The mutex
// allows logging from one thread while the test reads on another.
class RecordingLogger : public SystemLogger {
 public:
  void log(Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(levelName(level)) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    // Matches the whole line, level included; to look for a prefix, walk lines().
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Counts the calls and answers nothing, so a question stays open until the test answers it through
// the coordinator.
class FakePresenter : public ChallengePresenter {
 public:
  void show() override { ++shown; }
  void close() override { ++closed; }
  int shown = 0;
  int closed = 0;
};

inline Profile globalProtectProfile() {
  Profile profile;
  profile.id = UUID::random();
  profile.name = "Office";
  profile.vendor = Vendor::globalProtect;
  profile.server = "gp.example.com";
  profile.username = "alice";
  return profile;
}

// Needs both halves: the Fortinet choice of IPsec and the `ipsec` options, where the backup
// gateways live. The main gateway g0 is in `server` and not in that list.
inline Profile ipsecProfile(std::vector<std::string> backupGateways = {}) {
  Profile profile;
  profile.id = UUID::random();
  profile.name = "Branch";
  profile.vendor = Vendor::fortinet;
  profile.server = "g0.example.com";
  profile.username = "alice";
  profile.fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, std::nullopt, FortinetOptions::SignIn::password};
  profile.ipsec = IPsecOptions{};
  profile.ipsec->backupGateways = std::move(backupGateways);
  return profile;
}

inline Profile openvpnProfile() {
  Profile profile;
  profile.id = UUID::random();
  profile.name = "Home";
  profile.vendor = Vendor::openvpn;
  profile.server = "vpn.example.com";
  profile.openvpn = OpenVPNOptions{"client\n", OpenVPNOptions::OTP::none, false};
  return profile;
}

// Turns a task with a value into one without, the form MainJob runs. `out` must outlive the task
// and stays empty if the task throws.
template <class T>
MainTask<void> into(MainTask<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` to its end while `until` drives the main thread; gives its
// value.
template <class T>
T runToEnd(MainTask<T> task, const std::function<bool(const std::function<bool()>&)>& until) {
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    // The completion sets `done` however the task ended and drops the exception, so a void task
    // that throws also counts as finished.
    MainJob job(std::move(task), [&](std::exception_ptr) { done = true; });
    job.start();
    EXPECT_TRUE(until([&] { return done; }));
  } else {
    std::optional<T> out;
    // Declared after `done` and `out`, which it refers to, so it is destroyed before them. The
    // value is read below without a check, so the task has to return one.
    MainJob job(into(std::move(task), out), [&](std::exception_ptr) { done = true; });
    job.start();
    EXPECT_TRUE(until([&] { return done; }));
    return std::move(*out);
  }
}

// The usual road of a test: set plans and replies, call coordinator(), connect a profile, let the
// fake engine sign in, then push helper events and watch the phase. Members are built in the order
// of their declaration, and that order matters, since later ones refer to earlier ones.
class CoordinatorTest : public ::testing::Test {
 public:
  CoordinatorTest()
      : folder("coordinator"),
        keyring(main),
        profiles(folder.path() / "profiles.json", PasswordStore(keyring, "test.password"),
                 PasswordStore(keyring, "test.psk"), PasswordStore(keyring, "test.openvpn")),
        usage(std::make_shared<UsageLog>(folder.path() / "usage.json", UsageLog::Calendar{}, true)),
        settings(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat),
        defaults(settings),
        helper(main) {}

  // Built on first use, so that a test may change the environment first.
  Coordinator& coordinator() {
    if (!coordinator_) {
      // Both clocks handed over below follow main.elapsed(): wall time is this start plus the
      // elapsed time, and the steady clock counts from zero. Advancing by 30 s moves both by 30 s
      // with no real waiting.
      auto epoch = start;
      coordinator_ = std::make_unique<Coordinator>(Coordinator::Environment{
          main, profiles, openconnect, strongswan, openvpn, engines.io().get_executor(), helper,
          withUsage ? usage : nullptr, defaults, logger,
          [this, epoch] { return epoch + std::chrono::duration_cast<Date::duration>(main.elapsed()); },
          [this] { return MainExecutor::Clock::time_point(main.elapsed()); }});
      // appLog is null unless the test sets it before the first call of coordinator().
      coordinator_->startListeners(appLog);
      coordinator_->setPresenter(presenter);
    }
    return *coordinator_;
  }
  // Ends the coordinator: its usage counts and log lines are then written.
  void finishCoordinator() { coordinator_.reset(); }

  // Asking for the phase builds the coordinator if there is none, so a call after
  // finishCoordinator() makes a new one.
  const Coordinator::Phase& phase() { return coordinator().phase(); }
  std::string phaseText() { return Coordinator::describe(phase()); }

  // Runs the main thread until `done` holds (the engines work meanwhile).
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return main.runUntil(done, limit);
  }
  bool untilPhase(const Coordinator::Phase& wanted) {
    bool reached = until([&] { return phase() == wanted; });
    // Reports the failure itself with both phases named, so callers may ignore the returned value.
    if (!reached) ADD_FAILURE() << "phase " << phaseText() << ", not " << Coordinator::describe(wanted);
    return reached;
  }

  void putProfile(const Profile& profile) { profiles.put(profile); }
  template <class T>
  T run(MainTask<T> task) {
    return runToEnd(std::move(task), [this](const std::function<bool()>& done) { return until(done); });
  }

  // Connects and follows the road until the helper has been asked to start
  // the tunnel; gives the session.
  UUID connectUntilStarted(const Profile& profile) {
    // Comparing with the count from before makes this wait for a new start, so it also works for a
    // second connection in the same test.
    const auto before = helper.startRequests.size();
    coordinator().connect(profile);
    EXPECT_TRUE(until([&] { return helper.startRequests.size() > before; })) << phaseText();
    return helper.startRequests.back().sessionID;
  }
  // ... and until the helper reported it connected.
  UUID connectUntilConnected(const Profile& profile) {
    UUID session = connectUntilStarted(profile);
    // Jumps straight to connected with no stages between; a test about those stages pushes them
    // itself after connectUntilStarted().
    helper.push(stageEvent(nextSeq(), session, Stage::connected));
    untilPhase(Coordinator::Connected{});
    return session;
  }
  // Gives 1, 2, 3 and so on across sessions, so events pushed with it keep rising.
  std::int64_t nextSeq() { return ++seq; }

  // What the usage log counted, as "kind vendor engine stage code" lines.
  std::vector<std::string> counted() {
    std::vector<std::string> lines;
    // An entry with a count of 2 gives two equal lines. A missing stage or code is written as "-",
    // so a line has five parts either way.
    for (const auto& event : usage->state().events)
      for (std::int64_t i = 0; i < event.count; ++i)
        lines.push_back(std::string(rawValue(event.kind)) + " " + event.vendor + " " + event.engine + " " +
                        event.stage.value_or("-") + " " + event.code.value_or("-"));
    return lines;
  }
  // Waits until the usage log holds `n` counts.
  bool untilCounted(std::size_t n) { return until([&] { return counted().size() >= n; }); }

  std::vector<std::string> recordedMessages() {
    std::vector<std::string> messages;
    for (const auto& event : coordinator().recentLogs()) messages.push_back(event.message);
    return messages;
  }
  // Gives the first match in list order, or null. The pointer is to the coordinator's own entry,
  // so use it before more lines are recorded.
  const LogEvent* recorded(const std::string& message) {
    for (const auto& event : coordinator().recentLogs())
      if (event.message == message) return &event;
    return nullptr;
  }

  // Declared first and so removed last, after the stores and settings whose files lie in it.
  TempDir folder;
  ManualExecutor main;
  Date start = std::chrono::system_clock::now();
  MemoryKeyring keyring;
  ProfileStore profiles;
  std::shared_ptr<UsageLog> usage;
  // Read once, when the coordinator is built; clear it before that to run without a usage log.
  bool withUsage = true;
  QSettings settings;
  QSettingsDefaults defaults;
  FakeEngine openconnect{EngineKind::openconnect};
  FakeEngine strongswan{EngineKind::strongswan};
  FakeEngine openvpn{EngineKind::openvpn};
  FakeHelper helper;
  RecordingLogger logger;
  // The fixture's own reference keeps the presenter alive and its counts readable after the
  // coordinator has gone.
  std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>();
  std::shared_ptr<LogFile> appLog;
  std::int64_t seq = 0;
  // After the engines, so that their sign-ins end first.
  EngineThread engines;

 private:
  // Last in the class, so destroyed first, while the engines, helper, stores and main thread it
  // refers to still exist.
  std::unique_ptr<Coordinator> coordinator_;
};

}  // namespace tovik::testing
