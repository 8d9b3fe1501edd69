// The VICI client against a fake charon on the other end of a socketpair:
// replies, refusals, events around replies, and a peer that misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "TovikVPNHelper/ipsec/VICIConnection.hpp"
#include "TovikVPNHelper/ipsec/VICIFramer.hpp"
#include "tests/support/TempDir.hpp"

using namespace tovik;
using namespace std::chrono_literals;
using Error = VICIConnection::ConnectionError;
using Kind = Error::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The peer's side: a blocking descriptor read through our own framer.
class FakeVICIServer {
 public:
  explicit FakeVICIServer(int descriptor) : descriptor_(descriptor) {}
  ~FakeVICIServer() { closeSocket(); }

  // Hands out one packet per call. A read may complete several packets or none, so finished ones
  // wait in queued_ and the loop reads on until there is one. A poll of five seconds without data
  // throws, as does a closed or failed read, so a test cannot hang here.
  VICIPacket receive() {
    while (queued_.empty()) {
      pollfd wait{descriptor_, POLLIN, 0};
      if (::poll(&wait, 1, 5000) != 1) throw std::runtime_error("the client sent nothing");
      std::uint8_t buffer[4096];
      ssize_t n = ::read(descriptor_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the client closed");
      for (auto& p : framer_.feed(std::span(buffer, std::size_t(n)))) queued_.push_back(std::move(p));
    }
    auto packet = std::move(queued_.front());
    queued_.erase(queued_.begin());
    return packet;
  }

  // True when nothing at all arrives within a short while.
  bool silent() {
    // A closed client also makes the descriptor readable, so poll returns 1 and the answer is
    // false: silence means that the connection is still open as well.
    pollfd wait{descriptor_, POLLIN, 0};
    return queued_.empty() && ::poll(&wait, 1, 100) == 0;
  }

  void send(const VICIPacket& packet) { sendRaw(packet.encode()); }

  void sendRaw(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed client into an error, where SIGPIPE would kill the
    // test program. A failed assertion leaves this function, not the calling test.
    ASSERT_EQ(::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  void closeSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
    // Tests close early and the destructor calls this again, when the old number might already
    // belong to another descriptor.
    descriptor_ = -1;
  }

 private:
  int descriptor_;
  VICIFramer framer_;
  std::vector<VICIPacket> queued_;
};

template <class T>
T wait(std::future<T>& future) {
  // get() alone would block for good on a completion that never comes. It rethrows the operation's
  // error and uses up the future, so each future can be waited on once.
  if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no completion within 5 s");
  return future.get();
}

template <class T>
Error errorOf(std::future<T>& future) {
  // Catches ConnectionError alone; a timeout from wait or a CodingError passes through and fails
  // the test. ADD_FAILURE does not return or throw, hence the placeholder error at the end.
  try {
    wait(future);
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no ConnectionError";
  return Error::unexpected("<none>");
}

class VICIConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.emplace(VICIConnection::adopt(io.get_executor(), fds[0]));
    server.emplace(fds[1]);
    // The io_context gets its own thread, so the test thread can play charon and block in wait or
    // receive while completions are delivered.
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    // The order matters: closing the client lets its pending operations finish, dropping the guard
    // lets run() return once they have, and then the join succeeds. Joining first would wait
    // forever.
    client.reset();
    work.reset();
    runner.join();
  }

  std::future<VICIMessage> request(std::string command, VICIMessage message = {}) {
    return client->asyncRequest(std::move(command), std::move(message), asio::use_future);
  }
  std::future<void> registerFor(std::string event) { return client->asyncRegister(std::move(event), asio::use_future); }
  std::optional<VICIConnection::Event> nextEvent() {
    auto f = client->asyncNextEvent(asio::use_future);
    return wait(f);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  std::optional<VICIConnection> client;
  std::optional<FakeVICIServer> server;
};

TEST_F(VICIConnectionTest, ARequestGetsItsResponse) {
  VICIMessage message{{"child", "tovik"}, {"timeout", "0"}};
  auto reply = request("initiate", message);
  // The request has to be read before it is answered: a response sent earlier could find no
  // request waiting and be dropped, as a later test shows.
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Request{"initiate", message}));
  server->send(VICIPacket::Response{{{"success", "yes"}}});
  EXPECT_EQ(wait(reply), (VICIMessage{{"success", "yes"}}));

