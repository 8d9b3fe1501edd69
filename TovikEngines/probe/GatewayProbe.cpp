#include "TovikEngines/probe/GatewayProbe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TovikEngines/async/ForeignCompletion.hpp"
#include "core/model/ConnectionError.hpp"

namespace tovik {

namespace {

using tcp = asio::ip::tcp;
using DER = std::vector<std::uint8_t>;

struct Addresses {
  std::vector<tcp::endpoint> endpoints;
  int error = 0;       // a getaddrinfo code; 0 when resolved
  int systemError = 0;  // errno, for EAI_SYSTEM
};

Addresses lookUp(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Addresses out;
  out.error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (out.error != 0) {
    out.systemError = errno;
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    // getaddrinfo repeats an address per protocol on some set-ups.
    if (std::find(out.endpoints.begin(), out.endpoints.end(), endpoint) == out.endpoints.end())
      out.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

// getaddrinfo cannot be interrupted, so a name is resolved on a thread of its
// own that the probe stops waiting for when it is cancelled or runs out of
// time; that thread then finds nobody waiting and only ends.
template <class Token>
auto asyncLookUp(std::string host, std::string service, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Addresses)>(
      [](auto handler, std::string host, std::string service) {
        using Completion = ForeignCompletion<std::decay_t<decltype(handler)>, std::error_code, Addresses>;
        auto completion = Completion::start(std::move(handler), [] {
          return std::tuple<std::error_code, Addresses>(asio::error::operation_aborted, Addresses{});
        });
        std::thread([completion, host = std::move(host), service = std::move(service)] {
          completion->complete(std::error_code(), lookUp(host, service, 0));
        }).detach();
      },
      token, std::move(host), std::move(service));
}

std::string lookupText(const Addresses& a) {
  if (a.error == EAI_SYSTEM) return std::strerror(a.systemError);
  return ::gai_strerror(a.error);
}

// Whether the awaiting operation was cancelled. (g++ 12 miscompiles a
// coroutine that both reads this_coro::cancellation_state and throws, so the
// callers throw.)
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::system_error cancellation() { return asio::system_error(asio::error::operation_aborted); }

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// A fresh context per probe: nothing is remembered between probes.
std::unique_ptr<SSL_CTX, ContextFree> makeContext() {
  std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  // Security level 1 and TLS 1.2 at least. No secret crosses this connection
  // and the chain is judged elsewhere (with the stricter key rules of a TLS
  // server), so the level only decides which gateways a chain can be fetched
  // from: refusing a weak-keyed gateway here would hide from the user what
  // the trust question would have shown.
  SSL_CTX_set_security_level(ctx.get(), 1);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The name to send as SNI: a DNS name without its final dot; none for an
// address literal or a name SNI cannot carry.
std::optional<std::string> serverName(const std::string& host, bool literal) {
  if (literal) return std::nullopt;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 255) return std::nullopt;
  return name;
}

// The last TLS error of this thread, read before the coroutine can move on.
std::string tlsErrorText() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "the TLS handshake failed";
}

ConnectionError socketError(const std::string& host, const std::error_code& ec) {
  // A connection closed during the handshake is a TLS failure; any other
  // socket error one of the connection.
  auto code = ec == asio::error::eof ? ConnectionError::Code::tlsFailed : ConnectionError::Code::connectFailed;
  return ConnectionError(ConnectionStage::tls, code, host + ": " + ec.message());
}

asio::awaitable<GatewayProbe::Result> handshake(tcp::socket& socket, const std::string& host,
                                                const std::optional<std::string>& sni) {
  auto failed = [&](std::string text) {
    return ConnectionError(ConnectionStage::tls, ConnectionError::Code::tlsFailed, host + ": " + text);
  };
  auto ctx = makeContext();
  if (!ctx) throw failed(tlsErrorText());
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  if (!ssl || BIO_new_bio_pair(&inner, 0, &outer, 0) != 1) throw failed(tlsErrorText());
  std::unique_ptr<BIO, BIOFree> network(outer);
  SSL_set_bio(ssl.get(), inner, inner);  // the SSL owns the inner end
  SSL_set_connect_state(ssl.get());
  if (sni && SSL_set_tlsext_host_name(ssl.get(), sni->c_str()) != 1) throw failed(tlsErrorText());

  // OpenSSL works on memory; the bytes cross the socket through asio, which
  // never raises SIGPIPE and can be cancelled at every wait.
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl.get());
    int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), result);
    std::string text = error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? tlsErrorText() : std::string();
    while (std::size_t pending = BIO_ctrl_pending(network.get())) {
      int n = BIO_read(network.get(), buffer.data(), static_cast<int>(std::min(pending, buffer.size())));
      if (n <= 0) break;
      std::error_code ec;
      co_await asio::async_write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (co_await cancelled()) throw cancellation();
      if (ec) throw socketError(host, ec);
    }
    if (result == 1) break;
    if (error == SSL_ERROR_WANT_WRITE) continue;
    if (error != SSL_ERROR_WANT_READ) throw failed(text);
    std::size_t room = std::min(BIO_ctrl_get_write_guarantee(network.get()), buffer.size());
    std::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data(), room),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (co_await cancelled()) throw cancellation();
    if (ec) throw socketError(host, ec);
    BIO_write(network.get(), buffer.data(), static_cast<int>(n));
  }

  GatewayProbe::Result result;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      int size = i2d_X509(cert, nullptr);
      if (size <= 0) continue;
      DER der(static_cast<std::size_t>(size));
      unsigned char* p = der.data();
      i2d_X509(cert, &p);
      result.chain.push_back(std::move(der));
    }
  }
  if (result.chain.empty())
    throw ConnectionError(ConnectionStage::tls, ConnectionError::Code::tlsFailed, "no certificate from " + host);

  std::error_code ec;
  auto address = socket.remote_endpoint(ec).address().to_string();
  if (ec) throw socketError(host, ec);
  result.address = address.substr(0, address.find('%'));

  // A polite close_notify, sent only if the socket takes it at once.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  if (int n = BIO_read(network.get(), buffer.data(), static_cast<int>(buffer.size())); n > 0) {
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(buffer.data(), static_cast<std::size_t>(n)), ec);
  }
  co_return result;
}

