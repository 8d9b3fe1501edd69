// The gateway probe against TLS servers made by the test on loopback, over
// IPv4 and IPv6: the chain as sent whatever its certificates, SNI, refused
// and silent servers, the deadline and cancellation. Name lookups run in a
// private mount namespace whose /etc/hosts the test writes, so that no name
// ever reaches a DNS server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/probe/GatewayProbe.hpp"
#include "core/model/ConnectionError.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPKI.hpp"
#include "tests/support/TestTLSServer.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Outcome = std::variant<GatewayProbe::Result, std::exception_ptr>;
using Code = ConnectionError::Code;
namespace pki = testpki;

// Runs one probe to its end on a private io_context. `cancelWhen` is polled
// on the probe's own executor; once it holds, the probe is cancelled.
Outcome runProbe(GatewayProbe probe, const std::string& host, std::int64_t port,
                 std::function<bool()> cancelWhen = {}) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Outcome> outcome;
  // The completion handler and the probe refer to locals of this function. That holds because
  // io.run() below does not return until both coroutines have ended, so nothing can use signal or
  // outcome after they are gone.
  asio::co_spawn(io, probe.probe(host, port),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, GatewayProbe::Result r) {
                   // A null exception pointer means the probe succeeded; otherwise r is only a
                   // default value and is dropped. Setting outcome also ends the polling loop
                   // below.
                   outcome = e ? Outcome(e) : Outcome(std::move(r));
                 }));
  if (cancelWhen) {
    // The poller shares the one-threaded io_context with the probe, so emit() never runs at the
    // same time as one of the probe's handlers, which a cancellation signal requires.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(io);
          // Bounds the polling, not the probe. If cancelWhen never holds, the poller gives up
          // after 10 seconds and the probe goes on to its own end or deadline.
          auto limit = std::chrono::steady_clock::now() + 10s;
          while (!outcome && std::chrono::steady_clock::now() < limit) {
            if (cancelWhen()) {
              signal.emit(asio::cancellation_type::terminal);
              co_return;
            }
            tick.expires_after(2ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
  }
  io.run();
  // run() returns when no work is left, so the completion handler has already filled outcome and
  // the dereference is valid.
  return std::move(*outcome);
}

// The reference points into outcome, often a temporary at the call. Callers read a member within
// the same expression or copy the result with auto; binding it to a reference would leave that
// dangling.
const GatewayProbe::Result& success(const Outcome& outcome) {
  if (auto* e = std::get_if<std::exception_ptr>(&outcome)) {
    try {
      std::rethrow_exception(*e);
    } catch (const ConnectionError& error) {
      ADD_FAILURE() << "probe failed: " << error.what() << " " << error.detail.value_or("");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "probe failed: " << error.what();
    }
    // A failed probe is recorded as a non-fatal failure and the test goes on with an empty result,
    // which must therefore outlive the call.
    static const GatewayProbe::Result none;
    return none;
  }
  return std::get<GatewayProbe::Result>(outcome);
}

// Empty both for a successful probe and for an exception of another type, so one ASSERT_TRUE on
// the result rules out both. The error is copied out, as the caught one belongs to the exception.
std::optional<ConnectionError> connectionError(const Outcome& outcome) {
  auto* e = std::get_if<std::exception_ptr>(&outcome);
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(*e);
  } catch (const ConnectionError& error) {
    return error;
  } catch (...) {
    return std::nullopt;
  }
}

bool isCancellation(const Outcome& outcome) {
  auto* e = std::get_if<std::exception_ptr>(&outcome);
  if (!e) return false;
  try {
    std::rethrow_exception(*e);
  } catch (const asio::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Keeps the order of the identity, so comparing with a probed chain checks the order of the
// certificates as well as their bytes.
std::vector<pki::DER> ders(const TestTLSServer::Identity& identity) {
  std::vector<pki::DER> out;
  for (const auto& c : identity) out.push_back(c.der());
  return out;
}

// A port on `address` that refuses connections: bound, never listening, and
// kept bound for as long as the value lives.
class RefusingPort {
 public:
  // Port 0 lets the system pick a free port, read back through port(). A failed bind is kept in
  // bound_ instead of thrown, so a caller can try another port; failing to open the socket still
  // throws.
  explicit RefusingPort(const std::string& address, std::uint16_t port = 0) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    socket_.open(endpoint.protocol());
    std::error_code ec;
    socket_.bind(endpoint, ec);
    bound_ = !ec;
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  // Built from io_, so it must stay declared after it: members are initialised in order of
  // declaration and destroyed in reverse.
  asio::ip::tcp::socket socket_{io_};
  bool bound_ = false;
};

class GatewayProbeOverLoopback : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "::1" && !TestTLSServer::haveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  }
  std::string address() const { return GetParam(); }
};

