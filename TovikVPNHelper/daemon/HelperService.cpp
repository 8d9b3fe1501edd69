/*
 * Answers the helper's requests, each with a payload, the caller's uid and a reply callback.
 * Tunnel requests go through answer(), which runs a small coroutine on the executor, where the
 * payload is decoded and the tunnel service called, and turns a result or an exception into one
 * encoded response. Engine information takes another way, through a worker thread that stages and
 * probes, so that this slow work does not hold up the executor. Starts are also limited by a set
 * of uids under its own mutex.
 */
#include "TovikVPNHelper/daemon/HelperService.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/system/SerialExecutor.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {

// The engine-information runs, one at a time on a worker of their own. A
// request waits for the next run that starts after it came, and every
// request that comes while a run works shares the run after it: a client
// that asks again and again costs at most two runs, never one per request.
class EngineInfoRuns {
 public:
  using Done = std::function<void(const HelperResponse<EngineInfo>&)>;

  explicit EngineInfoRuns(std::function<HelperResponse<EngineInfo>()> run) : run_(std::move(run)) {}

  // With the worker idle, request A posts run 1. If B and C come while run 1 works, B finds
  // scheduled_ false and posts run 2, and C only joins the waiting list, so both get the answer of
  // run 2.
  void request(Done done) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
    if (scheduled_) return;
    scheduled_ = true;
    worker_.post([this] { runOnce(); });
  }

 private:
  void runOnce() {
    std::vector<Done> batch;
    {
      // The batch is taken and the flag cleared under one lock. A request is then either in this
      // batch or sees the cleared flag and posts a run; between two separate locks it could be
      // left waiting with no run to come.
      std::lock_guard lock(mutex_);
      batch.swap(waiting_);
      scheduled_ = false;
    }
    // Runs without the lock, so request() can add to the list during a long staging.
    const auto response = run_();
    for (const auto& done : batch) done(response);
  }

  std::function<HelperResponse<EngineInfo>()> run_;
  std::mutex mutex_;
  std::vector<Done> waiting_;
  bool scheduled_ = false;
  SerialExecutor worker_;  // last: drains before the rest goes
};

namespace {

// A connection's receiver of tunnel events: each becomes one pushed payload,
// which the transport queues without waiting (and drops once the connection
// has gone).
class ConnectionSubscriber final : public TunnelSubscriber {
 public:
  explicit ConnectionSubscriber(std::shared_ptr<TovikHelperClientXPCProtocol> remote) : remote_(std::move(remote)) {}
  void send(const TunnelEvent& event) override {
    auto payload = XPCPayload::encodeReply(event);
    // An event whose encoding comes back empty is not pushed.
    if (!payload.empty()) remote_->helperEvent(std::move(payload));
  }

 private:
  std::shared_ptr<TovikHelperClientXPCProtocol> remote_;
};

// Rethrows the stored exception to get its type back, since an exception_ptr cannot be looked into
// directly. Errors of decoding and of the tunnel service both end here.
HelperFailure failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return HelperFailure::answering(e);
  } catch (...) {
    return HelperFailure(HelperFailure::invalidRequest, "the request failed");
  }
}

// The arguments of these coroutines are taken by value because they must live in the coroutine's
// frame across each suspension. Decoding inside the coroutine means that a malformed payload
// throws where answer() turns it into a failure.
asio::awaitable<TunnelStatus> startWork(std::shared_ptr<TunnelService> tunnels, std::string payload, uid_t caller) {
  auto request = XPCPayload::decode<TunnelStartRequest>(payload);
  co_return co_await tunnels->start(std::move(request), caller);
}

// The true carries no news of its own: answer() needs a value to wrap, and a stop that fails
// throws instead.
asio::awaitable<bool> stopWork(std::shared_ptr<TunnelService> tunnels, std::string payload, uid_t caller) {
  auto reference = XPCPayload::decode<TunnelReference>(payload);
  co_await tunnels->stop(reference.sessionID, caller);
  co_return true;
}

asio::awaitable<bool> reconnectWork(std::shared_ptr<TunnelService> tunnels, std::string payload, uid_t caller) {
  auto reference = XPCPayload::decode<TunnelReference>(payload);
  co_await tunnels->reconnect(reference.sessionID, caller);
  co_return true;
}

asio::awaitable<bool> answerWork(std::shared_ptr<TunnelService> tunnels, std::string payload, uid_t caller) {
  auto answer = XPCPayload::decode<TunnelChallengeAnswer>(payload);
  co_await tunnels->answer(std::move(answer), caller);
  co_return true;
}

