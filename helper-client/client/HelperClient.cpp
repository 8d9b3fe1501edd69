#include "helper-client/client/HelperClient.hpp"

#include <iostream>
#include <utility>

#include "helper-client/registration/HelperRegistration.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {
namespace {

template <class T>
std::function<T(const std::string&)> decodeResponse() {
  return [](const std::string& reply) { return XPCPayload::decode<HelperResponse<T>>(reply).get(); };
}

}  // namespace

std::shared_ptr<HelperClient> HelperClient::create(asio::any_io_executor io, MainExecutor& main,
                                                   std::string machServiceName, std::string helperIdentifier,
                                                   Options options) {
  return std::shared_ptr<HelperClient>(new HelperClient(std::move(io), main, std::move(machServiceName),
                                                        std::move(helperIdentifier), std::move(options)));
}

HelperClient::HelperClient(asio::any_io_executor io, MainExecutor& main, std::string machServiceName,
                           std::string helperIdentifier, Options options)
    : strand_(asio::make_strand(io)),
      main_(main),
      machServiceName_(std::move(machServiceName)),
      helperIdentifier_(std::move(helperIdentifier)),
      options_(std::move(options)),
      events_(main),
      interruptions_(main, 1) {
  if (!options_.logger)
    options_.logger = [](LogLevel, const std::string& line) { std::cerr << "helper: " << line << "\n"; };
}

std::filesystem::path HelperClient::socketPath() const { return options_.runFolder / machServiceName_ / "helper.sock"; }

void HelperClient::hello(Completion<HelperHello> done) {
  submit<HelperHello>(HelperCall::hello, std::nullopt, std::move(done),
                      [](const std::string& reply) { return XPCPayload::decode<HelperHello>(reply); });
}

void HelperClient::engineInfo(Completion<EngineInfo> done) {
  submit<EngineInfo>(HelperCall::engineInfo, std::nullopt, std::move(done), decodeResponse<EngineInfo>());
}

void HelperClient::currentTunnel(Completion<std::optional<TunnelStatus>> done) {
  submit<std::optional<TunnelStatus>>(HelperCall::currentTunnel, std::nullopt, std::move(done),
                                      decodeResponse<std::optional<TunnelStatus>>());
}

// Arguments are encoded before the connection is touched, so one that cannot
// be written fails its request alone.
template <class Argument, class T>
static void withArgument(const Argument& argument, Completion<T>& done, const std::function<void(std::string)>& send) {
  std::string payload;
  try {
    payload = XPCPayload::encode(argument);
  } catch (...) {
    done(Outcome<T>::capture());
    return;
  }
  send(std::move(payload));
}

void HelperClient::startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done) {
  withArgument(request, done, [&](std::string payload) {
    submit<TunnelStatus>(HelperCall::startTunnel, std::move(payload), std::move(done), decodeResponse<TunnelStatus>());
  });
}

void HelperClient::stopTunnel(UUID sessionID, Completion<bool> done) {
  withArgument(TunnelReference{sessionID}, done, [&](std::string payload) {
    submit<bool>(HelperCall::stopTunnel, std::move(payload), std::move(done), decodeResponse<bool>());
  });
}

void HelperClient::reconnectTunnel(UUID sessionID, Completion<bool> done) {
  withArgument(TunnelReference{sessionID}, done, [&](std::string payload) {
    submit<bool>(HelperCall::reconnectTunnel, std::move(payload), std::move(done), decodeResponse<bool>());
  });
}

void HelperClient::answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done) {
  withArgument(answer, done, [&](std::string payload) {
    submit<bool>(HelperCall::answerChallenge, std::move(payload), std::move(done), decodeResponse<bool>());
  });
}

void HelperClient::subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done) {
  withArgument(EventSubscription{after}, done, [&](std::string payload) {
    submit<std::vector<TunnelEvent>>(HelperCall::subscribe, std::move(payload), std::move(done),
                                     decodeResponse<std::vector<TunnelEvent>>());
  });
}

template <class T>
void HelperClient::submit(HelperCall call, std::optional<std::string> argument, Completion<T> done,
                          std::function<T(const std::string&)> decode) {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, call, payload = std::move(argument).value_or(""), decode = std::move(decode)]() -> asio::awaitable<T> {
        std::string reply = co_await self->exchange(call, payload);
        co_return decode(reply);
      },
      [self, done = std::move(done)](std::exception_ptr error, T value) mutable {
        auto outcome = error ? Outcome<T>(error) : Outcome<T>(std::move(value));
        self->main_.post(
            [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
      });
}

