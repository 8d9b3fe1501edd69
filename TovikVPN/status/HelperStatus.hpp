// The application's model of its helper daemon, on the main thread: whether
// the helper is being checked, waits for approval, is ready (with its
// greeting) or is unavailable (with a message for the user), and the engine
// information it last reported. A check registers the helper where needed,
// replaces a helper of another build unless a tunnel runs, and then asks for
// the engines. Observers hear only real changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TovikVPN/observers/ObserverList.hpp"
#include "core/model/Enums.hpp"
#include "helper-client/client/HelperClient.hpp"
#include "helper-client/registration/HelperRegistration.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "platform/mainthread/JoinedFlow.hpp"
#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class HelperStatus {
 public:
  struct Ready {
    HelperHello hello;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Unavailable {
    std::string message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct RequiresApproval {
    friend bool operator==(const RequiresApproval&, const RequiresApproval&) = default;
  };
  using State = std::variant<Ready, Unavailable, Checking, RequiresApproval>;
  using Engine = std::variant<EngineInfo, HelperFailure>;

  // What the model asks of the helper client; every completion comes on the
  // main thread.
  class Client {
   public:
    virtual ~Client() = default;
    virtual void hello(Completion<HelperHello> done) = 0;
    virtual void engineInfo(Completion<EngineInfo> done) = 0;
    // Drops the connection; the next request opens a new one.
    virtual void invalidate() = 0;
  };

  // One line for the log ("helper" category); info stands for the log's
  // default level.
  using Logger = std::function<void(LogLevel, const std::string&)>;

  enum class Change { state, engine };
  using Observer = std::function<void(Change)>;

  static constexpr const char* couldNotRegister = "The helper could not be registered.";

  // `bundle` is the application's bundle folder; its libexec/TovikVPNHelper
  // is the helper this build ships.
  HelperStatus(Client& client, HelperRegistration& registration, std::filesystem::path bundle, MainExecutor& main,
               Logger logger);
  ~HelperStatus();
  HelperStatus(const HelperStatus&) = delete;
  HelperStatus& operator=(const HelperStatus&) = delete;

  const State& state() const noexcept { return state_; }
  const std::optional<Engine>& engine() const noexcept { return engine_; }
  const std::filesystem::path& embeddedHelper() const noexcept { return embeddedHelper_; }

  // Runs one check, or joins the one already running; `done` runs when it
  // has ended. Never fails.
  void refresh(std::function<void()> done = {});
  MainTask<void> refreshed();

  int addObserver(Observer observer);
  void removeObserver(int id);

  // "checking", "requiresApproval", "unavailable(<message>)",
  // "ready(<version>, build <id>, tunnel running|no tunnel|tunnel unknown)".
  static std::string describe(const State& state);

 private:
  MainTask<void> check();
  MainTask<HelperRegistration::Status> registerWithRetry();
  MainTask<HelperRegistration::Status> ensureRegistered();
  bool apply(HelperRegistration::Status status);
  MainTask<void> refreshEngine();
  void setState(State state);
  void setEngine(Engine engine);
  void fail(std::exception_ptr error);
  void notify(Change change);

  MainTask<HelperRegistration::Status> registrationStatus();
  MainTask<void> registerOnce();
  MainTask<void> unregister();
  MainTask<HelperHello> hello();
  MainTask<EngineInfo> engineInfo();

  Client& client_;
  HelperRegistration& registration_;
  std::filesystem::path embeddedHelper_;
  MainExecutor& main_;
  Logger logger_;
  State state_ = Checking{};
  std::optional<Engine> engine_;

  JoinedFlow checks_{[this] { return check(); }};
  ObserverList<Change> observers_;
};

// The model's view of the application's helper client.
class HelperStatusClient : public HelperStatus::Client {
 public:
  explicit HelperStatusClient(std::shared_ptr<HelperClient> client) : client_(std::move(client)) {}
  void hello(Completion<HelperHello> done) override { client_->hello(std::move(done)); }
  void engineInfo(Completion<EngineInfo> done) override { client_->engineInfo(std::move(done)); }
  void invalidate() override { client_->invalidate(); }

 private:
  std::shared_ptr<HelperClient> client_;
};

}  // namespace tovik
