// A TLS server on a loopback address for tests, on its own thread: it presents
// a chosen certificate chain (or another one chosen by the SNI name the client
// sent), or accepts connections and never answers, or answers with something
// that is not TLS. It records what each client sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPKI.hpp"

namespace tovik {

class TestTLSServer {
 public:
  enum class Mode {
    tls,      // complete the handshake with the identity chosen by SNI
    silent,   // accept, read and never answer
    garbage,  // answer the first bytes with a plain-text line and close
  };
  // The chain as it is sent, leaf first; the leaf's key signs.
  using Identity = std::vector<testpki::Certificate>;

  // Listens on `address` ("127.0.0.1", "::1", or an IPv6 address with a
  // "%interface" zone) on a free port.
  TestTLSServer(std::string address, Mode mode, Identity identity = {}, std::map<std::string, Identity> bySNI = {});
  ~TestTLSServer();
  TestTLSServer(const TestTLSServer&) = delete;
  TestTLSServer& operator=(const TestTLSServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // The SNI name of each completed handshake, "" where the client sent none,
  // once `count` handshakes have completed (or 10 seconds have passed): the
  // server finishes its side after the client has finished its own.
  std::vector<std::string> serverNames(std::size_t count = 1) const;
  // Whether any connection has sent at least one byte.
  bool received() const noexcept { return received_.load(); }
  int connections() const noexcept { return connections_.load(); }

  // Whether the machine has IPv6 loopback.
  static bool haveIPv6();

 private:
  void run();
  void serveTLS(int fd);

  Mode mode_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  std::uint16_t port_ = 0;
  void* context_ = nullptr;                 // SSL_CTX of the default identity
  std::map<std::string, void*> byName_;     // SSL_CTX per SNI name
  mutable std::mutex mutex_;
  mutable std::condition_variable handshook_;
  std::vector<std::string> serverNames_;
  std::atomic<bool> received_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // the silent mode's open connections
  std::thread thread_;
};

}  // namespace tovik
