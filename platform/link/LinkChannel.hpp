// One framed socket of the helper link, used by both ends: it reads frames
// and hands them on, and writes queued frames without ever waiting for the
// peer inside a caller. A peer that sends a bad frame, whose unread frames
// pass the queue's bounds, or that passes a deadline (below) is
// disconnected; nothing else is affected.
//
// Deadlines, each off when zero. A frame must arrive whole within
// frameTimeout of its first byte, however the peer spreads its bytes. A
// channel is idle while no frame is coming in and its owner has nothing
// going on for the peer (setActive); one idle for idleTimeout is closed.
// What counts as activity: every complete frame received, and the whole
// time the owner marks the channel active (a request being served, a
// subscription waiting for events); the idle time starts anew when the
// owner marks it inactive.
//
// Everything runs on the socket's executor (a strand on the server); send(),
// close() and resumeReading() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
    std::chrono::milliseconds frameTimeout{0};
    std::chrono::milliseconds idleTimeout{0};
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
  // Whether the owner has something going on for the peer, which keeps the
  // channel from being idle.
  void setActive(bool active);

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
  using Clock = std::chrono::steady_clock;
  Clock::time_point frameDue() const;
  Clock::time_point idleDue() const;
  void updateDeadline();
  void armDeadline(Clock::time_point due);
  void deadlinePassed(std::uint64_t arming);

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
  // The deadline timer is armed for the earliest deadline it knows of and,
  // when it fires, looks again: activity only moves deadlines later, so it
  // needs no re-arming.
  asio::steady_timer deadline_;
  std::uint64_t arming_ = 0;  // which arming is current
  std::optional<Clock::time_point> armedFor_;
  std::optional<Clock::time_point> frameStarted_;  // the first byte of the frame being read
  Clock::time_point lastActivity_;
  bool active_ = false;
};

}  // namespace tovik
