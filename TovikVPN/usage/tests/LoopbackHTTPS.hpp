// An HTTPS server on 127.0.0.1 for the usage reporter's tests, presenting a
// certificate of the test PKI. Each connection is served on a thread of its
// own: one request read whole, recorded, and answered with the chosen
// status once the server is not holding answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPKI.hpp"

namespace tovik {

// One thread accepts, and each connection gets another. mutex_ guards the recorded requests and
// the hold flag; changed_ signals both an arrival, to a waiting test, and a release, to waiting
// connections.
class LoopbackHTTPS {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  explicit LoopbackHTTPS(const testpki::Certificate& identity)
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    // An answer to a client that has gone must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_use_certificate(context_.get(), identity.x509());
    SSL_CTX_use_PrivateKey(context_.get(), identity.key());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client can connect at once.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Held answers are released first, or their threads would never end. The acceptor is joined
  // before the connections because it adds to that list, and the descriptors are closed once no
  // thread uses them.
  ~LoopbackHTTPS() {
    release();
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
    ::close(wake_);
  }

  std::string url(const std::string& path = "/v1/usage") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Read when an answer is written, so a change made while answers are held applies to those too.
  void answerWith(int status) { status_ = status; }
  // Answers wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived, or the time is up.
  bool waitForRequests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so requests that came earlier count.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested before the listener, so a stop wins over a connection that is waiting.
      if (fds[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // A client that falls silent ends the read after 10 seconds, which also keeps the destructor
    // from waiting on it for good.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A client that rejects the certificate fails here, and no request is recorded.
    if (SSL_accept(ssl.get()) == 1) {
      std::string data;
      char buffer[4096];
      std::size_t headEnd = std::string::npos, wanted = 0;
      // Reads until the blank line is found and the body is complete: with a head of 120 bytes and
      // a length of 50, until 120 + 4 + 50 = 174 bytes are in.
      while (headEnd == std::string::npos || data.size() < headEnd + 4 + wanted) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Searches all the data so far, since the blank line may be split between two reads.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          auto at = data.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". The name must stand before the blank line, so
          // the same text in a body is not taken for a header; without the header the body counts
          // as empty.
          if (at != std::string::npos && at < headEnd) wanted = std::stoul(data.substr(at + 16));
        }
      }
      if (headEnd != std::string::npos) {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so a test can see the request while its answer is held. The
        // wait gives up the mutex, which lets other connections and release() proceed.
        requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        lock.unlock();
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status_.load()) + " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The answer announces the close, because a connection serves one request: the client must
        // open another for its next.
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl.get());
    }
    ::close(fd);
  }

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> status_{204};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool holding_ = false;
  std::vector<Request> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor, joined after it
};

}  // namespace tovik
