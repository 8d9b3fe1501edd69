/*
 * Stores, finds and deletes secrets through libsecret without blocking the main thread. A call
 * becomes a Request, queued by the main thread and carried out by the Engine on a worker thread,
 * one at a time, each asynchronous step started from the callback of the one before. The result is
 * posted back to the main thread, where it competes with a timer started at submission; the
 * request's delivered flag lets only the first through. The queue, the running request and the
 * stop flag are shared under a mutex. Destruction stops the engine, joins the worker and then
 * silences the requests still open.
 */
#include "platform/keyring/SecretServiceKeyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tovik {
namespace {

using Kind = KeyringError::Kind;

// A set error means failure. With both members empty the call succeeded without a value: a store,
// a removal, or a lookup that found no item.
struct Result {
  std::exception_ptr error;
  std::optional<std::string> value;
};

std::string messageOf(const GError* error) { return error && error->message ? error->message : std::string(); }

// GLib gives null for an error that did not come from a D-Bus peer, which counts as no match;
// otherwise the name is a copy to be freed here.
bool remoteErrorIs(const GError* error, const char* name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && std::string_view(remote) == name;
  g_free(remote);
  return same;
}

// What a failed call means for the caller. Only a time-out cancels a call
// (or the keyring's end, when nobody hears the answer any more).
KeyringError classify(const GError* error) {
  const std::string detail = messageOf(error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {Kind::timedOut, detail};
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      remoteErrorIs(error, "org.freedesktop.Secret.Error.IsLocked"))
    return {Kind::locked, detail};
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // These cases mean that nobody owns the service's name, that no bus can be reached, or that
      // the bus could not start the service on demand.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return {Kind::unavailable, detail};
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return {Kind::timedOut, detail};
      default:
        break;
    }
  }
  // The transport's own failures: a socket that is absent, refused or closed means there is no
  // keyring to talk to, just as a missing service does.
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_NOT_FOUND:
        return {Kind::unavailable, detail};
      case G_IO_ERROR_TIMED_OUT:
        return {Kind::timedOut, detail};
      default:
        break;
    }
  }
  return {Kind::failed, detail};
}

std::string describe(Kind kind, const std::string& detail) {
  std::string text;
  switch (kind) {
    case Kind::locked:
      text = "the keyring is locked";
      break;
    case Kind::unavailable:
      text = "no keyring is running";
      break;
    case Kind::timedOut:
      text = "the keyring did not answer in time";
      break;
    case Kind::failed:
      text = "the keyring refused the request";
      break;
  }
  // An empty detail adds no brackets, so the error made by submit's timer reads just "the keyring
  // did not answer in time".
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads detail before it is moved
// from.
KeyringError::KeyringError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}


// One call, seen by both threads. The operation, item, secret and label are filled in before it is
// queued and only read by the worker; the outcome belongs to the main thread. It lives as long as
// the queue, the engine or a posted result holds it.
struct SecretServiceKeyring::Request {
  enum class Operation { store, lookup, remove };

  Request(Operation operation, KeyringItem item) : operation(operation), item(std::move(item)) {}
  ~Request() {
    std::fill(secret.begin(), secret.end(), '\0');
    g_object_unref(cancellable);
  }

  const Operation operation;
  const KeyringItem item;
  std::string secret;
  std::string label;
  // Can be cancelled from another thread. It stays cancelled, so it also tells the worker that the
  // request has had its answer.
  GCancellable* const cancellable = g_cancellable_new();
  // Main thread only.
  bool delivered = false;
  std::function<void(Result)> finish;

  void deliver(Result result) {
    if (delivered) return;
    delivered = true;
    // Moved out so that the completion and what it captured go when this call returns, though the
    // engine may still hold the request.
    auto done = std::move(finish);
    done(std::move(result));
  }
};

