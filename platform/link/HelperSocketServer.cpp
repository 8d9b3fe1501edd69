/*
 * Takes connections from a Unix-domain socket, keeps those whose peer passes the credential check
 * and the per-user cap, and turns their request frames into service calls and reply frames.
 * Control runs from acceptLoop through admit to the connection's start; from then on the channel
 * hands frames to receive, which spawns serve for a request. A connection's request count and
 * subscriber flag are plain fields, touched on its own strand. The listener's set of connections
 * is reached from several strands and from stop, so it has a mutex.
 */
#include "platform/link/HelperSocketServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "core/system/UserDatabase.hpp"
#include "platform/link/SocketBinding.hpp"

namespace tovik {

namespace {

void logLine(const HelperSocketLogger& logger, LogLevel level, const std::string& line) {
  if (logger)
    logger(level, line);
  else
    std::cerr << "helper socket: " << line << "\n";
}

// Runs one service callback; false when it threw, which is logged.
template <class Callback>
bool guarded(const HelperSocketLogger& logger, const char* name, Callback&& callback) {
  try {
    callback();
    return true;
  } catch (const std::exception& error) {
    logLine(logger, LogLevel::error, std::string(name) + " failed: " + error.what());
  } catch (...) {
    logLine(logger, LogLevel::error, std::string(name) + " failed");
  }
  return false;
}

}  // namespace

// Reading begins with start and not here, because the handlers need shared_from_this, which works
// once a shared_ptr owns the connection.
HelperSocketConnection::HelperSocketConnection(std::shared_ptr<LinkChannel> channel, PeerCredentials peer,
                                               std::size_t maxInFlight, HelperSocketLogger logger)
    : channel_(std::move(channel)), peer_(peer), maxInFlight_(maxInFlight), logger_(std::move(logger)) {}

// Encodes on the caller's thread; the channel then moves the frame to its own executor. A full
// queue closes the channel instead of blocking the caller.
void HelperSocketConnection::pushEvent(std::string payload) {
  std::string frame;
  try {
    frame = encodeLinkFrame(LinkEvent{std::move(payload)});
  } catch (const LinkFrameError& error) {
    // An event that cannot be written is not sent; the client sees a gap in
    // the sequence numbers, as after the event log's oldest were dropped.
    logLine(logger_, LogLevel::error, std::string("an event was not sent: ") + error.what());
    return;
  }
  channel_->send(std::move(frame));
}

void HelperSocketConnection::close(std::string reason) { channel_->close(std::move(reason)); }

void HelperSocketConnection::markSubscriber() {
  // The flag is read together with inFlight_ on the strand, so a caller on another thread must not
  // set it directly.
  asio::dispatch(executor(), [self = shared_from_this()] {
    self->subscriber_ = true;
    self->updateActivity();
  });
}

void HelperSocketConnection::start(std::shared_ptr<HelperSocketService> service, std::function<void()> onClosed) {
  // Set before the channel starts, since a frame may reach receive on another thread at once.
  service_ = std::move(service);
  auto self = shared_from_this();
  // Both handlers hold the connection, which holds the channel. This cycle keeps the two alive
  // while the read loop runs; the channel breaks it by dropping its handlers when the loop is
  // gone.
  channel_->start({
      [self](LinkFrame frame) { return self->receive(std::move(frame)); },
      // Runs wherever the channel closes (its read loop, a write's
      // completion, a close from another thread), so nothing may escape.
      [self, onClosed = std::move(onClosed)](const std::string& reason) {
        // The server's bookkeeping goes first, so the connection no longer counts when the service
        // hears of the close.
        onClosed();
        guarded(self->logger_, "connectionClosed", [&] { self->service_->connectionClosed(self, reason); });
      },
  });
}

bool HelperSocketConnection::receive(LinkFrame frame) {
  auto* request = std::get_if<LinkRequest>(&frame);
  if (request == nullptr) {
    channel_->close("a client sent a frame that is not a request");
    return false;
  }
  // The first request in flight suspends the idle deadline, so a slow service call does not count
  // as idleness.
  if (inFlight_++ == 0) updateActivity();
  asio::co_spawn(executor(), serve(std::move(*request)), asio::detached);
  // False pauses reading. With a maximum of 32, the 32nd unfinished request pauses it, and further
  // ones stay unread until serve finishes one.
  return inFlight_ < maxInFlight_;
}

// Requests of one connection interleave wherever the service suspends, so replies leave in order
// of completion and carry the request's id. The local self keeps the connection alive meanwhile.
asio::awaitable<void> HelperSocketConnection::serve(LinkRequest request) {
  auto self = shared_from_this();
  LinkReply reply{request.id, {}};
  try {
    // The op is copied, not moved, because the too-long path below still needs it.
    reply.payload = co_await service_->handle(self, request.op, std::move(request.payload));
  } catch (...) {
    reply.payload.clear();
  }
  std::string frame;
  try {
    frame = encodeLinkFrame(reply);
  } catch (const LinkFrameError& error) {
    if (error.kind() == LinkFrameError::Kind::frameTooLong) {
      std::optional<std::string> shorter;
      guarded(logger_, "replyTooLong", [&] { shorter = service_->replyTooLong(request.op, std::move(reply.payload)); });
      if (shorter) {
        try {
          frame = encodeLinkFrame(LinkReply{request.id, std::move(*shorter)});
        } catch (const LinkFrameError&) {
        }
      }
    } else {
      frame = encodeLinkFrame(LinkReply{request.id, {}});  // a reply that cannot be written goes as empty data
    }
  }
  // Still empty means that the reply was too long and the service had no substitute, threw, or
  // gave one that could not be encoded.
  if (frame.empty()) {
    logLine(logger_, LogLevel::error, "the reply to " + request.op + " is too long to send");
    channel_->close("the reply to " + request.op + " is too long to send");
  } else {
    channel_->send(std::move(frame));
  }
  // Compares the count before the decrement: going from 32 to 31 resumes reading, while 31 to 30
  // does nothing, as reading was not paused.
  if (inFlight_-- == maxInFlight_) channel_->resumeReading();
  if (inFlight_ == 0) updateActivity();
}

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

asio::local::stream_protocol::acceptor openAcceptor(asio::any_io_executor executor,
                                                    const HelperSocketServer::Options& options) {
  using asio::local::stream_protocol;
  // The acceptor takes over the inherited descriptor. Nothing is bound and socketPath is not used;
  // admits still checks the peers.
  if (options.listeningFD >= 0) return stream_protocol::acceptor(executor, stream_protocol(), options.listeningFD);
  // As systemd makes it: root and the client group may connect; the peer
  // check then admits root and the group's members only. Without the
  // group, only root can reach the helper.
  auto group = groupID(options.clientGroup);
  if (!group)
    logLine(options.logger, LogLevel::warning,
            "there is no group \"" + options.clientGroup + "\": only root can reach the helper");
  return stream_protocol::acceptor(executor, stream_protocol(), bindHelperSocket(options.socketPath, group.value_or(0)));
}

}  // namespace

