#include "platform/link/LinkChannel.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <poll.h>

namespace tovik {

namespace {
constexpr std::size_t kWriteBatch = 64;
}

LinkChannel::LinkChannel(Socket socket, Limits limits)
    : socket_(std::move(socket)),
      limits_(limits),
      readWake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      deadline_(socket_.get_executor()) {}

namespace {

// Lets go of a channel's handlers when the read loop that calls them is gone:
// when the loop ends, and also when its io_context is stopped and destroyed
// before the loop could run or end. An owner that a handler keeps (the
// helper's connection keeps its channel) is then never kept by the channel.
// Move-only, so that no copy lets go early.
template <class Release>
class ReleaseOnDestruction {
 public:
  explicit ReleaseOnDestruction(Release release) : release_(std::move(release)) {}
  ReleaseOnDestruction(ReleaseOnDestruction&& other) noexcept : release_(std::move(other.release_)) {
    other.release_.reset();
  }
  ReleaseOnDestruction(const ReleaseOnDestruction&) = delete;
  ReleaseOnDestruction& operator=(const ReleaseOnDestruction&) = delete;
  ReleaseOnDestruction& operator=(ReleaseOnDestruction&&) = delete;
  ~ReleaseOnDestruction() {
    if (release_) (*release_)();
  }

 private:
  std::optional<Release> release_;
};

}  // namespace

void LinkChannel::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  auto self = shared_from_this();
  lastActivity_ = Clock::now();
  asio::dispatch(executor(), [self] { self->updateDeadline(); });
  asio::error_code ec;
  socket_.non_blocking(true, ec);  // so that a frame can be written at once when the peer keeps up
  // The spawned function lives exactly as long as the read loop's coroutine.
  ReleaseOnDestruction release([self] { self->handlers_ = {}; });
  asio::co_spawn(
      executor(), [self, release = std::move(release)] { return self->readLoop(); }, asio::detached);
}

void LinkChannel::send(std::string frame) {
  asio::dispatch(executor(),
                 [self = shared_from_this(), frame = std::move(frame)]() mutable { self->sendHere(std::move(frame)); });
}

void LinkChannel::close(std::string reason) {
  asio::dispatch(executor(), [self = shared_from_this(), reason = std::move(reason)] { self->closeHere(reason); });
}

void LinkChannel::resumeReading() {
  asio::dispatch(executor(), [self = shared_from_this()] {
    self->readingPaused_ = false;
    // Not the peer's time: the frame it was sending waited unread.
    if (self->frameStarted_) self->frameStarted_ = Clock::now();
    self->readWake_.cancel();
    self->updateDeadline();
  });
}

void LinkChannel::setActive(bool active) {
  asio::dispatch(executor(), [self = shared_from_this(), active] {
    if (self->active_ == active) return;
    self->active_ = active;
    if (active) return;
    self->lastActivity_ = Clock::now();
    self->updateDeadline();
  });
}

LinkChannel::Clock::time_point LinkChannel::frameDue() const {
  if (limits_.frameTimeout.count() <= 0 || !frameStarted_ || readingPaused_) return Clock::time_point::max();
  return *frameStarted_ + limits_.frameTimeout;
}

LinkChannel::Clock::time_point LinkChannel::idleDue() const {
  if (limits_.idleTimeout.count() <= 0 || active_ || frameStarted_) return Clock::time_point::max();
  return lastActivity_ + limits_.idleTimeout;
}

void LinkChannel::updateDeadline() {
  if (!open_) return;
  auto due = std::min(frameDue(), idleDue());
  if (due == Clock::time_point::max() || (armedFor_ && *armedFor_ <= due)) return;
  armDeadline(due);
}

void LinkChannel::armDeadline(Clock::time_point due) {
  armedFor_ = due;
  deadline_.expires_at(due);
  // Held weakly: a waiting deadline does not keep the channel.
  deadline_.async_wait([weak = weak_from_this(), arming = ++arming_](asio::error_code ec) {
    auto self = weak.lock();
    if (self && !ec) self->deadlinePassed(arming);
  });
}

