/*
 * Gives a helper connection an exported object of its own and routes the connection's calls to it.
 * Opening makes the object through the factory and files it under the connection's address; a call
 * looks it up, runs the operation on it and resumes the coroutine on the connection's executor
 * when the reply comes; closing takes the object out and passes it to the invalidated callback.
 * The map is shared under the mutex, and both callbacks run with the mutex free.
 */
#include "platform/HelperSocketExport.hpp"

#include <atomic>

namespace tovik {

namespace {

// The connection's remote object: helperEvent: becomes one pushed event. It
// holds the connection weakly, so an exported object that keeps its remote
// does not keep the connection.
class SocketRemote : public TovikHelperClientXPCProtocol {
 public:
  explicit SocketRemote(std::weak_ptr<HelperSocketConnection> connection) : connection_(std::move(connection)) {}
  void helperEvent(std::string event) override {
    if (auto connection = connection_.lock()) connection->pushEvent(std::move(event));
  }

 private:
  std::weak_ptr<HelperSocketConnection> connection_;
};

}  // namespace

HelperSocketExport::HelperSocketExport(Factory factory, Invalidated invalidated)
    : factory_(std::move(factory)), invalidated_(std::move(invalidated)) {}

void HelperSocketExport::connectionOpened(const std::shared_ptr<HelperSocketConnection>& connection) {
  // Made before the lock is taken, so a factory that calls back into this class does not deadlock.
  auto exported = factory_(connection->peer(), std::make_shared<SocketRemote>(connection));
  std::lock_guard lock(mutex_);
  exported_[connection.get()] = std::move(exported);
}

std::shared_ptr<TovikHelperXPCProtocol> HelperSocketExport::exportedFor(const HelperSocketConnection& connection) const {
  std::lock_guard lock(mutex_);
  auto it = exported_.find(&connection);
  return it == exported_.end() ? nullptr : it->second;
}

asio::awaitable<std::string> HelperSocketExport::handle(std::shared_ptr<HelperSocketConnection> connection,
                                                        std::string op, std::string payload) {
  // This copy keeps the object alive until the reply, even if connectionClosed erases its entry
  // meanwhile.
  auto exported = exportedFor(*connection);
  if (!exported || !helperCallFromOp(op)) co_return std::string();  // no such call: empty data
  auto executor = connection->executor();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // The coroutine's handler can be moved but not copied; behind a shared_ptr the reply
        // lambda stays copyable.
        auto waiting = std::make_shared<Handler>(std::move(handler));
        auto answered = std::make_shared<std::atomic<bool>>(false);
        dispatchHelperCall(*exported, op, std::move(payload), [waiting, answered, executor](std::string data) {
          if (answered->exchange(true)) return;  // a reply block answers once
          // Posted even when the reply comes at once, so the coroutine does not resume inside
          // dispatchHelperCall.
          asio::post(executor, [waiting, data = std::move(data)]() mutable { (*waiting)(std::move(data)); });
        });
      },
      asio::use_awaitable);
}

void HelperSocketExport::connectionClosed(const std::shared_ptr<HelperSocketConnection>& connection,
                                          const std::string&) {
  std::shared_ptr<TovikHelperXPCProtocol> exported;
  {
    std::lock_guard lock(mutex_);
    auto it = exported_.find(connection.get());
    // A repeated close finds no entry and does not reach the callback again.
    if (it == exported_.end()) return;
    exported = std::move(it->second);
    exported_.erase(it);
  }
  if (invalidated_) invalidated_(exported);
}

std::size_t HelperSocketExport::exportedCount() const {
  std::lock_guard lock(mutex_);
  return exported_.size();
}

}  // namespace tovik