// Runs the calls, one after the other, as chains of libsecret's asynchronous
// calls on a main context of its own: connect to the session bus, open the
// Secret Service, make the call and, where libsecret stays silent about a
// locked collection, ask the collection. All but the queue and the stop flag
// belong to the keyring's thread.
class SecretServiceKeyring::Engine {
 public:
  explicit Engine(MainExecutor& main) : main_(main), context_(g_main_context_new()) {}
  ~Engine() { g_main_context_unref(context_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Main thread.
  void enqueue(std::shared_ptr<Request> request) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(request));
    }
    // Attaching the source wakes the worker's blocked iteration, so pump runs there and not on the
    // calling thread. The source carries a bare pointer to the engine, which must therefore
    // outlive the worker's loop.
    GSource* wake = g_idle_source_new();
    g_source_set_callback(
        wake,
        [](gpointer self) -> gboolean {
          static_cast<Engine*>(self)->pump();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(wake, context_);
    g_source_unref(wake);
  }

  // Drops what is queued and cancels what is running, so that its callback comes back early and
  // run can end. The wakeup is for a loop that is blocked with nothing to dispatch.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      if (running_) g_cancellable_cancel(running_->cancellable);
    }
    g_main_context_wakeup(context_);
  }

  // The keyring's thread.
  void run() {
    // GLib delivers an asynchronous call's callback to the context that was the thread's default
    // when the call began, so this must come before the first call.
    g_main_context_push_thread_default(context_);
    while (!stopping()) g_main_context_iteration(context_, TRUE);
    // Let the cancelled call come back, then let go of the bus with every
    // notification libsecret's objects leave behind on this context.
    GSource* tick = g_timeout_source_new(20);
    // The tick does nothing but end a blocking iteration every 20 ms, so that the loop below gets
    // to look at its deadline.
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    // Bounds the wait for a call that does not come back, and with it the destructor's join.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inFlight_ > 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context_, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    drop();
    // Comes after drop, whose releases may queue more work here. It does not block, and the count
    // ends it even if sources keep becoming ready.
    for (int i = 0; i < 1000 && g_main_context_pending(context_); ++i) g_main_context_iteration(context_, FALSE);
    g_main_context_pop_thread_default(context_);
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void pump() {
    // One request at a time: finish calls pump again, so a request that arrives meanwhile is not
    // forgotten.
    if (current_) return;
    for (;;) {
      std::shared_ptr<Request> next;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        // Already answered by its time-out.
        if (g_cancellable_is_cancelled(next->cancellable)) continue;
        // Set under the same lock that checked stopping_, so a stop either is seen above or finds
        // this request and cancels it.
        running_ = next;
      }
      current_ = std::move(next);
      begin();
      return;
    }
  }

  // Takes up the chain at the first missing link: the first request goes through bus, service and
  // call, while later ones go straight to perform as long as both are held.
  void begin() {
    // A closed connection does not reopen, and the service object is bound to it, so both are let
    // go and made anew.
    if (bus_ && g_dbus_connection_is_closed(bus_)) drop();
    if (!bus_) {
      ++inFlight_;
      g_bus_get(G_BUS_TYPE_SESSION, current_->cancellable, &Engine::onBus, this);
      return;
    }
    if (!service_) return openService();
    perform();
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      // Apart from a cancellation, whatever keeps the session bus away counts as no keyring, so
      // classify is not asked.
      KeyringError failed(cancelled ? Kind::timedOut : Kind::unavailable, messageOf(error));
      g_error_free(error);
      return self->finish(failure(failed));
    }
    // The shared connection would end the whole process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Takes over the reference from g_bus_get_finish. Stored before the check for a closed
    // connection, so that finish, on `unavailable`, releases it through drop.
    self->bus_ = bus;
    if (g_dbus_connection_is_closed(bus))
      return self->finish(failure({Kind::unavailable, "the session bus connection is closed"}));
    self->openService();
  }

  void openService() {
    ++inFlight_;
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, current_->cancellable,
                        &Engine::onService, this);
  }

  static void onService(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(result, &error);
    if (!service) {
      // No service and no error is possible too, and reads as `unavailable` without detail.
      KeyringError failed = error ? classify(error) : KeyringError(Kind::unavailable, "");
      if (error) g_error_free(error);
      // Whatever stops the service from opening means there is none to use.
      if (failed.kind() == Kind::failed || failed.kind() == Kind::locked)
        failed = KeyringError(Kind::unavailable, failed.detail());
      return self->finish(failure(failed));
    }
    self->service_ = service;
    self->perform();
  }

  void perform() {
    // The table owns its copied keys and values and frees them with its last reference. libsecret
    // holds on to what it needs, so our references can go once the call has started.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(current_->item.service.c_str()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(current_->item.account.c_str()));
    // Counted once for the switch, as each branch starts exactly one call.
    ++inFlight_;
    switch (current_->operation) {
      case Request::Operation::store: {
        // The length is given, so a secret may hold zero bytes.
        SecretValue* value = secret_value_new(current_->secret.data(),
                                              static_cast<gssize>(current_->secret.size()), "text/plain");
        secret_service_store(service_, nullptr, attributes, SECRET_COLLECTION_DEFAULT, current_->label.c_str(), value,
                             current_->cancellable, &Engine::onStored, this);
        secret_value_unref(value);
        break;
      }
      case Request::Operation::lookup:
        secret_service_lookup(service_, nullptr, attributes, current_->cancellable, &Engine::onLookedUp, this);
        break;
      case Request::Operation::remove:
        secret_service_clear(service_, nullptr, attributes, current_->cancellable, &Engine::onCleared, this);
        break;
    }
    g_hash_table_unref(attributes);
  }

  static void onStored(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    if (secret_service_store_finish(SECRET_SERVICE(source), result, &error)) return self->finish({});
    if (error) return self->finish(takeFailure(error));
    // Refused without an error: a locked collection is reported as such, and anything else as a
    // failed store.
    self->checkLocked(failure({Kind::failed, "the item was not stored"}));
  }

  static void onLookedUp(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), result, &error);
    if (value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Built with its length, so zero bytes survive and an empty secret is still a found item,
      // not nullopt.
      Result found{nullptr, std::string(bytes, length)};
      secret_value_unref(value);
      return self->finish(std::move(found));
    }
    if (error) return self->finish(takeFailure(error));
    // A locked item is not returned, and nothing says why.
    self->checkLocked({});
  }

  static void onCleared(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    if (secret_service_clear_finish(SECRET_SERVICE(source), result, &error)) return self->finish({});
    if (error) return self->finish(takeFailure(error));
    // Nothing deleted: nothing was there, or the item is locked away.
    self->checkLocked({});
  }

  // Finishes with `locked` when the default collection is locked, else with
  // `otherwise`.
  void checkLocked(Result otherwise) {
    // Kept in a member because the callback receives only the engine; one slot is enough while one
    // request runs at a time.
    otherwise_ = std::move(otherwise);
    ++inFlight_;
    secret_collection_for_alias(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, current_->cancellable,
                                &Engine::onCollection, this);
  }

  static void onCollection(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = back(data);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
    if (!collection) {
      // No default collection: nothing can be locked in it.
      if (error) return self->finish(takeFailure(error));
      return self->finish(std::move(self->otherwise_));
    }
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return self->finish(failure({Kind::locked, ""}));
    self->finish(std::move(self->otherwise_));
  }

  void finish(Result result) {
    // Emptying current_ is what lets the pump at the end begin the next request; the local pointer
    // keeps this one alive until its result is posted.
    auto request = std::move(current_);
    otherwise_ = {};
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      // From here a stop can no longer cancel a request that has ended.
      running_.reset();
      stopped = stopping_;
    }
    if (result.error) {
      // Look for the keyring afresh next time when it may have gone, come
      // back or restarted with new sessions.
      try {
        // Rethrowing is how the kind is read back out of an exception_ptr. `locked` and `failed`
        // came from a keyring that answers, so bus and service are kept for the next request.
        std::rethrow_exception(result.error);
      } catch (const KeyringError& e) {
        if (e.kind() == Kind::unavailable || e.kind() == Kind::timedOut) drop();
      }
    }
    // A cancelled call has had its answer already (the time-out's).
    if (!stopped && !g_cancellable_is_cancelled(request->cancellable))
      main_.post([request, result = std::move(result)]() mutable { request->deliver(std::move(result)); });
    pump();
  }

  // The engine a libsecret callback comes back to, with its call no longer
  // in flight.
  static Engine* back(gpointer data) {
    auto* self = static_cast<Engine*>(data);
    // Matches the increment made before the call. A callback that skipped this would leave run
    // waiting for its full deadline at shutdown.
    --self->inFlight_;
    return self;
  }

  static Result failure(const KeyringError& error) { return {std::make_exception_ptr(error), std::nullopt}; }
  // Takes ownership of the error: its words are copied by classify before it is freed.
  static Result takeFailure(GError* error) {
    KeyringError failed = classify(error);
    g_error_free(error);
    return failure(failed);
  }

  // Works with either pointer null, and nulls both, which is how begin knows to connect again.
  void drop() {
    if (service_) g_object_unref(service_);
    if (bus_) g_object_unref(bus_);
    service_ = nullptr;
    bus_ = nullptr;
  }

  MainExecutor& main_;
  GMainContext* const context_;

  // Guards the queue, running_ and stopping_; the members after those are touched by the worker
  // alone.
  std::mutex mutex_;
  std::deque<std::shared_ptr<Request>> queue_;
  // The same request as current_, in a copy that stop may read from the main thread under the
  // lock.
  std::shared_ptr<Request> running_;
  bool stopping_ = false;

  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
  // The worker's own pointer, read without the lock; null between requests.
  std::shared_ptr<Request> current_;
  Result otherwise_;
  // Asynchronous calls begun whose callbacks have not yet come back.
  int inFlight_ = 0;
};