asio::awaitable<std::string> HelperClient::exchange(HelperCall call, std::string payload) {
  auto link = co_await connection();

  // The reply is awaited in a task of its own, raced against the time-out;
  // whichever comes first wakes the request.
  struct Waiting {
    explicit Waiting(asio::strand<asio::any_io_executor>& strand, std::chrono::milliseconds limit)
        : wake(strand, limit) {}
    asio::steady_timer wake;
    bool answered = false;
    std::string reply;
    std::exception_ptr error;
  };
  auto waiting = std::make_shared<Waiting>(strand_, options_.callTimeout);
  auto op = std::string(helperCallOp(call));
  asio::co_spawn(strand_, link->call(op, std::move(payload)), [waiting](std::exception_ptr error, std::string reply) {
    waiting->answered = true;
    waiting->error = error;
    waiting->reply = std::move(reply);
    waiting->wake.cancel();
  });
  if (!waiting->answered) {
    asio::error_code ignored;
    co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!waiting->answered) {
    if (connection_ == link) drop();
    throw HelperClientError(
        HelperClientError::Kind::timedOut,
        "the helper did not answer " + op + " within " + std::to_string(options_.callTimeout.count()) + " ms");
  }
  if (waiting->error) std::rethrow_exception(waiting->error);
  co_return std::move(waiting->reply);
}

asio::awaitable<std::shared_ptr<HelperSocketClient>> HelperClient::connection() {
  // A request that comes while another opens the connection waits for that
  // one, so two requests never open two connections, and a connect that
  // fails fails them all with one interruption.
  while (!connection_ && opening_) {
    auto attempt = opening_;
    asio::error_code ignored;
    co_await attempt->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (attempt->error) std::rethrow_exception(attempt->error);
  }
  // The helper has ended this connection, and the loss notice is still on
  // its way here (through the strand, behind this request): the loss counts
  // now, with its one interruption, and the request goes to a new
  // connection. The notice that follows finds a newer generation.
  if (connection_ && connection_->hasEnded()) drop();
  if (connection_) co_return connection_;

  auto attempt = std::make_shared<Opening>(strand_);
  opening_ = attempt;
  std::shared_ptr<HelperSocketClient> link;
  try {
    link = co_await open();
  } catch (...) {
    attempt->error = std::current_exception();
  }
  opening_ = nullptr;
  // Dropped while it opened: it goes as an open connection would, with one
  // interruption, and the requests that waited for it fail.
  if (!attempt->error && attempt->dropped) {
    if (connection_ == link) drop();
    attempt->error = std::make_exception_ptr(
        HelperSocketError(HelperSocketError::Kind::connectionClosed, "the connection was dropped while it opened"));
  }
  attempt->wake.cancel();
  if (attempt->error) std::rethrow_exception(attempt->error);
  co_return link;
}

asio::awaitable<std::shared_ptr<HelperSocketClient>> HelperClient::open() {
  // The requirement is built anew for every connection; when it cannot be,
  // nothing is opened and the generation stays.
  const auto& bundle = options_.bundle ? *options_.bundle : CodeSigningRequirement::Bundle::ofRunningProgram();
  auto requirement = CodeSigningRequirement::requirement(
      helperIdentifier_, CodeSigningRequirement::teamIdentifier(bundle), CodeSigningRequirement::isDeveloperIDSigned());
  (void)requirement;  // On this platform the helper proves itself by running as root in root's folder.
  if (!HelperRegistration::isValidLabel(machServiceName_))
    throw HelperClientError(HelperClientError::Kind::invalidLabel,
                            "the helper label \"" + machServiceName_ + "\" cannot name the helper's socket");

  std::int64_t generation = ++generation_;
  std::weak_ptr<HelperClient> weak = weak_from_this();
  auto onLost = [weak, generation](const std::string&) {
    if (auto self = weak.lock())
      asio::post(self->strand_, [weak, generation] {
        if (auto self = weak.lock()) self->lost(generation);
      });
  };
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  HelperSocketClient::Handlers handlers{[weak](std::string payload) {
                                          if (auto self = weak.lock()) self->receiveEvent(payload);
                                        },
                                        onLost};
  auto path = socketPath();
  std::shared_ptr<HelperSocketClient> link;
  try {
    link = co_await HelperSocketClient::connect(strand_, path, std::move(handlers));
  } catch (...) {
    // As a connection that could not reach its helper: the request fails
    // and one interruption is heard.
    interruptions_.push(Interruption{});
    throw;
  }
  connection_ = link;
  co_return link;
}

void HelperClient::lost(std::int64_t generation) {
  // A loss of an older connection finds a newer generation and changes nothing.
  if (generation != generation_.load() || !connection_) return;
  drop();
}

void HelperClient::drop() {
  auto link = std::exchange(connection_, nullptr);
  link->close();
  interruptions_.push(Interruption{});
}

void HelperClient::invalidate() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->connection_)
      self->drop();
    else if (self->opening_)
      self->opening_->dropped = true;
  });
}

void HelperClient::receiveEvent(const std::string& payload) {
  try {
    events_.push(XPCPayload::decode<TunnelEvent>(payload));
  } catch (const std::exception& error) {
    options_.logger(LogLevel::error, std::string("unreadable helper event: ") + error.what());
  }
}

}  // namespace tovik