  // The connection carries on with the next command.
  auto second = request("load-conn");
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Request{"load-conn", {}}));
  // The client does not interpret success: a "no" still completes normally, and the caller has to
  // read success and errmsg itself.
  server->send(VICIPacket::Response{{{"success", "no"}, {"errmsg", "bad"}}});
  EXPECT_EQ(*wait(second).value("errmsg")->string(), "bad");
}

TEST_F(VICIConnectionTest, RegisteringIsConfirmed) {
  auto done = registerFor("child-updown");
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Register{"child-updown"}));
  server->send(VICIPacket::Confirm{});
  EXPECT_NO_THROW(wait(done));
}

// Each answer of the peer to a request and to a registration.
struct AnswerCase {
  const char* name;
  VICIPacket answer;
  std::optional<Error> requestError;   // for the command "list-sas"; none: it succeeds
  std::optional<Error> registerError;  // for the event "ike-updown"; none: it succeeds
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class VICIAnswers : public VICIConnectionTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(VICIAnswers, OfTheWrongKindFailTyped) {
  const auto& c = GetParam();
  auto reply = request("list-sas");
  server->receive();
  server->send(c.answer);
  if (c.requestError) {
    auto error = errorOf(reply);
    EXPECT_EQ(error, *c.requestError) << error.what();
  } else {
    EXPECT_NO_THROW(wait(reply));
  }

  // The same connection is used again, so a typed failure of the first exchange must leave the
  // client idle and open.
  auto registration = registerFor("ike-updown");
  server->receive();
  server->send(c.answer);
  if (c.registerError) {
    auto error = errorOf(registration);
    EXPECT_EQ(error, *c.registerError) << error.what();
  } else {
    EXPECT_NO_THROW(wait(registration));
  }
}

// The error text names the command or event, so both strings must match what the test body sends.
const Error notAResponse = Error::unexpected("an answer to list-sas that is not a response");
const Error notAConfirmation = Error::unexpected("an answer to registering for ike-updown that is not a confirmation");

// An unknown command has its own error for a request and an unknown event for a registration;
// crossed over, each is merely unexpected. gtest needs the generated names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Client, VICIAnswers,
    testing::Values(
        AnswerCase{"UnknownCommand", VICIPacket::UnknownCommand{}, Error::unknownCommand("list-sas"), notAConfirmation},
        AnswerCase{"UnknownEvent", VICIPacket::UnknownEvent{}, notAResponse, Error::unknownEvent("ike-updown")},
        AnswerCase{"Response", VICIPacket::Response{{}}, std::nullopt, notAConfirmation},
        AnswerCase{"Confirm", VICIPacket::Confirm{}, notAResponse, std::nullopt},
        AnswerCase{"Request", VICIPacket::Request{"x", {}}, notAResponse, notAConfirmation}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VICIConnectionTest, EventsAroundAResponseKeepTheirOrder) {
  auto reply = request("initiate");
  server->receive();
  // Two events precede the response and one follows it. The request must not take an event as its
  // reply, and the events have to be kept until nextEvent asks for them.
  server->send(VICIPacket::Event{"ike-updown", {{"up", "yes"}}});
  server->send(VICIPacket::Event{"child-updown", {{"up", "yes"}}});
  server->send(VICIPacket::Response{{{"success", "yes"}}});
  server->send(VICIPacket::Event{"child-updown", {{"up", "no"}}});
  EXPECT_EQ(wait(reply), (VICIMessage{{"success", "yes"}}));
  EXPECT_EQ(nextEvent(), (VICIConnection::Event{"ike-updown", {{"up", "yes"}}}));
  EXPECT_EQ(nextEvent(), (VICIConnection::Event{"child-updown", {{"up", "yes"}}}));
  EXPECT_EQ(nextEvent(), (VICIConnection::Event{"child-updown", {{"up", "no"}}}));
}

TEST_F(VICIConnectionTest, AReplyNobodyWaitsForIsDroppedAndEventsStillArrive) {
  server->send(VICIPacket::Response{{{"stale", "yes"}}});
  server->send(VICIPacket::Event{"log", {{"msg", "hello"}}});
  // The event shows the stale response has been handled before we ask.
  EXPECT_EQ(nextEvent(), (VICIConnection::Event{"log", {{"msg", "hello"}}}));
  auto reply = request("version");
  server->receive();
  server->send(VICIPacket::Response{{{"daemon", "charon"}}});
  EXPECT_EQ(wait(reply), (VICIMessage{{"daemon", "charon"}}));
}

TEST_F(VICIConnectionTest, ASecondRequestWhileOneWaitsIsBusy) {
  auto first = request("initiate");
  server->receive();
  auto second = request("terminate");
  auto registration = registerFor("log");
  EXPECT_EQ(errorOf(second), Error::busy());
  EXPECT_EQ(errorOf(registration), Error::busy());
  // A refused command must not reach the wire: charon would answer it, and that answer could be
  // taken for the first request's.
  EXPECT_TRUE(server->silent());
  server->send(VICIPacket::Response{{{"success", "yes"}}});
  EXPECT_EQ(wait(first), (VICIMessage{{"success", "yes"}}));
}

TEST_F(VICIConnectionTest, ASecondEventReaderIsBusyAndTheFirstStillGetsTheEvent) {
  auto first = client->asyncNextEvent(asio::use_future);
  auto second = client->asyncNextEvent(asio::use_future);
  EXPECT_EQ(errorOf(second), Error::busy());
  server->send(VICIPacket::Event{"child-updown", {{"up", "yes"}}});
  EXPECT_EQ(wait(first), (VICIConnection::Event{"child-updown", {{"up", "yes"}}}));
}

TEST_F(VICIConnectionTest, AnEncodingFailureSendsNothing) {
  // A key's length is stored in one byte, so 255 is the longest and 256 the first to fail. The
  // error arrives through the future, and detail() holds the offending key.
  auto reply = request("load-shared", {{std::string(256, 'k'), "v"}});
  try {
    wait(reply);
    ADD_FAILURE() << "no error";
  } catch (const VICIMessage::CodingError& error) {
    EXPECT_EQ(error.kind(), VICIMessage::CodingError::Kind::tooLong);
    EXPECT_EQ(error.detail(), std::string(256, 'k'));
  }
  auto registration = registerFor("");
  EXPECT_THROW(wait(registration), VICIMessage::CodingError);
  EXPECT_TRUE(server->silent());
  // Nothing is pending, so the next request goes out.
  auto next = request("version");
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Request{"version", {}}));
}

