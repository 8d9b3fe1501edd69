// The application's end of the app–helper link. Before it speaks it checks
// that the socket's folder is root's alone and that root is listening, so no
// other user can pose as the helper. Calls are matched to replies by id;
// events arrive on the same connection. Use a client from one executor (its
// operations are not synchronised).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio.hpp>

#include "platform/link/LinkChannel.hpp"
#include "platform/link/PeerCredentials.hpp"

namespace tovik {

class HelperSocketError : public std::runtime_error {
 public:
  enum class Kind {
    untrustedFolder,   // the socket's folder is not root's, or others may write to it
    untrustedServer,   // the listening process does not run as root
    connectFailed,     // no socket, nobody listening, or no permission
    connectionClosed,  // the connection ended before the reply came
  };
  HelperSocketError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class HelperSocketClient : public std::enable_shared_from_this<HelperSocketClient> {
 public:
  struct Handlers {
    std::function<void(std::string payload)> event;
    std::function<void(const std::string& reason)> closed;  // once
  };

  static asio::awaitable<std::shared_ptr<HelperSocketClient>> connect(asio::any_io_executor executor,
                                                                      std::filesystem::path socketPath,
                                                                      Handlers handlers,
                                                                      LinkChannel::Limits limits = {});

  // A client let go without close() closes its connection all the same.
  ~HelperSocketClient();

  // Sends one request and waits for its reply payload (empty for empty data).
  asio::awaitable<std::string> call(std::string op, std::string payload);
  void close();
  bool isOpen() const noexcept { return channel_ && channel_->isOpen(); }
  // Closed, or the helper has closed its end and the client has not yet
  // read that far: a request sent now could only fail. On the executor.
  bool hasEnded() const { return !channel_ || channel_->peerHasClosed(); }
  const PeerCredentials& server() const noexcept { return server_; }

  // Throws HelperSocketError untrustedFolder unless the folder is a directory
  // owned by root that neither a non-root group nor others may write to.
  static void checkFolder(const std::filesystem::path& folder);

 private:
  struct Pending;
  HelperSocketClient() = default;
  bool receive(LinkFrame frame);
  void closed(const std::string& reason);

  std::shared_ptr<LinkChannel> channel_;
  PeerCredentials server_;
  Handlers handlers_;
  std::uint64_t lastID_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::string closeReason_;
};

}  // namespace tovik