// Shared by the server and its accept loop, so a loop still winding down after the server is
// destroyed has valid state.
struct HelperSocketServer::Listener {
  Listener(asio::any_io_executor executor, Options options, std::shared_ptr<HelperSocketService> service)
      : executor(std::move(executor)),
        options(std::move(options)),
        service(std::move(service)),
        acceptor(openAcceptor(asio::make_strand(this->executor), this->options)) {}

  bool admits(const PeerCredentials& peer) const {
    return peer.uid == 0 || userBelongsToGroup(peer.uid, options.clientGroup);
  }

  void log(LogLevel level, const std::string& line) const { logLine(options.logger, level, line); }

  // The order matters: acceptor is initialised from executor and options, so both must be declared
  // before it.
  asio::any_io_executor executor;
  Options options;
  std::shared_ptr<HelperSocketService> service;
  asio::local::stream_protocol::acceptor acceptor;
  // The caller must hold the mutex.
  std::size_t connectionsOf(uid_t uid) const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [uid](const auto& c) { return c->peer().uid == uid; }));
  }

  std::mutex mutex;
  std::set<std::shared_ptr<HelperSocketConnection>> connections;
  // Users refused for holding too many connections, told once until they
  // hold fewer again.
  std::set<uid_t> atTheirLimit;
  // Set under the same lock that empties the set, so a connection being admitted during stop is
  // either in the set and closed there, or sees this flag and is dropped.
  bool stopped = false;
};

HelperSocketServer::HelperSocketServer(asio::any_io_executor executor, Options options,
                                       std::shared_ptr<HelperSocketService> service)
    : listener_(std::make_shared<Listener>(std::move(executor), std::move(options), std::move(service))) {}

HelperSocketServer::~HelperSocketServer() { stop(); }

void HelperSocketServer::start() {
  asio::co_spawn(listener_->acceptor.get_executor(), acceptLoop(listener_), asio::detached);
}