asio::awaitable<GatewayProbe::Result> attempt(std::string host, std::int64_t port) {
  std::string service = std::to_string(port);
  // An address literal needs no lookup and gets no SNI.
  Addresses addresses = lookUp(host, service, AI_NUMERICHOST);
  bool literal = addresses.error == 0;
  if (!literal) {
    std::error_code ec;
    addresses = co_await asyncLookUp(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (co_await cancelled()) throw cancellation();
    if (ec) throw asio::system_error(ec);
    if (addresses.error != 0 || addresses.endpoints.empty())
      throw ConnectionError(ConnectionStage::resolve, ConnectionError::Code::resolveFailed,
                            host + ": " + (addresses.error ? lookupText(addresses) : "no address"));
  }

  auto executor = co_await asio::this_coro::executor;
  std::error_code lastError;
  for (const auto& endpoint : addresses.endpoints) {
    tcp::socket socket(executor);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (co_await cancelled()) throw cancellation();
    if (ec) {
      lastError = ec;
      continue;
    }
    // The first address that accepts TCP decides: a handshake failure there
    // is the gateway's answer, not a reason to try another address.
    co_return co_await handshake(socket, host, serverName(host, literal));
  }
  throw ConnectionError(ConnectionStage::tls, ConnectionError::Code::connectFailed, host + ": " + lastError.message());
}

asio::awaitable<GatewayProbe::Result> run(std::chrono::milliseconds timeout, std::string host, std::int64_t port) {
  if (port < 1 || port > 65535)
    throw ConnectionError(ConnectionStage::resolve, ConnectionError::Code::invalidInput,
                          "invalid port " + std::to_string(port));
  // getaddrinfo would read a name only up to its first NUL and reach another host.
  if (host.find('\0') != std::string::npos)
    throw ConnectionError(ConnectionStage::resolve, ConnectionError::Code::invalidInput, "invalid host name");

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  // The first to finish wins; the group cancels the other and waits for it,
  // so nothing of the probe is left running on the executor.
  auto [order, failure, result, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, attempt(host, port), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (co_await cancelled()) throw cancellation();
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
  }
  throw ConnectionError(ConnectionStage::tls, ConnectionError::Code::connectFailed, host + " did not answer in time");
}

}  // namespace

asio::awaitable<GatewayProbe::Result> GatewayProbe::probe(std::string host, std::int64_t port) const {
  return run(timeout, std::move(host), port);
}

}  // namespace tovik