asio::awaitable<std::vector<TunnelEvent>> subscribeWork(std::shared_ptr<TunnelService> tunnels, std::string payload,
                                                        UUID subscriber, uid_t caller,
                                                        std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
  auto subscription = XPCPayload::decode<EventSubscription>(payload);
  co_return co_await tunnels->subscribe(subscriber, caller, subscription.after,
                                        std::make_shared<ConnectionSubscriber>(std::move(remote)));
}

asio::awaitable<HelperHello> helloWork(std::shared_ptr<TunnelService> tunnels, HelperHello hello) {
  hello.tunnelRunning = co_await tunnels->hasSession();
  co_return hello;
}

}  // namespace

// The runs hold a plain pointer to the service, as shared_from_this() cannot be used in a
// constructor and an owning pointer here would keep the service alive through its own member.
HelperService::HelperService(asio::any_io_executor executor, HelperHello identity, std::shared_ptr<EngineStager> stager,
                             std::shared_ptr<TunnelService> tunnels, std::shared_ptr<SystemLogger> logger,
                             VersionProbe probe)
    : executor_(std::move(executor)),
      identity_(std::move(identity)),
      stager_(std::move(stager)),
      tunnels_(std::move(tunnels)),
      logger_(std::move(logger)),
      probe_(std::move(probe)),
      engineRuns_(std::make_unique<EngineInfoRuns>([this] { return stageAndProbe(); })) {}

// Defined here, where EngineInfoRuns is a complete type, which unique_ptr needs to delete it.
HelperService::~HelperService() = default;