TEST_F(VICIConnectionTest, AFrameSplitOverManyReadsArrivesWhole) {
  auto reply = request("list-conns");
  server->receive();
  auto frame = VICIPacket(VICIPacket::Response{{{"conn", VICIMessage{{"k", "v"}}}}}).encode();
  // Splitting at each byte also cuts through the length prefix, so the client must keep a partial
  // prefix as well as a partial body between reads.
  for (auto byte : frame) {
    server->sendRaw({byte});
    std::this_thread::sleep_for(1ms);  // let each byte be its own read
  }
  EXPECT_EQ(wait(reply), (VICIMessage{{"conn", VICIMessage{{"k", "v"}}}}));
}

// Ways the peer's bytes end the connection: every one fails the waiting
// request with closed and ends the event stream after the events before.
struct EndCase {
  const char* name;
  Bytes bytes;
  bool closeAfter;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class VICIEnds : public VICIConnectionTest, public testing::WithParamInterface<EndCase> {};

TEST_P(VICIEnds, FailTheWaitingRequestWithClosedAndEndTheEvents) {
  const auto& c = GetParam();
  auto reply = request("initiate");
  server->receive();
  server->send(VICIPacket::Event{"child-updown", {{"up", "yes"}}});
  // The event is handled before the bad bytes arrive in a later read.
  EXPECT_EQ(nextEvent(), (VICIConnection::Event{"child-updown", {{"up", "yes"}}}));
  if (!c.bytes.empty()) server->sendRaw(c.bytes);
  if (c.closeAfter) server->closeSocket();
  EXPECT_EQ(errorOf(reply), Error::closed());
  EXPECT_EQ(nextEvent(), std::nullopt);
  EXPECT_EQ(nextEvent(), std::nullopt);
  auto later = request("version");
  EXPECT_EQ(errorOf(later), Error::closed());
}

// The truncated frame announces nine bytes and brings two, so it takes the close to end the wait.
// The last three cases leave the peer's end open, and the client must give up by itself.
// 0x00080001 is 524289, one above 512 KiB, and is refused on the prefix alone, as no body follows.
INSTANTIATE_TEST_SUITE_P(Client, VICIEnds,
                         testing::Values(EndCase{"PeerCloses", {}, true},
                                         EndCase{"TruncatedFrameThenClose", {0, 0, 0, 9, 1, 3}, true},
                                         EndCase{"OverLongLengthPrefix", {0x00, 0x08, 0x00, 0x01}, false},
                                         EndCase{"MalformedBody", {0, 0, 0, 2, 1, 2}, false},
                                         EndCase{"UnknownPacketType", {0, 0, 0, 1, 42}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VICIConnectionTest, CloseFailsAWaitingRequestAndLaterOnes) {
  auto reply = request("initiate");
  server->receive();
  client->close();
  EXPECT_EQ(errorOf(reply), Error::closed());
  client->close();
  auto later = registerFor("child-updown");
  EXPECT_EQ(errorOf(later), Error::closed());
  EXPECT_EQ(nextEvent(), std::nullopt);
}

TEST_F(VICIConnectionTest, AMovedFromConnectionIsClosedAndTheMovedOneWorks) {
  // The moved-from client remains a valid object that answers with closed, so TearDown can still
  // reset it.
  VICIConnection moved = std::move(*client);
  auto stale = client->asyncRequest("version", {}, asio::use_future);
  EXPECT_EQ(errorOf(stale), Error::closed());
  auto reply = moved.asyncRequest("version", {}, asio::use_future);
  server->receive();
  server->send(VICIPacket::Response{{{"daemon", "charon"}}});
  EXPECT_EQ(wait(reply), (VICIMessage{{"daemon", "charon"}}));
  // Assigning over it closes the connection it held.
  moved = std::move(*client);
  EXPECT_THROW(server->receive(), std::runtime_error);
}

TEST_F(VICIConnectionTest, EventsBufferedBeforeTheEndAreStillDelivered) {
  for (int i = 0; i < 100; ++i) server->send(VICIPacket::Event{"log", {{"n", std::to_string(i)}}});
  // Closing does not discard what was already sent. The client has to deliver all hundred events
  // before it reports the end, or the last changes of a tunnel could be lost.
  server->closeSocket();
  for (int i = 0; i < 100; ++i) {
    auto event = nextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->message.value("n")->string(), std::to_string(i));
  }
  EXPECT_EQ(nextEvent(), std::nullopt);
}

TEST_F(VICIConnectionTest, CoroutinesDriveTheSameExchange) {
  auto done = asio::co_spawn(
      io,
      [this]() -> asio::awaitable<std::string> {
        // Each step is awaited before the next; starting the request while the registration waits
        // would give busy.
        co_await client->registerEvent("child-updown");
        auto reply = co_await client->request("initiate", {});
        auto event = co_await client->nextEvent();
        co_return *reply.value("success")->string() + " " + event->name;
      },
      asio::use_future);
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Register{"child-updown"}));
  server->send(VICIPacket::Confirm{});
  EXPECT_EQ(server->receive(), VICIPacket(VICIPacket::Request{"initiate", {}}));
  // The event goes out before the response, so the client has to hold it until the coroutine
  // reaches nextEvent.
  server->send(VICIPacket::Event{"child-updown", {}});
  server->send(VICIPacket::Response{{{"success", "yes"}}});
  EXPECT_EQ(wait(done), "yes child-updown");
}

