// An HTTPS server on 127.0.0.1 for the usage reporter's tests, with a CA and
// a server certificate made on the spot through OpenSSL. Each connection is
// served on a thread of its own: one request read whole, recorded, and
// answered with the chosen status once the server is not holding answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovik {

// A key and a certificate; a CA signs, a server certificate is for 127.0.0.1.
class TestCertificate {
 public:
  // Self-signed when there is no issuer.
  TestCertificate(const std::string& commonName, const TestCertificate* issuer, bool isCA)
      : key_(EVP_EC_gen("P-256"), EVP_PKEY_free), cert_(X509_new(), X509_free) {
    if (!key_ || !cert_) throw std::runtime_error("cannot make a test certificate");
    X509* x = cert_.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(commonName)&0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert_.get()) : name);
    X509_set_pubkey(x, key_.get());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->cert_.get() : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(x, extension, -1);
      X509_EXTENSION_free(extension);
    };
    if (isCA) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_subject_alt_name, "IP:127.0.0.1");
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, issuer ? issuer->key_.get() : key_.get(), EVP_sha256());
  }

  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  void writePEM(const std::filesystem::path& file) const {
    std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new_file(file.c_str(), "w"), BIO_free);
    PEM_write_bio_X509(out.get(), cert_.get());
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

class LoopbackHTTPS {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  explicit LoopbackHTTPS(const TestCertificate& identity) : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    // An answer to a client that has gone must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_use_certificate(context_.get(), identity.x509());
    SSL_CTX_use_PrivateKey(context_.get(), identity.key());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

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
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (SSL_accept(ssl.get()) == 1) {
      std::string data;
      char buffer[4096];
      std::size_t headEnd = std::string::npos, wanted = 0;
      while (headEnd == std::string::npos || data.size() < headEnd + 4 + wanted) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          auto at = data.find("Content-Length: ");
          if (at != std::string::npos && at < headEnd) wanted = std::stoul(data.substr(at + 16));
        }
      }
      if (headEnd != std::string::npos) {
        std::unique_lock lock(mutex_);
        requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        lock.unlock();
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status_.load()) + " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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
