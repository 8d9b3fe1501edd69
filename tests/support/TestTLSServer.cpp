/*
 * Runs a small one-connection-at-a-time server on a thread of its own. The constructor binds the
 * socket, builds the TLS contexts and only then starts run(), which polls a wake-up descriptor,
 * the listener and any held connections. Each accepted client is held, answered with plain text or
 * passed to serveTLS(), depending on the mode. Results reach the test through two atomics and
 * through the name list, which mutex_ guards and handshook_ announces. The destructor wakes and
 * joins the thread before it releases anything the thread uses.
 */
#include "tests/support/TestTLSServer.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <openssl/ssl.h>

namespace tovik {

namespace {

// The caller owns the result. OpenSSL takes its own references to the certificates and key, so the
// identity need not outlive this call. An empty identity leaves the context without a certificate.
SSL_CTX* makeContext(const TestTLSServer::Identity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new");
  // The tests choose what the server presents, weak keys included.
  SSL_CTX_set_security_level(ctx, 0);
  if (!identity.empty()) {
    if (SSL_CTX_use_certificate(ctx, identity.front().x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.front().key()) != 1)
      throw std::runtime_error("test server identity");
    for (std::size_t i = 1; i < identity.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, identity[i].x509()) != 1) throw std::runtime_error("test server chain");
  }
  return ctx;
}

// Called during the handshake, before the certificate is chosen. The name must match a map key
// exactly; without a match the connection keeps the default context, and the handshake goes on
// either way.
int pickContext(SSL* ssl, int*, void* arg) {
  auto* byName = static_cast<std::map<std::string, void*>*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name) {
    auto found = byName->find(name);
    if (found != byName->end()) SSL_set_SSL_CTX(ssl, static_cast<SSL_CTX*>(found->second));
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool TestTLSServer::haveIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port is 0, so the bind fails only for want of the address, not because a port is taken.
  // Creating the socket alone would not show that ::1 is configured.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TestTLSServer::TestTLSServer(std::string address, Mode mode, Identity identity, std::map<std::string, Identity> bySNI)
    : mode_(mode) {
  // A client that hangs up first must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) throw std::invalid_argument(address);
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    // "fe80::1%eth0" splits into "fe80::1" and "eth0", whose index becomes the scope. Without a
    // '%', find() returns npos, bare is the whole text and the scope stays 0.
    std::string bare = address.substr(0, address.find('%'));
    if (bare.size() < address.size()) in6->sin6_scope_id = ::if_nametoindex(address.substr(bare.size() + 1).c_str());
    if (::inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(address);
    size = sizeof *in6;
  }
  listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(listener_, 16) != 0)
    throw std::system_error(errno, std::generic_category(), "bind/listen " + address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &size);
  // The bind asked for port 0, so the number the kernel picked is known only after getsockname has
  // overwritten storage.
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);

  if (mode == Mode::tls) {
    SSL_CTX* ctx = makeContext(identity);
    context_ = ctx;
    for (const auto& [name, chain] : bySNI) byName_[name] = makeContext(chain);
    SSL_CTX_set_tlsext_servername_callback(ctx, pickContext);
    // The callback gets the address of the member map, which is filled before the thread starts
    // and not changed until after it has ended.
    SSL_CTX_set_tlsext_servername_arg(ctx, &byName_);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

TestTLSServer::~TestTLSServer() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The join comes first because run() may still be using the descriptors, held_ and the contexts.
  // In the other modes context_ is null, which SSL_CTX_free accepts.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  for (auto& [name, ctx] : byName_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
}

std::vector<std::string> TestTLSServer::serverNames(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate also covers handshakes that completed before the call. After a timeout the list
  // is returned as it stands, possibly shorter than count.
  handshook_.wait_for(lock, std::chrono::seconds(10), [&] { return serverNames_.size() >= count; });
  return serverNames_;
}

void TestTLSServer::run() {
  for (;;) {
    // Rebuilt each round because held_ can grow: index 0 is the wake-up, 1 the listener, and held
    // connections start at 2. After EINTR every revents is still 0, so the loop simply polls
    // again.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int fd : held_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buffer[4096];
      if (::read(fds[i].fd, buffer, sizeof buffer) > 0) received_ = true;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    switch (mode_) {
      case Mode::silent:
        // Closing the descriptor would be an answer of a kind, so it stays open until the
        // destructor closes it.
        held_.push_back(fd);
        break;
      case Mode::garbage: {
        char buffer[4096];
        if (::read(fd, buffer, sizeof buffer) > 0) received_ = true;
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)!::write(fd, reply, sizeof reply - 1);
        ::close(fd);
        break;
      }
      case Mode::tls:
        serveTLS(fd);
        ::close(fd);
        break;
    }
  }
}

void TestTLSServer::serveTLS(int fd) {
  // A client that stops half-way must not hold the server for long.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // A failed handshake records no name and leaves received_ alone, though run() has already
  // counted the connection.
  if (SSL_accept(ssl) == 1) {
    received_ = true;
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mutex_);
      // The name belongs to ssl, so it is copied before SSL_free.
      serverNames_.push_back(name ? name : "");
    }
    handshook_.notify_all();
    SSL_shutdown(ssl);
  }
  // SSL_set_fd does not hand over the descriptor, so it is still open here and run() closes it.
  SSL_free(ssl);
}

}  // namespace tovik
