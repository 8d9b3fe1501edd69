#include "platform/link/HelperSocketServer.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tovik {

HelperSocketConnection::HelperSocketConnection(std::shared_ptr<LinkChannel> channel, PeerCredentials peer,
                                               std::size_t maxInFlight)
    : channel_(std::move(channel)), peer_(peer), maxInFlight_(maxInFlight) {}

void HelperSocketConnection::pushEvent(std::string payload) {
  std::string frame;
  try {
    frame = encodeLinkFrame(LinkEvent{std::move(payload)});
  } catch (const LinkFrameError&) {
    return;  // an event that cannot be written is not sent
  }
  channel_->send(std::move(frame));
}

void HelperSocketConnection::close(std::string reason) { channel_->close(std::move(reason)); }

void HelperSocketConnection::start(std::shared_ptr<HelperSocketService> service, std::function<void()> onClosed) {
  service_ = std::move(service);
  auto self = shared_from_this();
  channel_->start({
      [self](LinkFrame frame) { return self->receive(std::move(frame)); },
      [self, onClosed = std::move(onClosed)](const std::string& reason) {
        onClosed();
        self->service_->connectionClosed(self, reason);
      },
  });
}

bool HelperSocketConnection::receive(LinkFrame frame) {
  auto* request = std::get_if<LinkRequest>(&frame);
  if (request == nullptr) {
    channel_->close("a client sent a frame that is not a request");
    return false;
  }
  ++inFlight_;
  asio::co_spawn(executor(), serve(std::move(*request)), asio::detached);
  return inFlight_ < maxInFlight_;
}

asio::awaitable<void> HelperSocketConnection::serve(LinkRequest request) {
  auto self = shared_from_this();
  std::string payload;
  try {
    payload = co_await service_->handle(self, std::move(request.op), std::move(request.payload));
  } catch (...) {
    payload.clear();
  }
  std::string frame;
  try {
    frame = encodeLinkFrame(LinkReply{request.id, std::move(payload)});
  } catch (const LinkFrameError&) {
    frame = encodeLinkFrame(LinkReply{request.id, {}});  // a reply that cannot be written goes as empty data
  }
  channel_->send(std::move(frame));
  if (inFlight_-- == maxInFlight_) channel_->resumeReading();
}

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

asio::local::stream_protocol::acceptor openAcceptor(asio::any_io_executor executor,
                                                    const HelperSocketServer::Options& options) {
  using asio::local::stream_protocol;
  if (options.listeningFD >= 0) return stream_protocol::acceptor(executor, stream_protocol(), options.listeningFD);
  struct stat st {};
  if (lstat(options.socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw std::system_error(EEXIST, std::generic_category(), options.socketPath.string() + " is not a socket");
    if (unlink(options.socketPath.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "unlink " + options.socketPath.string());
  }
  stream_protocol::acceptor acceptor(executor);
  acceptor.open(stream_protocol());
  acceptor.bind(stream_protocol::endpoint(options.socketPath.string()));
  // Who may talk to the helper is decided per peer by its credentials; the
  // socket itself is open so that group members can reach it at all.
  if (chmod(options.socketPath.c_str(), 0666) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + options.socketPath.string());
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

}  // namespace

struct HelperSocketServer::Listener {
  Listener(asio::any_io_executor executor, Options options, std::shared_ptr<HelperSocketService> service)
      : executor(std::move(executor)),
        options(std::move(options)),
        service(std::move(service)),
        acceptor(openAcceptor(asio::make_strand(this->executor), this->options)) {}

  bool admits(const PeerCredentials& peer) const {
    return peer.uid == 0 || userBelongsToGroup(peer.uid, options.clientGroup);
  }

  asio::any_io_executor executor;
  Options options;
  std::shared_ptr<HelperSocketService> service;
  asio::local::stream_protocol::acceptor acceptor;
  std::mutex mutex;
  std::set<std::shared_ptr<HelperSocketConnection>> connections;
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
  for (auto& connection : connections) connection->close("the helper stops");
}

std::size_t HelperSocketServer::connectionCount() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->connections.size();
}

asio::awaitable<void> HelperSocketServer::acceptLoop(std::shared_ptr<Listener> listener) {
  for (;;) {
    asio::error_code ec;
    auto socket = co_await listener->acceptor.async_accept(asio::make_strand(listener->executor),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
    if (ec) {
      // No descriptors or memory left for now. The peer stays queued, and
      // asking again at once would fail again at once: wait a little.
      asio::steady_timer pause(listener->acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    PeerCredentials peer;
    try {
      peer = PeerCredentials::of(socket.native_handle());
    } catch (const std::system_error&) {
      continue;  // no credentials, no entry
    }
    if (!listener->admits(peer)) {
      listener->service->peerRefused(peer);
      socket.close(ec);
      continue;
    }
    auto channel = std::make_shared<LinkChannel>(std::move(socket), listener->options.limits);
    auto connection = std::make_shared<HelperSocketConnection>(channel, peer, listener->options.maxRequestsInFlight);
    {
      std::lock_guard lock(listener->mutex);
      if (listener->stopped) co_return;
      listener->connections.insert(connection);
    }
    std::weak_ptr<Listener> weakListener = listener;
    std::weak_ptr<HelperSocketConnection> weak = connection;
    listener->service->connectionOpened(connection);
    connection->start(listener->service, [weakListener, weak] {
      auto l = weakListener.lock();
      auto c = weak.lock();
      if (!l || !c) return;
      std::lock_guard lock(l->mutex);
      l->connections.erase(c);
    });
  }
}

}  // namespace tovik