// The thread uses engine_ as soon as it starts, so engine_ must be initialised before worker_; the
// order of the members in the class decides that.
SecretServiceKeyring::SecretServiceKeyring(MainExecutor& main, std::chrono::milliseconds timeout)
    : main_(main), timeout_(timeout), engine_(std::make_unique<Engine>(main)), worker_([this] { engine_->run(); }) {}

SecretServiceKeyring::~SecretServiceKeyring() {
  engine_->stop();
  // Joined before the engine is destroyed, as run and the callbacks use it through bare pointers.
  worker_.join();
  // Results already posted and timers still pending may run after this object is gone. Marked as
  // delivered, their requests do nothing then, so an unanswered completion is dropped rather than
  // called.
  for (auto& weak : outstanding_)
    if (auto request = weak.lock()) request->delivered = true;
}

void SecretServiceKeyring::store(KeyringItem item, std::string secret, std::string label, Completion<void> done) {
  auto request = std::make_shared<Request>(Request::Operation::store, std::move(item));
  request->secret = std::move(secret);
  request->label = std::move(label);
  request->finish = [done = std::move(done)](Result result) {
    done(result.error ? Outcome<void>(result.error) : Outcome<void>());
  };
  submit(std::move(request));
}

void SecretServiceKeyring::lookup(KeyringItem item, Completion<std::optional<std::string>> done) {
  auto request = std::make_shared<Request>(Request::Operation::lookup, std::move(item));
  request->finish = [done = std::move(done)](Result result) {
    // A missing item is a success that holds nullopt; only a set error becomes a failure.
    done(result.error ? Outcome<std::optional<std::string>>(result.error)
                      : Outcome<std::optional<std::string>>(std::move(result.value)));
  };
  submit(std::move(request));
}

