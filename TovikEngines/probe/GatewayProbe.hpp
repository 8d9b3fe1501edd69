// One TLS handshake with a gateway, only to learn the certificate chain it
// presents and the address the connection reached. Every certificate is
// accepted here: judging the chain is ServerTrustEvaluator's job, and no
// application data is ever sent, so nothing secret crosses this connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace tovik {

struct GatewayProbe {
  struct Result {
    std::vector<std::vector<std::uint8_t>> chain;  // DER, in the order the server sent them (its own first)
    std::string address;                           // the numeric address reached, without an IPv6 zone

    friend bool operator==(const Result&, const Result&) = default;
  };

  // One deadline for the whole probe: resolving, each address in turn, and
  // the handshake. Finite and positive; the engines use 20 seconds.
  std::chrono::milliseconds timeout{20000};

  // `host` is a DNS name or an address literal (an IPv6 zone allowed).
  // Fails with ConnectionError:
  //   resolve/invalid_input "invalid port N"  port outside 1...65535 (before any network activity)
  //   resolve/resolve_failed  "host: <text>"  the name does not resolve
  //   tls/connect_failed      "host: <text>"  no address accepts TCP, or the socket fails
  //   tls/tls_failed          "host: <text>"  the handshake fails
  //   tls/tls_failed          "no certificate from host"
  //   tls/connect_failed      "host did not answer in time"
  // and with asio::system_error(asio::error::operation_aborted) when the
  // awaiting operation is cancelled (terminal cancellation through its
  // cancellation slot). Runs on the awaiting coroutine's executor, which
  // must not run two of its handlers at once (a strand or one thread).
  asio::awaitable<Result> probe(std::string host, std::int64_t port) const;
};

}  // namespace tovik