namespace {
std::string duration(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}
}  // namespace

void LinkChannel::deadlinePassed(std::uint64_t arming) {
  if (arming != arming_ || !open_) return;
  armedFor_.reset();
  auto now = Clock::now();
  if (frameDue() <= now) return closeHere("the peer did not finish a frame within " + duration(limits_.frameTimeout));
  if (idleDue() <= now) return closeHere("the peer was idle for " + duration(limits_.idleTimeout));
  updateDeadline();
}

bool LinkChannel::peerHasClosed() {
  if (!open_) return true;
  pollfd peer{socket_.native_handle(), POLLRDHUP, 0};
  return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void LinkChannel::sendHere(std::string frame) {
  if (!open_) return;
  if (queue_.empty()) {
    // Nothing waits before this frame: hand it to the kernel now, and queue
    // only what the socket buffer does not take.
    asio::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(frame), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      closeHere(ec.message());
      return;
    }
    if (n == frame.size()) return;
    frame.erase(0, n);
  }
  if (queue_.size() + 1 > limits_.maxQueuedFrames || queuedBytes_ + frame.size() > limits_.maxQueuedBytes) {
    closeHere("the peer does not read its frames");
    return;
  }
  queuedBytes_ += frame.size();
  queue_.push_back(std::move(frame));
  if (!writing_) writeQueued();
}

void LinkChannel::writeQueued() {
  writing_ = true;
  std::vector<asio::const_buffer> batch;
  std::size_t count = std::min(queue_.size(), kWriteBatch);
  for (std::size_t i = 0; i < count; ++i) batch.push_back(asio::buffer(queue_[i]));
  asio::async_write(socket_, batch, [self = shared_from_this(), count](asio::error_code ec, std::size_t) {
    self->writing_ = false;
    if (!self->open_) return;
    if (ec) {
      self->closeHere(ec.message());
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      self->queuedBytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
    }
    if (!self->queue_.empty()) self->writeQueued();
  });
}

void LinkChannel::closeHere(const std::string& reason) {
  if (!open_.exchange(false)) return;
  asio::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  readWake_.cancel();
  deadline_.cancel();
  // The queue stays until the channel goes: a write being cancelled may still
  // refer to it. The frame handler goes with the read loop, which may be the
  // caller now.
  auto closed = std::move(handlers_.closed);
  handlers_.closed = nullptr;
  if (closed) closed(reason);
}

asio::awaitable<void> LinkChannel::readLoop() {
  auto self = shared_from_this();
  std::vector<char> buffer(64 * 1024);
  try {
    // Frames already buffered are handed on before the socket is read again,
    // and none while reading is paused.
    while (open_) {
      if (readingPaused_) {
        asio::error_code ec;
        readWake_.expires_at(asio::steady_timer::time_point::max());
        co_await readWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (auto frame = decoder_.next()) {
        frameStarted_.reset();
        if (limits_.idleTimeout.count() > 0) lastActivity_ = Clock::now();
        if (!handlers_.frame(std::move(*frame))) readingPaused_ = true;
        continue;
      }
      if (decoder_.buffered() > 0 && !frameStarted_) {
        frameStarted_ = Clock::now();
        updateDeadline();
      }
      std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      decoder_.feed(std::string_view(buffer.data(), n));
    }
  } catch (const LinkFrameError& e) {
    closeHere(e.what());
  } catch (const asio::system_error& e) {
    closeHere(e.code() == asio::error::eof ? "the peer closed the connection" : e.code().message());
  } catch (const std::exception& e) {
    // A frame handler that throws ends this channel, never the loop's
    // thread or other channels, and never leaves the channel unread.
    closeHere(std::string("the frame handler failed: ") + e.what());
  } catch (...) {
    closeHere("the frame handler failed");
  }
}

}  // namespace tovik