// Needs the service to be owned by a shared_ptr already. Each call must be matched by one
// connectionInvalidated(), or the connection count drifts.
std::shared_ptr<TovikHelperXPCProtocol> HelperService::connectionOpened(
    const PeerCredentials& peer, std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
  auto connection = std::make_shared<HelperConnection>(shared_from_this(), peer.uid, std::move(remote));
  connections_.fetch_add(1);
  logger_->log(SystemLogger::Level::notice,
               "connection from pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid));
  return connection;
}

void HelperService::connectionInvalidated(const std::shared_ptr<TovikHelperXPCProtocol>& exported) {
  connections_.fetch_sub(1);
  auto connection = std::dynamic_pointer_cast<HelperConnection>(exported);
  // The connection's tunnel goes on; only its subscription ends.
  if (connection && tunnels_)
    asio::co_spawn(executor_, tunnels_->unsubscribe(connection->subscriber()), asio::detached);
}

// T is the type inside the response, and work takes the tunnel service and returns an awaitable of
// T. The reply is called once on each path, including the one without a tunnel service.
template <class T, class Work>
void HelperService::answer(Reply reply, Work work) {
  if (!tunnels_) {
    reply(XPCPayload::encodeReply(HelperResponse<T>::failure(HelperFailure::noEngineConfiguration())));
    return;
  }
  // The captured tunnels pointer keeps the service alive until the work ends. Work that calls a
  // member coroutine directly, as currentTunnel() does, relies on this, because its own pointer is
  // gone once the lambda returns.
  asio::co_spawn(
      executor_,
      [tunnels = tunnels_, work = std::move(work)]() -> asio::awaitable<HelperResponse<T>> {
        co_return HelperResponse<T>::success(co_await work(tunnels));
      },
      [reply = std::move(reply)](std::exception_ptr error, HelperResponse<T> response) {
        // After an exception the response holds only a default value, so it must be replaced
        // before encoding.
        if (error) response = HelperResponse<T>::failure(failureOf(error));
        reply(XPCPayload::encodeReply(response));
      });
}

// Has no failure form: a client gets the helper's identity even without a tunnel service or when
// the query throws, with tunnelRunning then false.
void HelperService::hello(Reply reply) {
  if (!tunnels_) {
    HelperHello hello = identity_;
    hello.tunnelRunning = false;
    reply(XPCPayload::encodeReply(hello));
    return;
  }
  asio::co_spawn(executor_, helloWork(tunnels_, identity_),
                 [reply = std::move(reply), identity = identity_](std::exception_ptr error, HelperHello hello) {
                   if (error) {
                     hello = identity;
                     hello.tunnelRunning = false;
                   }
                   reply(XPCPayload::encodeReply(hello));
                 });
}

// Depends on the stager and not on the tunnel service. The reply is called later on the worker's
// thread, not on the executor.
void HelperService::engineInfo(Reply reply) {
  if (!stager_) {
    reply(XPCPayload::encodeReply(HelperResponse<EngineInfo>::failure(HelperFailure::noEngineConfiguration())));
    return;
  }
  engineRuns_->request([reply = std::move(reply)](const HelperResponse<EngineInfo>& response) {
    reply(XPCPayload::encodeReply(response));
  });
}

// Stages first and probes the staged copy, so the versions reported belong to the build ID beside
// them. A standard exception from either step is logged and becomes an engineUnavailable response
// for the whole batch.
HelperResponse<EngineInfo> HelperService::stageAndProbe() {
  try {
    auto staged = stager_->stage();
    auto hello = probe_((staged.root / "Helpers/tovik-oc-bridge").string(), kVersionProbeTimeout);
    logger_->log(SystemLogger::Level::notice,
                 "engine " + staged.buildID + " staged; " + hello.engineVersion + " runs as root");
    return HelperResponse<EngineInfo>::success(
        EngineInfo{hello.bridgeVersion, hello.engineVersion, hello.protocols, staged.buildID});
  } catch (const std::exception& error) {
    logger_->log(SystemLogger::Level::error, std::string("engine staging failed: ") + error.what());
    return HelperResponse<EngineInfo>::failure(HelperFailure(HelperFailure::engineUnavailable, error.what()));
  }
}

void HelperService::startTunnel(std::string payload, uid_t caller, Reply reply) {
  // A start stages the engines, on the executor that serves every client,
  // before it can fail: one start of a user at a time, so that a user who
  // asks again and again holds up the others by one staging at most.
  {
    std::lock_guard lock(startsMutex_);
    // insert() reports false when the uid is already there: a second start of uid 1000 is refused
    // while uid 1001 gets in. The refusal uses the plain reply, since the wrapped one below would
    // remove the mark of the start still under way.
    if (!starting_.insert(caller).second) {
      reply(XPCPayload::encodeReply(HelperResponse<TunnelStatus>::failure(
          HelperFailure(HelperFailure::tunnelBusy, "another tunnel is starting"))));
      return;
    }
  }
  // The mark goes before the reply is sent, so a client that starts again as soon as it has the
  // answer is not refused. Since answer() replies on success and on failure alike, the mark does
  // not outlast the start.
  Reply answered = [self = shared_from_this(), caller, reply = std::move(reply)](std::string data) {
    {
      std::lock_guard lock(self->startsMutex_);
      self->starting_.erase(caller);
    }
    reply(std::move(data));
  };
  answer<TunnelStatus>(std::move(answered), [payload = std::move(payload), caller](std::shared_ptr<TunnelService> t) {
    return startWork(std::move(t), payload, caller);
  });
}

void HelperService::stopTunnel(std::string payload, uid_t caller, Reply reply) {
  answer<bool>(std::move(reply), [payload = std::move(payload), caller](std::shared_ptr<TunnelService> t) {
    return stopWork(std::move(t), payload, caller);
  });
}

void HelperService::reconnectTunnel(std::string payload, uid_t caller, Reply reply) {
  answer<bool>(std::move(reply), [payload = std::move(payload), caller](std::shared_ptr<TunnelService> t) {
    return reconnectWork(std::move(t), payload, caller);
  });
}

void HelperService::answerChallenge(std::string payload, uid_t caller, Reply reply) {
  answer<bool>(std::move(reply), [payload = std::move(payload), caller](std::shared_ptr<TunnelService> t) {
    return answerWork(std::move(t), payload, caller);
  });
}

// An empty optional is still a success, not a failure.
void HelperService::currentTunnel(uid_t caller, Reply reply) {
  answer<std::optional<TunnelStatus>>(std::move(reply),
                                      [caller](std::shared_ptr<TunnelService> t) { return t->status(caller); });
}

// The subscriber's UUID must be the one the connection gives in connectionInvalidated(), which
// ends the subscription by it.
void HelperService::subscribe(std::string payload, UUID subscriber, uid_t caller,
                              std::shared_ptr<TovikHelperClientXPCProtocol> remote, Reply reply) {
  answer<std::vector<TunnelEvent>>(
      std::move(reply), [payload = std::move(payload), subscriber, caller, remote](std::shared_ptr<TunnelService> t) {
        return subscribeWork(std::move(t), payload, subscriber, caller, remote);
      });
}

}  // namespace tovik