TEST_P(GatewayProbeOverLoopback, FetchesTheWholeChainAsSentWhateverItsCertificates) {
  auto expired = pki::serverPlan("expired.test");
  // The validity window runs from 400 to 10 days ago, so the certificate was valid once and is now
  // past its end.
  expired.notBefore = pki::now() - 400 * pki::kDay;
  expired.notAfter = pki::now() - 10 * pki::kDay;
  auto chain = pki::makeChain("chain.test");
  auto weak = pki::serverPlan("weak.test");
  weak.keyType = pki::KeyType::rsa1024;

  // The fourth case puts the root before the intermediate and expects it back that way, so a probe
  // that sorted the chain or rebuilt a path from it would fail here.
  const std::pair<const char*, TestTLSServer::Identity> cases[] = {
      {"self-signed", {pki::issue(pki::serverPlan("self.test"))}},
      {"expired", {pki::issue(expired)}},
      {"three certificates, leaf first", {chain.leaf, chain.intermediate, chain.root}},
      {"sent out of order", {chain.leaf, chain.root, chain.intermediate}},
      {"weak key", {pki::issue(weak)}},
  };
  for (const auto& [name, identity] : cases) {
    SCOPED_TRACE(name);
    // A new server for each case, so the list of server names checked below holds the single entry
    // of this probe.
    TestTLSServer server(address(), TestTLSServer::Mode::tls, identity);
    auto result = success(runProbe(GatewayProbe{5s}, address(), server.port()));
    EXPECT_EQ(result.chain, ders(identity));
    EXPECT_EQ(result.address, address());
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{""}) << "an address literal gets no SNI";
  }
}

TEST_P(GatewayProbeOverLoopback, ClosedPortFailsToConnect) {
  // Has to live until the probe has ended: while the port stays bound, no other program can start
  // listening on it.
  RefusingPort closed(address());
  ASSERT_TRUE(closed.bound());
  auto error = connectionError(runProbe(GatewayProbe{5s}, address(), closed.port()));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ConnectionError(ConnectionStage::tls, Code::connectFailed, address() + ": Connection refused"));
}

TEST_P(GatewayProbeOverLoopback, ServerThatNeverAnswersRunsIntoTheDeadline) {
  TestTLSServer server(address(), TestTLSServer::Mode::silent);
  auto error = connectionError(runProbe(GatewayProbe{300ms}, address(), server.port()));
  ASSERT_TRUE(error);
  // The deadline strikes during the handshake, yet the code is connectFailed, not tlsFailed: a
  // server that stays silent counts as not reached.
  EXPECT_EQ(*error, ConnectionError(ConnectionStage::tls, Code::connectFailed, address() + " did not answer in time"));
  EXPECT_TRUE(server.received()) << "the client hello was sent";
}

TEST_P(GatewayProbeOverLoopback, CancelMidHandshakeEndsWithCancellation) {
  TestTLSServer server(address(), TestTLSServer::Mode::silent);
  auto started = std::chrono::steady_clock::now();
  // Cancelling once the server has received bytes places the cancel after the TCP connection and
  // inside the handshake, not before the connection is made.
  auto outcome = runProbe(GatewayProbe{60s}, address(), server.port(), [&] { return server.received(); });
  EXPECT_TRUE(isCancellation(outcome));
  // The limit lies between the poller's 10 seconds and the probe's 60, so a slow machine passes
  // but a probe that ignored the cancel and waited for its deadline would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "ended by the cancel, not the deadline";
}

