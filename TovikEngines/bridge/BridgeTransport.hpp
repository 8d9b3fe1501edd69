// The sign-in's side of a running tovik-oc-bridge: the stream of what the
// child writes, the lines sent to it, and stopping it. BridgeProcess runs the
// real program; tests put a fake in its place.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/bridge/BridgeMessage.hpp"
#include "core/bridge/BridgeProtocolError.hpp"

namespace tovik {

// One item of the child's output.
struct BridgeOutput {
  // A standard-error line, or a note that one was dropped.
  struct Diagnostic {
    std::string text;
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
  };

  // message: a standard-output line that decoded (an event or, wrongly, an
  // input); protocolError: one that did not decode, was too long or was cut
  // off by the end of the stream; diagnostic.
  std::variant<BridgeMessage, BridgeProtocolError, Diagnostic> value;

  friend bool operator==(const BridgeOutput&, const BridgeOutput&) = default;
};

// An unbounded first-in-first-out stream of outputs: producers never wait,
// so a chatty child only costs memory until the sign-in reads on.
class BridgeOutputStream {
 public:
  // Any thread. Items pushed after end() are dropped.
  void push(BridgeOutput item);
  void end();

  // The next item in order, or none once the stream has ended and every item
  // was read. One reader at a time. Cancelling the awaiting operation ends
  // the wait with asio::error::operation_aborted and loses no item.
  asio::awaitable<std::optional<BridgeOutput>> next();

 private:
  // Completes when an item or the end arrives (at once if one is there).
  asio::awaitable<void> change();

  std::mutex mutex_;
  std::deque<BridgeOutput> items_;
  bool ended_ = false;
  std::function<void()> wake_;  // the waiting reader's, taken by whoever wakes it
};

class BridgeTransport {
 public:
  virtual ~BridgeTransport() = default;

  // Starts the child; its outputs in the order it wrote them. May fail.
  virtual asio::awaitable<std::shared_ptr<BridgeOutputStream>> start() = 0;
  // Writes one line to the child. May fail, never with a signal.
  virtual asio::awaitable<void> send(BridgeInput input) = 0;
  // Asks the child to end; never fails and never waits. Any thread.
  virtual void terminate() noexcept = 0;
};

}  // namespace tovik