void HelperSocketServer::stop() {
  auto listener = listener_;
  // Closed on the acceptor's strand, so that it cannot overlap the accept loop's use of it.
  asio::dispatch(listener->acceptor.get_executor(), [listener] {
    asio::error_code ignored;
    listener->acceptor.close(ignored);
  });
  std::set<std::shared_ptr<HelperSocketConnection>> connections;
  {
    std::lock_guard lock(listener->mutex);
    listener->stopped = true;
    connections.swap(listener->connections);
  }
  // Closed after unlocking: a close may run at once on this thread and call forget, which takes
  // the same mutex.
  for (auto& connection : connections) connection->close("the helper stops");
}

std::size_t HelperSocketServer::connectionCount() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->connections.size();
}

asio::awaitable<void> HelperSocketServer::acceptLoop(std::shared_ptr<Listener> listener) {
  for (;;) {
    asio::error_code ec;
    // A strand per socket lets connections run in parallel while the handlers of one stay in
    // sequence.
    auto socket = co_await listener->acceptor.async_accept(asio::make_strand(listener->executor),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
    if (ec) {
      // No descriptors or memory left for now. The peer stays queued, and
      // asking again at once would fail again at once: wait a little.
      asio::steady_timer pause(listener->acceptor.get_executor(), kAcceptRetryPause);
      // If the acceptor closes during the pause, the next accept fails and the is_open check ends
      // the loop.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Whatever one peer brings about, the loop goes on for the next.
    try {
      admit(listener, std::move(socket));
    } catch (const std::exception& error) {
      listener->log(LogLevel::error, std::string("a connection could not be set up: ") + error.what());
    } catch (...) {
      listener->log(LogLevel::error, "a connection could not be set up");
    }
  }
}

void HelperSocketServer::admit(const std::shared_ptr<Listener>& listener, asio::local::stream_protocol::socket socket) {
  PeerCredentials peer;
  try {
    peer = PeerCredentials::of(socket.native_handle());
  } catch (const std::system_error&) {
    return;  // no credentials, no entry
  }
  if (!listener->admits(peer)) {
    guarded(listener->options.logger, "peerRefused", [&] { listener->service->peerRefused(peer); });
    return;
  }
  // The two deadlines in the options replace whatever the copied limits held.
  auto limits = listener->options.limits;
  limits.frameTimeout = listener->options.frameTimeout;
  limits.idleTimeout = listener->options.idleTimeout;
  auto channel = std::make_shared<LinkChannel>(std::move(socket), limits);
  auto connection = std::make_shared<HelperSocketConnection>(channel, peer, listener->options.maxRequestsInFlight,
                                                             listener->options.logger);
  bool tell = false;
  {
    std::lock_guard lock(listener->mutex);
    if (listener->stopped) return;
    // With a cap of 8, a user holding 8 is refused the ninth. The insert reports true just for the
    // first refusal, so repeated attempts log one warning.
    if (listener->connectionsOf(peer.uid) >= listener->options.maxConnectionsPerUser) {
      tell = listener->atTheirLimit.insert(peer.uid).second;
      connection.reset();
    } else {
      listener->connections.insert(connection);
    }
  }
  if (!connection) {
    if (tell)
      listener->log(LogLevel::warning, "uid " + std::to_string(peer.uid) + " holds " +
                                           std::to_string(listener->options.maxConnectionsPerUser) +
                                           " connections already; further ones are closed");
    channel->close("too many connections of this user");
    return;
  }
  // Weak, because the listener's set owns the connection, whose channel keeps this callback; a
  // strong pointer back would close a cycle.
  std::weak_ptr<Listener> weakListener = listener;
  std::weak_ptr<HelperSocketConnection> weak = connection;
  auto forget = [weakListener, weak] {
    auto l = weakListener.lock();
    auto c = weak.lock();
    if (!l || !c) return;
    std::lock_guard lock(l->mutex);
    l->connections.erase(c);
    // Dropping from 8 to 7 re-arms the warning for this user.
    if (l->connectionsOf(c->peer().uid) < l->options.maxConnectionsPerUser) l->atTheirLimit.erase(c->peer().uid);
  };
  // Comes before start, so the service has its record of the connection before the first request
  // can arrive.
  if (!guarded(listener->options.logger, "connectionOpened",
               [&] { listener->service->connectionOpened(connection); })) {
    // Never served, so the service hears of no close either.
    forget();
    connection->close("the helper could not set up the connection");
    return;
  }
  connection->start(listener->service, forget);
}

}  // namespace tovik
