#include "platform/link/HelperSocketExport.hpp"

#include <atomic>
#include <limits>
#include <optional>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/XPCPayload.hpp"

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

namespace {

// The backlog reply with as many of its newest events as fit in a frame,
// or none when the payload is not a successful backlog.
std::optional<std::string> newestBacklogThatFits(const std::string& payload) {
  Json body;
  try {
    Json envelope = XPCPayload::openEnvelope(payload);
    body = std::move(envelope.at("body"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto success = body.find("success");
  if (success == body.end() || !success->is_object() || !success->contains("_0") || !(*success)["_0"].is_array())
    return std::nullopt;
  const Json events = std::move((*success)["_0"]);
  auto withNewest = [&](std::size_t count) {
    Json trimmed = body;
    trimmed["success"]["_0"] = Json(events.end() - static_cast<std::ptrdiff_t>(count), events.end());
    return XPCPayload::encodeJSON(trimmed);
  };
  // The frame writes the payload with the same writer as each event here,
  // so the frame of the newest `count` events is the frame of none plus
  // their lengths and the commas between them. The server still checks the
  // result before it sends it.
  std::string none = withNewest(0);
  if (!fitsInLinkReply(none)) return std::nullopt;
  std::size_t length = encodeLinkFrame(LinkReply{std::numeric_limits<std::uint64_t>::max(), none}).size() - 4;
  std::size_t count = 0;
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    std::size_t more = TovikJSON::encode(*event).size() + (count > 0 ? 1 : 0);
    if (length + more > kMaxLinkFrameLength) break;
    length += more;
    ++count;
  }
  return withNewest(count);
}

}  // namespace

std::optional<std::string> HelperSocketExport::replyTooLong(const std::string& op, std::string payload) {
  auto call = helperCallFromOp(op);
  if (!call || *call == HelperCall::hello) return std::nullopt;
  if (*call == HelperCall::subscribe)
    if (auto trimmed = newestBacklogThatFits(payload)) return trimmed;
  // The failure's form is the same whatever the success type.
  return XPCPayload::encode(HelperResponse<bool>::failure(HelperFailure(
      HelperFailure::invalidRequest,
      "the reply to " + op + " is too long to send (" + std::to_string(payload.size()) + " bytes)")));
}

std::size_t HelperSocketExport::exportedCount() const {
  std::lock_guard lock(mutex_);
  return exported_.size();
}

}  // namespace tovik
