// What an XPC listener does for the helper, over the helper socket: one
// exported TovikHelperXPCProtocol object per admitted connection, made with
// the caller's credentials and a remote TovikHelperClientXPCProtocol that
// pushes events on that connection. Each request goes to the method its op
// names; the reply block may be called later and on any thread, once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "helper-protocol/TovikHelperXPCProtocol.hpp"
#include "platform/link/HelperSocketServer.hpp"

namespace tovik {

class HelperSocketExport : public HelperSocketService {
 public:
  using Factory = std::function<std::shared_ptr<TovikHelperXPCProtocol>(
      const PeerCredentials& caller, std::shared_ptr<TovikHelperClientXPCProtocol> remote)>;
  // Called once per connection when it ends, with its exported object.
  using Invalidated = std::function<void(const std::shared_ptr<TovikHelperXPCProtocol>&)>;

  explicit HelperSocketExport(Factory factory, Invalidated invalidated = {});

  void connectionOpened(const std::shared_ptr<HelperSocketConnection>& connection) override;
  asio::awaitable<std::string> handle(std::shared_ptr<HelperSocketConnection> connection, std::string op,
                                      std::string payload) override;
  void connectionClosed(const std::shared_ptr<HelperSocketConnection>& connection, const std::string& reason) override;
  // A backlog too long for a frame keeps its newest events that fit: as
  // with the bounded event log, a reader then finds its backlog starting
  // later than it asked and goes by the sequence numbers. Any other reply
  // that takes a HelperResponse becomes the failure "invalid_request" with
  // the reason; the greeting, which has no failure form, closes the
  // connection.
  std::optional<std::string> replyTooLong(const std::string& op, std::string payload) override;

  std::size_t exportedCount() const;

 private:
  struct Waiting;
  struct Exported {
    std::shared_ptr<TovikHelperXPCProtocol> object;
    std::vector<std::weak_ptr<Waiting>> calls;  // the connection's calls not yet answered
  };

  Factory factory_;
  Invalidated invalidated_;
  mutable std::mutex mutex_;
  std::map<const HelperSocketConnection*, Exported> exported_;
};

}  // namespace tovik
