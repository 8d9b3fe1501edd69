/*
 * Brings the helper daemon to a usable registration and publishes the outcome as a state and an
 * engine result. Both refresh() and refreshed() go through the shared flow around check(), which
 * registers the helper, compares the build in its greeting with the one on disk, replaces it where
 * they differ, and then asks for the engines. Results pass through setState() and setEngine(),
 * which drop repeats and store the new value before observers are told. An engine failure is kept
 * apart and leaves the state as it was.
 */
#include "TovikVPN/status/HelperStatus.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/system/ErrorText.hpp"
#include "helper-protocol/CodeSigningRequirement.hpp"

namespace tovik {
namespace {

using Status = HelperRegistration::Status;
using namespace std::chrono_literals;

// The waits between registration attempts: six attempts, 7.75 s in all.
constexpr std::array<MainExecutor::Clock::duration, 5> kRegistrationWaits{250ms, 500ms, 1s, 2s, 4s};

// Rethrows the error to learn its type, so the pointer must not be null. An error that is not a
// registration error gives 0.
long errorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HelperRegistrationError& e) {
    return e.code();
  } catch (...) {
    return 0;
  }
}

// The two answers that call for another attempt; enabled and requiresApproval both end the
// retries.
bool mayRegister(Status status) { return status == Status::notRegistered || status == Status::notFound; }

}  // namespace

HelperStatus::HelperStatus(Client& client, HelperRegistration& registration, std::filesystem::path bundle,
                           MainExecutor& main, Logger logger)
    : client_(client),
      registration_(registration),
      embeddedHelper_(std::move(bundle) / "libexec" / "TovikVPNHelper"),
      main_(main),
      logger_(std::move(logger)) {}

// A check still running is abandoned with its frames; answers that arrive
// later find nobody waiting.
HelperStatus::~HelperStatus() = default;

std::string HelperStatus::describe(const State& state) {
  struct Visitor {
    std::string operator()(const Ready& r) const {
      const char* tunnel = !r.hello.tunnelRunning   ? "tunnel unknown"
                           : *r.hello.tunnelRunning ? "tunnel running"
                                                    : "no tunnel";
      return "ready(" + r.hello.helperVersion + ", build " + r.hello.buildID + ", " + tunnel + ")";
    }
    std::string operator()(const Unavailable& u) const { return "unavailable(" + u.message + ")"; }
    std::string operator()(const Checking&) const { return "checking"; }
    std::string operator()(const RequiresApproval&) const { return "requiresApproval"; }
  };
  return std::visit(Visitor{}, state);
}

void HelperStatus::refresh(std::function<void()> done) { checks_.run(std::move(done)); }

MainTask<void> HelperStatus::refreshed() { return checks_.joined(); }

int HelperStatus::addObserver(Observer observer) { return observers_.add(std::move(observer)); }

void HelperStatus::removeObserver(int id) { observers_.remove(id); }

void HelperStatus::notify(Change change) { observers_.notify(change); }

void HelperStatus::setState(State state) {
  // A repeated check that finds the same greeting ends here, with no log line and no notification.
  if (state == state_) return;
  state_ = std::move(state);
  logger_(LogLevel::info, "helper state: " + describe(state_));
  notify(Change::state);
}

void HelperStatus::setEngine(Engine engine) {
  if (engine_ && *engine_ == engine) return;
  engine_ = std::move(engine);
  notify(Change::engine);
}

void HelperStatus::fail(std::exception_ptr error) {
  auto description = errorText(error);
  logger_(LogLevel::error, "helper check failed: " + description);
  setState(Unavailable{description});
}

// This wrapper and the four after it turn a call with a completion into something a coroutine can
// await; a failure reaches the caller as an exception.
MainTask<Status> HelperStatus::registrationStatus() {
  co_return co_await awaitCompletion<Status>([this](Completion<Status> done) { registration_.status(done); });
}

MainTask<void> HelperStatus::registerOnce() {
  co_await awaitCompletion<void>([this](Completion<void> done) { registration_.registerHelper(done); });
}

MainTask<void> HelperStatus::unregister() {
  co_await awaitCompletion<void>([this](Completion<void> done) { registration_.unregister(done); });
}

MainTask<HelperHello> HelperStatus::hello() {
  co_return co_await awaitCompletion<HelperHello>([this](Completion<HelperHello> done) { client_.hello(done); });
}

MainTask<EngineInfo> HelperStatus::engineInfo() {
  co_return co_await awaitCompletion<EngineInfo>([this](Completion<EngineInfo> done) { client_.engineInfo(done); });
}

