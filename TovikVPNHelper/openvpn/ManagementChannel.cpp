// Accepting openvpn's management connection and speaking lines over it.
#include "TovikVPNHelper/openvpn/ManagementChannel.hpp"

#include <system_error>

#include "core/text/UTF8.hpp"
#include "platform/link/PeerCredentials.hpp"

namespace tovik {

ManagementListener::ManagementListener(Strand strand, UniqueFD listener, std::filesystem::path socketPath, pid_t pid,
                                       std::function<void(Socket)> accepted)
    : acceptor_(std::move(strand)), socketPath_(std::move(socketPath)), pid_(pid), accepted_(std::move(accepted)) {
  // release() gives up the descriptor, so from here on the acceptor is what closes it.
  acceptor_.assign(asio::local::stream_protocol(), listener.release());
}

// Kept out of the constructor because acceptNext calls shared_from_this, which needs a shared_ptr
// to own the listener already.
void ManagementListener::start() { acceptNext(); }

void ManagementListener::acceptNext() {
  acceptor_.async_accept([self = shared_from_this()](const std::error_code& error, Socket peer) {
    // close() can run after a connection was accepted but before this handler does; the peer is
    // then dropped with the handler's argument.
    if (self->closed_) return;
    if (error) {
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return;
      // A failed accept (the peer gave up, no descriptor left): go on waiting.
      self->acceptNext();
      return;
    }
    // Stays false when the credentials cannot be read, so an unidentified peer is turned away.
    bool ours = false;
    try {
      PeerCredentials peerCredentials = PeerCredentials::of(peer.native_handle());
      ours = peerCredentials.pid == self->pid_ && peerCredentials.uid == 0;
    } catch (const std::system_error&) {
    }
    // Turning a stranger away must not use up the listener, so it waits for the next connection.
    if (!ours) {
      std::error_code ignored;
      peer.close(ignored);
      self->acceptNext();
      return;
    }
    // The callback is moved out and the listener closed first, so it runs at most once and finds
    // the socket path already removed.
    auto accepted = std::move(self->accepted_);
    self->close();
    accepted(std::move(peer));
  });
}

void ManagementListener::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  std::filesystem::remove(socketPath_, ignored);
}

ManagementChannel::ManagementChannel(Socket socket, std::function<void(std::string)> onLine)
    : socket_(std::move(socket)), onLine_(std::move(onLine)) {}

void ManagementChannel::start() { readNext(); }

void ManagementChannel::readNext() {
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error,
                                                                             std::size_t size) {
    // Bytes that arrived are handled before the error is looked at. The next read starts only
    // after the loop, since it reuses buffer_.
    if (size > 0) {
      for (auto& line : self->lines_.append(std::string_view(self->buffer_.data(), size))) {
        auto* text = std::get_if<std::string>(&line);
        if (!text) continue;  // over-long: dropped
        std::string decoded = utf8::decodeReplacing(*text);
        if (!decoded.empty() && decoded.back() == '\r') decoded.pop_back();
        self->onLine_(std::move(decoded));
      }
    }
    if (!error) {
      self->readNext();
      return;
    }
    // The peer closed, or our shutdown ended the reader: openvpn's exit is
    // what ends the tunnel.
    self->closed_ = true;
    // A write in flight still points into the front element, so clearing is then left to its
    // completion handler.
    if (!self->writing_) self->pending_.clear();
    std::error_code ignored;
    self->socket_.close(ignored);
  });
}

// Writes go out one at a time in the order of the calls, because overlapping async_write
// operations could mix their bytes. After closing, new bytes are dropped.
void ManagementChannel::send(std::string bytes) {
  if (closed_ || bytes.empty()) return;
  pending_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

void ManagementChannel::writeNext() {
  writing_ = true;
  // asio sends on a socket with MSG_NOSIGNAL.
  asio::async_write(socket_, asio::buffer(pending_.front()),
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      self->writing_ = false;
                      if (error || self->closed_) {
                        self->pending_.clear();
                        return;
                      }
                      // The front element is removed only now because the write was using its
                      // memory.
                      self->pending_.pop_front();
                      if (!self->pending_.empty()) self->writeNext();
                    });
}

void ManagementChannel::close() {
  if (closed_) return;
  closed_ = true;
  // A write in flight still uses its bytes; its completion clears the rest.
  if (!writing_) pending_.clear();
  std::error_code ignored;
  // Shutting down instead of closing lets the pending read finish, and its handler then closes the
  // socket.
  socket_.shutdown(Socket::shutdown_both, ignored);
}

}  // namespace tovik