void SecretServiceKeyring::remove(KeyringItem item, Completion<void> done) {
  auto request = std::make_shared<Request>(Request::Operation::remove, std::move(item));
  request->finish = [done = std::move(done)](Result result) {
    done(result.error ? Outcome<void>(result.error) : Outcome<void>());
  };
  submit(std::move(request));
}

void SecretServiceKeyring::submit(std::shared_ptr<Request> request) {
  // Forgets requests that are gone or answered, so the list does not grow with every call.
  std::erase_if(outstanding_, [](const std::weak_ptr<Request>& weak) {
    auto r = weak.lock();
    return !r || r->delivered;
  });
  outstanding_.push_back(request);
  // The clock starts at submission, so waiting in the queue counts: with a time-out of 5 s, a
  // request that waits 4 s has 1 s left for its own steps. The weak pointer keeps the timer from
  // holding the secret in memory.
  main_.postAfter(timeout_, [weak = std::weak_ptr<Request>(request)] {
    auto r = weak.lock();
    if (!r || r->delivered) return;
    // Makes the worker skip the request if it is still queued, or ends its running call early;
    // finish then posts no second answer.
    g_cancellable_cancel(r->cancellable);
    r->deliver({std::make_exception_ptr(KeyringError(Kind::timedOut, "")), std::nullopt});
  });
  engine_->enqueue(std::move(request));
}

}  // namespace tovik
