/*
 * Connects to a Unix socket whose folder and server process both belong to root, and runs numbered
 * requests over it as coroutines. connect checks the folder, then the peer, and only then starts
 * the channel. Each call parks on a timer in pending_ under its id; receive stores the matching
 * reply and cancels that timer to wake it, and closed wakes all of them without a reply.
 */
#include "platform/link/HelperSocketClient.hpp"

#include <optional>

#include <sys/stat.h>

namespace tovik {

struct HelperSocketClient::Pending {
  // The timer is set to the end of time and used as a signal: only a cancel ends the wait.
  explicit Pending(asio::any_io_executor executor) : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<std::string> reply;
};

void HelperSocketClient::checkFolder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused as well.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw HelperSocketError(HelperSocketError::Kind::untrustedFolder, folder.string() + " is not a folder");
  if (st.st_uid != 0)
    throw HelperSocketError(HelperSocketError::Kind::untrustedFolder, folder.string() + " is not owned by root");
  // Group write is accepted only for group 0: mode 0775 passes with root's group and fails with
  // group 1000. World write fails even with the sticky bit, as in 1777.
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0))
    throw HelperSocketError(HelperSocketError::Kind::untrustedFolder, folder.string() + " is writable by others");
}

asio::awaitable<std::shared_ptr<HelperSocketClient>> HelperSocketClient::connect(asio::any_io_executor executor,
                                                                                 std::filesystem::path socketPath,
                                                                                 Handlers handlers,
                                                                                 LinkChannel::Limits limits) {
  // A bare file name has an empty parent path, which stands for the current folder.
  checkFolder(socketPath.parent_path().empty() ? std::filesystem::path(".") : socketPath.parent_path());
  LinkChannel::Socket socket(executor);
  asio::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socketPath.string()),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw HelperSocketError(HelperSocketError::Kind::connectFailed, socketPath.string() + ": " + ec.message());
  PeerCredentials server;
  try {
    server = PeerCredentials::of(socket.native_handle());
  } catch (const std::system_error& e) {
    throw HelperSocketError(HelperSocketError::Kind::untrustedServer, e.what());
  }
  if (server.uid != 0)
    throw HelperSocketError(HelperSocketError::Kind::untrustedServer,
                            "the process at " + socketPath.string() + " runs as uid " + std::to_string(server.uid));
  std::shared_ptr<HelperSocketClient> client(new HelperSocketClient());
  client->server_ = server;
  client->handlers_ = std::move(handlers);
  client->channel_ = std::make_shared<LinkChannel>(std::move(socket), limits);
  // The client owns the channel, so callbacks holding a shared pointer would form a cycle and keep
  // both alive. Once the client is gone, a frame is answered with false and a close is ignored.
  std::weak_ptr<HelperSocketClient> weak = client;
  client->channel_->start({
      [weak](LinkFrame frame) {
        auto self = weak.lock();
        return self ? self->receive(std::move(frame)) : false;
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->closed(reason);
      },
  });
  co_return client;
}

asio::awaitable<std::string> HelperSocketClient::call(std::string op, std::string payload) {
  // Keeps the client alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  if (!isOpen()) throw HelperSocketError(HelperSocketError::Kind::connectionClosed, closeReason_);
  std::uint64_t id = ++lastID_;
  std::string frame = encodeLinkFrame(LinkRequest{id, std::move(op), std::move(payload)});
  auto pending = std::make_shared<Pending>(channel_->executor());
  pending_.emplace(id, pending);
  channel_->send(std::move(frame));
  // Sending may already have closed the channel. A cancel that came before the wait began would
  // wake nobody, and the timer would then never end.
  if (!pending->reply && isOpen()) {
    asio::error_code ec;
    co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  pending_.erase(id);
  // The timer's error code is not looked at; the stored reply decides. A reply that arrived before
  // the connection closed is still returned.
  if (!pending->reply) throw HelperSocketError(HelperSocketError::Kind::connectionClosed, closeReason_);
  co_return std::move(*pending->reply);
}

HelperSocketClient::~HelperSocketClient() { close(); }

void HelperSocketClient::close() {
  if (channel_) channel_->close("the client closed the connection");
}

bool HelperSocketClient::receive(LinkFrame frame) {
  if (auto* event = std::get_if<LinkEvent>(&frame)) {
    if (handlers_.event) handlers_.event(std::move(event->payload));
    return true;
  }
  auto* reply = std::get_if<LinkReply>(&frame);
  auto it = reply ? pending_.find(reply->id) : pending_.end();
  // A second reply to one id finds either no entry or one already answered, and both end the
  // connection.
  if (it == pending_.end() || it->second->reply) {
    channel_->close(reply ? "the helper answered a request that was not made" : "the helper sent a request");
    return false;
  }
  it->second->reply = std::move(reply->payload);
  it->second->done.cancel();
  return true;
}

void HelperSocketClient::closed(const std::string& reason) {
  closeReason_ = reason;
  for (auto& [id, pending] : pending_) pending->done.cancel();
  // Let go of the handlers: they often hold the client's owner.
  Handlers handlers = std::move(handlers_);
  handlers_ = {};
  if (handlers.closed) handlers.closed(reason);
}

}  // namespace tovik
