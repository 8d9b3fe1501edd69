#include "platform/link/HelperSocketExport.hpp"

#include <atomic>
#include <optional>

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
  auto exported = factory_(connection->peer(), std::make_shared<SocketRemote>(connection));
  std::lock_guard lock(mutex_);
  exported_[connection.get()] = Exported{std::move(exported), {}};
}

// One call waiting for its reply block. The coroutine that waits owns it;
// the reply block and the connection's record hold it weakly, so that an
// exported object keeping a reply block keeps neither the call nor the
// connection, and a stopped io_context frees both.
struct HelperSocketExport::Waiting {
  explicit Waiting(asio::any_io_executor executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  void answer(std::string data) {
    if (reply) return;
    reply = std::move(data);
    wake.cancel();
  }
  asio::steady_timer wake;
  std::optional<std::string> reply;
};

asio::awaitable<std::string> HelperSocketExport::handle(std::shared_ptr<HelperSocketConnection> connection,
                                                        std::string op, std::string payload) {
  auto waiting = std::make_shared<Waiting>(connection->executor());
  std::shared_ptr<TovikHelperXPCProtocol> exported;
  {
    std::lock_guard lock(mutex_);
    auto it = exported_.find(connection.get());
    if (it != exported_.end()) {
      exported = it->second.object;
      std::erase_if(it->second.calls, [](const auto& call) { return call.expired(); });
      it->second.calls.push_back(waiting);
    }
  }
  if (!exported || !helperCallFromOp(op)) co_return std::string();  // no such call: empty data
  // Events may come at any time from now on.
  if (helperCallFromOp(op) == HelperCall::subscribe) connection->markSubscriber();
  auto executor = connection->executor();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  dispatchHelperCall(*exported, op, std::move(payload),
                     [weak = std::weak_ptr(waiting), answered, executor](std::string data) {
                       if (answered->exchange(true)) return;  // a reply block answers once
                       asio::post(executor, [weak, data = std::move(data)]() mutable {
                         if (auto waiting = weak.lock()) waiting->answer(std::move(data));
                       });
                     });
  exported.reset();
  while (!waiting->reply) {
    asio::error_code ignored;
    co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(*waiting->reply);
}

void HelperSocketExport::connectionClosed(const std::shared_ptr<HelperSocketConnection>& connection,
                                          const std::string&) {
  Exported ended;
  {
    std::lock_guard lock(mutex_);
    auto it = exported_.find(connection.get());
    if (it == exported_.end()) return;
    ended = std::move(it->second);
    exported_.erase(it);
  }
  // Calls still waiting can no longer be answered on this connection; they
  // end now, also those whose reply block was dropped unanswered.
  for (const auto& call : ended.calls)
    if (auto waiting = call.lock()) waiting->answer({});
  if (invalidated_) invalidated_(ended.object);
}

std::size_t HelperSocketExport::exportedCount() const {
  std::lock_guard lock(mutex_);
  return exported_.size();
}

}  // namespace tovik
