// One framed socket of the helper link, used by both ends: it reads frames
// and hands them on, and writes queued frames without ever waiting for the
// peer inside a caller. A peer that sends a bad frame, or whose unread
// frames pass the queue's bounds, is disconnected; nothing else is affected.
//
// Everything runs on the socket's executor (a strand on the server); send(),
// close() and resumeReading() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "platform/link/LinkFrame.hpp"

namespace tovik {

class LinkChannel : public std::enable_shared_from_this<LinkChannel> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  struct Limits {
    std::size_t maxQueuedFrames = 256;
    std::size_t maxQueuedBytes = std::size_t{8} << 20;
  };

  struct Handlers {
    // Each frame in arrival order. Returning false pauses reading until
    // resumeReading().
    std::function<bool(LinkFrame)> frame;
    // Once, with the reason, when the channel closes for any cause.
    std::function<void(const std::string&)> closed;
  };

  LinkChannel(Socket socket, Limits limits);

  void start(Handlers handlers);
  // Queues the prefixed bytes of one frame.
  void send(std::string frame);
  void close(std::string reason);
  void resumeReading();

  bool isOpen() const noexcept { return open_.load(); }
  // Whether the channel is closed or the peer has closed its end, also when
  // the read loop has not yet seen that end. On the channel's executor.
  bool peerHasClosed();
  asio::any_io_executor executor() { return socket_.get_executor(); }
  int nativeHandle() { return socket_.native_handle(); }

 private:
  asio::awaitable<void> readLoop();
  void writeQueued();
  void sendHere(std::string frame);
  void closeHere(const std::string& reason);

  Socket socket_;
  Limits limits_;
  Handlers handlers_;
  LinkFrameDecoder decoder_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  asio::steady_timer readWake_;
  bool readingPaused_ = false;
  std::atomic<bool> open_{true};
};

}  // namespace tovik