// Makes one attempt, and only if the first status allows it. A failed attempt is logged and not
// passed on, because the status read afterwards decides; an error from either status query does
// reach the caller.
MainTask<Status> HelperStatus::ensureRegistered() {
  Status before = co_await registrationStatus();
  if (mayRegister(before)) {
    std::exception_ptr error;
    try {
      co_await registerOnce();
    } catch (...) {
      error = std::current_exception();
    }
    if (error)
      logger_(LogLevel::info, "register: " + errorText(error) + " (code " + std::to_string(errorCode(error)) + ")");
  }
  Status after = co_await registrationStatus();
  logger_(LogLevel::info, "registration " + std::string(rawValue(before)) + " -> " + std::string(rawValue(after)));
  co_return after;
}

MainTask<Status> HelperStatus::registerWithRetry() {
  Status status = co_await ensureRegistered();
  for (auto wait : kRegistrationWaits) {
    // Tested before the wait, so a settled status costs no delay. A helper enabled on the third
    // attempt has cost 250 + 500 = 750 ms of waiting.
    if (!mayRegister(status)) break;
    co_await sleepFor(main_, wait);
    status = co_await ensureRegistered();
  }
  co_return status;
}

// Returns true only for enabled and then leaves the state alone, so that the caller goes on to
// greet the helper. Otherwise the final state has been set and the caller just stops.
bool HelperStatus::apply(Status status) {
  switch (status) {
    case Status::requiresApproval:
      setState(RequiresApproval{});
      return false;
    case Status::enabled:
      return true;
    case Status::notRegistered:
    case Status::notFound:
      break;
  }
  setState(Unavailable{couldNotRegister});
  return false;
}

MainTask<void> HelperStatus::refreshEngine() {
  std::optional<Engine> result;
  std::exception_ptr error;
  try {
    EngineInfo info = co_await engineInfo();
    logger_(LogLevel::info,
            "engine " + info.engineVersion + ", bridge " + info.bridgeVersion + ", staged " + info.stagedBuildID);
    result = std::move(info);
  } catch (const HelperFailure& failure) {
    logger_(LogLevel::error, "engine unavailable: " + failure.message);
    result = failure;
  } catch (...) {
    error = std::current_exception();
  }
  // A failure the helper itself reported is kept with its own code; other errors, such as a lost
  // connection, are wrapped as xpc. Either way result holds a value before it is dereferenced
  // below.
  if (error) result = HelperFailure(HelperFailure::xpc, errorText(error));
  setEngine(std::move(*result));
}

MainTask<void> HelperStatus::check() {
  // A ready helper stays ready on show while it is checked again. On the first check the state
  // already is Checking, so this changes nothing and notifies nobody.
  if (!std::holds_alternative<Ready>(state_)) setState(Checking{});

  Status status;
  std::exception_ptr error;
  try {
    status = co_await registerWithRetry();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return fail(error);
  if (!apply(status)) co_return;

  std::optional<std::string> embedded;
  try {
    embedded = CodeSigningRequirement::cdhash(embeddedHelper_);
  } catch (...) {
    // An unreadable build counts as a different one.
  }

  std::optional<HelperHello> greeting;
  try {
    greeting = co_await hello();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    logger_(LogLevel::info, "the running helper does not answer: " + errorText(error));
    // Silence is no reason to give up: with no greeting the flow falls through to the replacement.
    // The error must be cleared, since the same variable is tested again after that step.
    error = nullptr;
  }

  if (greeting) {
    if (embedded && *embedded == greeting->buildID) {
      setState(Ready{*greeting});
      co_await refreshEngine();
      co_return;
    }
    // Replacing the helper would cut a running tunnel, so a helper of another build is kept until
    // a later check. An unknown tunnel state counts as none.
    if (greeting->tunnelRunning.value_or(false)) {
      logger_(LogLevel::info, "keeping helper " + greeting->buildID + " while a tunnel runs");
      setState(Ready{*greeting});
      co_await refreshEngine();
      co_return;
    }
  }

  logger_(LogLevel::info, "running helper " + (greeting ? greeting->buildID : std::string("?")) +
                              " is not the embedded " + embedded.value_or("?") + "; re-registering");
  HelperHello fresh;
  bool enabled = false;
  try {
    // The order matters: the old connection goes first, so the hello after registration opens a
    // new one instead of asking over the old.
    client_.invalidate();
    co_await unregister();
    enabled = apply(co_await registerWithRetry());
    if (enabled) fresh = co_await hello();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return fail(error);
  if (!enabled) co_return;
  // The new greeting is accepted without comparing builds again, so one check replaces the helper
  // at most once.
  setState(Ready{fresh});
  co_await refreshEngine();
}

}  // namespace tovik