TEST_P(GatewayProbeOverLoopback, AnswerThatIsNotTLSIsATLSFailure) {
  TestTLSServer server(address(), TestTLSServer::Mode::garbage);
  auto error = connectionError(runProbe(GatewayProbe{5s}, address(), server.port()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, ConnectionStage::tls);
  // Here the peer did answer, only not in TLS, so unlike the silent server this is tlsFailed. The
  // detail is the host followed by the reason for the handshake's failure.
  EXPECT_EQ(error->code, Code::tlsFailed);
  EXPECT_EQ(error->detail, address() + ": wrong version number");
}

// Runs each TEST_P above once per address. The generator supplies names because test names may
// hold only letters, digits and underscores, which rules out the dots and colons of an address.
INSTANTIATE_TEST_SUITE_P(Families, GatewayProbeOverLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

TEST(GatewayProbeTests, PortOutsideTheRangeFailsBeforeAnyNetworkActivity) {
  // 0 and 65536 lie just outside the range. Cut to 16 bits, -1 would become 65535, a valid port,
  // so the check must come before any narrowing; the message must also show the number as given.
  for (std::int64_t port : {0L, 65536L, -1L}) {
    auto error = connectionError(runProbe(GatewayProbe{5s}, "127.0.0.1", port));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              ConnectionError(ConnectionStage::resolve, Code::invalidInput, "invalid port " + std::to_string(port)));
  }
}

TEST(GatewayProbeTests, HostWithANulIsRefused) {
  // The explicit length of 15 (9 for the address, 1 for the NUL, 5 for the rest) keeps what
  // follows the NUL. A C string function would stop there and see the valid address 127.0.0.1.
  auto error = connectionError(runProbe(GatewayProbe{5s}, std::string("127.0.0.1\0.evil", 15), 443));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, Code::invalidInput);
}

// Names and zones: this program runs itself again in a private network
// namespace (loopback up, with the link-local fe80::1 on it) and a private
// mount namespace whose /etc/hosts and /etc/nsswitch.conf ("hosts: files")
// the test wrote.
constexpr const char* kInsideVariable = "TOVIK_PROBE_PRIVATE_NETWORK";

// Only the presence of the variable counts, not its value.
bool inside() { return std::getenv(kInsideVariable) != nullptr; }

TEST(GatewayProbeNameTests, RunInAPrivateNetworkAndHostsFile) {
  // The filter of the inner run already leaves this test out; the check also stops the program
  // from starting itself without end if the variable is set under another filter.
  if (inside()) GTEST_SKIP() << "the outer half of the test";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  TempDir dir("tovik-probe-hosts");
  {
    // Both streams close at the end of this block, so the files are complete on disk before the
    // shell mounts them.
    std::ofstream hosts(dir.path() / "hosts");
    hosts << "127.0.0.1 gateway.test gateway.test. v4only.test\n::1 gateway.test\n";
    std::ofstream nsswitch(dir.path() / "nsswitch.conf");
    nsswitch << "hosts: files\n";
  }
  // In the script $0 is this program and $1 the directory. The path names this process by its id,
  // since /proc/self/exe would mean the shell there. Private propagation keeps the mounts from
  // reaching the host, and the && chain turns a failed step into a non-zero exit status.
  std::string line = "unshare --net --mount --propagation private sh -c 'ip link set lo up && "
                     "ip address add fe80::1/64 dev lo && mount --bind \"$1/hosts\" /etc/hosts && "
                     "mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && "
                     "exec \"$0\" --gtest_filter=\"GatewayProbeInPrivateHosts.*\"' /proc/" +
                     std::to_string(::getpid()) + "/exe '" + dir.path().string() + "' 2>&1";
  ::setenv(kInsideVariable, "1", 1);
  // The child inherits the variable when it is started, so it can be removed right after; left
  // set, it would make inside() true for later tests in this process.
  FILE* pipe = ::popen(line.c_str(), "r");
  ::unsetenv(kInsideVariable);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called after the output has been read to its end: a child blocked on a full pipe would never
  // exit, and pclose waits for it.
  int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Skipped tests also give exit status 0, so the count is checked too. It must equal the number
  // of tests in GatewayProbeInPrivateHosts and change when one is added or removed.
  EXPECT_NE(output.find("[  PASSED  ] 4 tests"), std::string::npos) << output;
}

class GatewayProbeInPrivateHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs only inside the private mount namespace";
  }
};

TEST_F(GatewayProbeInPrivateHosts, HostNameIsSentAsSNIAndPicksTheCertificate) {
  TestTLSServer::Identity fallback{pki::issue(pki::serverPlan("fallback.test"))};
  TestTLSServer::Identity gateway{pki::issue(pki::serverPlan("gateway.test"))};
  TestTLSServer server("127.0.0.1", TestTLSServer::Mode::tls, fallback, {{"gateway.test", gateway}});

  EXPECT_EQ(success(runProbe(GatewayProbe{5s}, "v4only.test", server.port())).chain, ders(fallback));
  // The name is looked up with its trailing dot but must be sent as SNI without it: the server
  // knows the certificate under gateway.test and would otherwise present the fallback.
  auto byName = success(runProbe(GatewayProbe{5s}, "gateway.test.", server.port()));
  EXPECT_EQ(byName.chain, ders(gateway));
  EXPECT_EQ(byName.address, "127.0.0.1") << "a numeric address, never the name";
  EXPECT_EQ(success(runProbe(GatewayProbe{5s}, "127.0.0.1", server.port())).chain, ders(fallback));
  EXPECT_EQ(server.serverNames(3), (std::vector<std::string>{"v4only.test", "gateway.test", ""}));
}

TEST_F(GatewayProbeInPrivateHosts, EachAddressIsTriedInTurn) {
  if (!TestTLSServer::haveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  // Serve on the address that the lookup lists second; refuse on the first.
  std::vector<std::string> listed;
  addrinfo hints{};
  // Without a socket type the lookup may list an address once for each type, and the count of two
  // below would not hold.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The order of the two families is the system's choice, so the test asks for it instead of
  // assuming one.
  ASSERT_EQ(::getaddrinfo("gateway.test", "443", &hints, &list), 0);
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    void* bytes = a->ai_family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    listed.push_back(::inet_ntop(a->ai_family, bytes, text, sizeof text));
  }
  ::freeaddrinfo(list);
  ASSERT_EQ(listed.size(), 2u);
  const std::string& first = listed[0];
  const std::string& second = listed[1];
  TestTLSServer::Identity identity{pki::issue(pki::serverPlan("gateway.test"))};
  for (int attempt = 0; attempt < 5; ++attempt) {
    TestTLSServer server(second, TestTLSServer::Mode::tls, identity);
    // The probe uses one port number for all addresses, so the refusing socket needs the server's
    // port on the first address. If it is taken, the next attempt starts a new server.
    RefusingPort refused(first, server.port());
    if (!refused.bound()) continue;  // taken on the other family; another port
    auto result = success(runProbe(GatewayProbe{5s}, "gateway.test", server.port()));
    // Success alone shows that a refusal on the first address did not end the probe; the address
    // shows which one the chain came from.
    EXPECT_EQ(result.address, second);
    EXPECT_EQ(result.chain, ders(identity));
    return;
  }
  FAIL() << "no port free on both families";
}

TEST_F(GatewayProbeInPrivateHosts, ZoneOfALinkLocalAddressIsLeftOutOfTheAddress) {
  // A link-local address is ambiguous without its interface, so the zone is needed to listen and
  // to connect, though the result leaves it out.
  TestTLSServer server("fe80::1%lo", TestTLSServer::Mode::tls, {pki::issue(pki::serverPlan("zone.test"))});
  auto result = success(runProbe(GatewayProbe{5s}, "fe80::1%lo", server.port()));
  EXPECT_EQ(result.address, "fe80::1");
  EXPECT_EQ(server.serverNames(), std::vector<std::string>{""}) << "an address literal gets no SNI";
}

TEST_F(GatewayProbeInPrivateHosts, NameThatDoesNotResolveFailsToResolve) {
  // The name is not in the written hosts file, and nsswitch.conf allows no other source, so the
  // lookup fails without a DNS query.
  auto error = connectionError(runProbe(GatewayProbe{5s}, "missing.test", 443));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ConnectionError(ConnectionStage::resolve, Code::resolveFailed,
                                    "missing.test: Name or service not known"));
}

}  // namespace
}  // namespace tovik