// A charon that stops reading while a command is written: the write gives
// up at the connection's deadline instead of holding the requesting thread
// for good, and the request fails with closed. A peer that takes a byte
// now and then does not stretch the deadline.
TEST(VICIConnectionWrite, GivesUpAtTheDeadlineWhenCharonStopsReading) {
  struct Case {
    const char* name;
    bool trickles;
  } cases[] = {{"never reads", false}, {"reads a byte now and then", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 4096;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<bool> stop{false};
    // Without trickling the loop ends at once and nothing is read. With it, MSG_DONTWAIT keeps
    // recv from blocking, so stop is noticed after about 20 ms.
    std::thread peer([&] {
      while (c.trickles && !stop) {
        char byte;
        (void)::recv(fds[1], &byte, 1, MSG_DONTWAIT);
        std::this_thread::sleep_for(20ms);
      }
    });
    {
      // The inner scope destroys the client before the guard is dropped and the runner joined, the
      // same order as in TearDown.
      auto client = VICIConnection::adopt(io.get_executor(), fds[0], 300ms);
      // Well past what the socket buffers hold, within the packet limit.
      VICIMessage large;
      // Seven values of 65,000 bytes make 455,000, below the 512 KiB that the over-long prefix
      // case exceeds by one. Each value also fits its two-byte length field, which ends at 65,535.
      for (int i = 0; i < 7; ++i) large.entries.push_back({"k" + std::to_string(i), std::string(65'000, 'v')});
      std::future<VICIMessage> reply;
      std::atomic<bool> written{false};
      // The write happens on the calling thread, so the request gets one of its own; a write that
      // hung would otherwise hold up the test.
      std::thread requester([&] {
        reply = client.asyncRequest("load-conn", large, asio::use_future);
        written = true;
      });
      auto limit = std::chrono::steady_clock::now() + 5s;
      while (!written && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(written.load()) << "the write still waits for a peer that does not read";
      if (!written) ::shutdown(fds[1], SHUT_RDWR);  // lets the stuck write end
      // The requester assigns reply without a lock, so it must be joined before reply is read.
      requester.join();
      EXPECT_EQ(errorOf(reply), Error::closed());
    }
    stop = true;
    // The peer thread must be gone before fds[1] is closed, or it could read from a number reused
    // by another descriptor.
    peer.join();
    ::close(fds[1]);
    work.reset();
    runner.join();
  }
}

TEST(VICIConnectionOpen, ConnectsToAListeningSocketByPath) {
  TempDir folder("tovik-vici");
  std::string path = (folder.path() / "charon.vici").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  asio::io_context io;
  {
    // The kernel completes the connect once the connection is in the listener's queue, so the
    // constructor can return before accept is called and one thread is enough.
    VICIConnection connection(io.get_executor(), path);
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
  }
  io.run();  // the reader sees the end and lets go of the connection
  ::close(listener);
}

TEST(VICIConnectionOpen, FailsWithTheErrorNumber) {
  struct Case {
    const char* name;
    std::string path;
    int errorNumber;
  };
  // The five bytes of /tmp/ bring this to exactly maxPathLength. ENOENT shows that the connect was
  // really tried, while one more byte must give ENAMETOOLONG.
  std::string longest = "/tmp/" + std::string(VICIConnection::maxPathLength - 5, 'x');
  // The explicit length 8 keeps the zero byte and the b after it. As a C string that path would
  // end at /tmp/a and name another file, so it is refused, not shortened. /dev/null exists but is
  // no socket, hence ECONNREFUSED.
  const std::vector<Case> cases = {
      {"Missing", "/tmp/tovik-no-such-folder/charon.vici", ENOENT},
      {"LongestPathIsTried", longest, ENOENT},
      {"OneByteTooLong", longest + "x", ENAMETOOLONG},
      {"Empty", "", EINVAL},
      {"ZeroByte", std::string("/tmp/a\0b", 8), EINVAL},
      {"NotASocket", "/dev/null", ECONNREFUSED},
  };
  // sun_path has 108 bytes on Linux, and one is needed for the terminating zero.
  EXPECT_EQ(VICIConnection::maxPathLength, 107u);
  asio::io_context io;
  for (const auto& c : cases) {
    try {
      VICIConnection connection(io.get_executor(), c.path);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const Error& error) {
      EXPECT_EQ(error, Error::cannotConnect(c.errorNumber)) << c.name << ": " << error.what();
    }
  }
}

TEST(VICIConnectionError, PrintsAsTheCaseWithItsPayload) {
  EXPECT_STREQ(Error::cannotConnect(36).what(), "cannotConnect(36)");
  EXPECT_STREQ(Error::unknownCommand("initiate").what(), "unknownCommand(\"initiate\")");
  // Quotes inside the payload are escaped, so its end stays recognisable in the printed text.
  EXPECT_STREQ(Error::unexpected("a \"b\"").what(), "unexpected(\"a \\\"b\\\"\")");
  EXPECT_STREQ(Error::closed().what(), "closed");
  EXPECT_STREQ(Error::busy().what(), "busy");
}

}  // namespace
