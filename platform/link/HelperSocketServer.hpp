// The helper's end of the app–helper link: a Unix-domain stream socket that
// admits only root and members of the client group, serves requests on each
// connection and pushes events to it. Any member may be hostile, so no
// client can make the helper wait or crowd out another: a client that stops
// reading is dropped once its queue is full, each user holds a bounded
// number of connections, and idle connections and half-sent frames meet a
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "core/model/Enums.hpp"
#include "platform/link/LinkChannel.hpp"
#include "platform/link/PeerCredentials.hpp"

namespace tovik {

class HelperSocketConnection;

// What the helper does with the connections it accepts. An exception thrown
// by any of these is the service's fault, not the other clients': the
// server logs it and goes on serving everyone else.
class HelperSocketService {
 public:
  virtual ~HelperSocketService() = default;
  // An exception here closes that connection before it is served.
  virtual void connectionOpened(const std::shared_ptr<HelperSocketConnection>&) {}
  // The reply payload for one request (empty for empty data). Runs on the
  // connection's strand; several requests of one connection may be in flight.
  // An exception is answered with empty data.
  virtual asio::awaitable<std::string> handle(std::shared_ptr<HelperSocketConnection> connection, std::string op,
                                              std::string payload) = 0;
  // A reply payload too long for one frame: what to send in its place (it
  // must fit), or none to close the connection. Never sent as empty data,
  // which the client could not tell from a reply the helper failed to write.
  virtual std::optional<std::string> replyTooLong(const std::string& /*op*/, std::string /*payload*/) {
    return std::nullopt;
  }
  virtual void connectionClosed(const std::shared_ptr<HelperSocketConnection>&, const std::string& /*reason*/) {}
  // A peer that is neither root nor in the client group; it is disconnected.
  virtual void peerRefused(const PeerCredentials&) {}
};

using HelperSocketLogger = std::function<void(LogLevel, const std::string&)>;

class HelperSocketConnection : public std::enable_shared_from_this<HelperSocketConnection> {
 public:
  HelperSocketConnection(std::shared_ptr<LinkChannel> channel, PeerCredentials peer, std::size_t maxInFlight,
                         HelperSocketLogger logger = {});

  const PeerCredentials& peer() const noexcept { return peer_; }
  bool isOpen() const noexcept { return channel_->isOpen(); }
  asio::any_io_executor executor() { return channel_->executor(); }

  // Pushes one event payload; any thread. Never waits for the client.
  void pushEvent(std::string payload);
  void close(std::string reason);
  // The client subscribed to events: it waits for them, so the connection
  // is never idle from now on. Any thread.
  void markSubscriber();

 private:
  friend class HelperSocketServer;
  void start(std::shared_ptr<HelperSocketService> service, std::function<void()> onClosed);
  bool receive(LinkFrame frame);
  asio::awaitable<void> serve(LinkRequest request);
  // A connection with a request being served or a subscription is active.
  void updateActivity() { channel_->setActive(inFlight_ > 0 || subscriber_); }

  std::shared_ptr<LinkChannel> channel_;
  PeerCredentials peer_;
  std::size_t maxInFlight_;
  std::size_t inFlight_ = 0;
  bool subscriber_ = false;
  std::shared_ptr<HelperSocketService> service_;
  HelperSocketLogger logger_;
};

// A frame must arrive whole within this time of its first byte: a client
// that sends part of one and stalls holds a buffer of up to the frame cap.
inline constexpr std::chrono::seconds kHelperFrameTimeout{10};
// A connection with no request and no subscription for this long is
// closed; a client that needs the helper again opens a new one.
inline constexpr std::chrono::seconds kHelperIdleTimeout{60};

// Connections one user may hold at once: the application needs one or two,
// and a member of the client group who opens more cannot take the helper's
// descriptors (which a running tunnel needs) or crowd out other users.
inline constexpr std::size_t kMaxHelperConnectionsPerUser = 8;

class HelperSocketServer {
 public:
  struct Options {
    // Where to bind (see bindHelperSocket): in a folder of root's alone,
    // mode 0660 with the client group; a stale socket there is replaced,
    // any other file is not.
    std::filesystem::path socketPath;
    // An already listening socket to use instead (systemd socket activation).
    int listeningFD = -1;
    std::string clientGroup = "tovikvpn";
    LinkChannel::Limits limits{};
    std::size_t maxRequestsInFlight = 32;
    // A connection beyond this many of one uid is closed as it is accepted.
    std::size_t maxConnectionsPerUser = kMaxHelperConnectionsPerUser;
    // The deadlines of every connection (see LinkChannel).
    std::chrono::milliseconds frameTimeout = kHelperFrameTimeout;
    std::chrono::milliseconds idleTimeout = kHelperIdleTimeout;
    // Where the server reports what it refused or survived; none: stderr.
    HelperSocketLogger logger;
  };

  // Binds and listens at once; throws std::system_error.
  HelperSocketServer(asio::any_io_executor executor, Options options, std::shared_ptr<HelperSocketService> service);
  ~HelperSocketServer();
  HelperSocketServer(const HelperSocketServer&) = delete;
  HelperSocketServer& operator=(const HelperSocketServer&) = delete;

  void start();
  // Stops accepting and closes every connection; any thread.
  void stop();
  std::size_t connectionCount() const;

 private:
  struct Listener;
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  static void admit(const std::shared_ptr<Listener>& listener, asio::local::stream_protocol::socket socket);

  std::shared_ptr<Listener> listener_;
};

}  // namespace tovik
