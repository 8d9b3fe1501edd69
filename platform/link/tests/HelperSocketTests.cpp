// The socket transport over real sockets in a temporary folder, with real
// peers: raw sockets for hostile clients and forked children for other users.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json/TovikJSON.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "platform/link/HelperSocketClient.hpp"
#include "platform/link/HelperSocketExport.hpp"
#include "platform/link/HelperSocketServer.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
// Linux's usual ids for nobody and nogroup. Tests pass the group to the server by the name
// "nogroup" and compare gids with this number, so the machine's group database must map that name
// to 65534.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Polls on the calling thread, about once a millisecond, and returns false once the limit has
// passed. The predicate runs while the io threads work, so it should read atomics or take the lock
// of what it looks at. It is tried before the clock is read, so a condition that already holds
// succeeds even with a tiny limit.
template <class Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The service behind most tests. The op picks the behaviour, and an op with no branch of its own,
// such as "echo", returns its payload unchanged. Its methods run on the io threads while the test
// thread reads the fields, so the plain fields are guarded by the mutex and the rest are atomics.
class EchoService : public HelperSocketService {
 public:
  asio::awaitable<std::string> handle(std::shared_ptr<HelperSocketConnection> connection, std::string op,
                                      std::string payload) override {
    {
      // The lock ends with this block, before any co_await: the coroutine may resume on the other
      // io thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      lastPeer = connection->peer();
    }
    if (op == "subscribe") {
      std::lock_guard lock(mutex);
      // The list owns the connection until connectionClosed erases it. A connection that
      // subscribes twice is listed twice and gets each broadcast twice; std::erase then removes
      // both entries.
      subscribers.push_back(connection);
    } else if (op == "later") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(asio::use_awaitable);
    } else if (op == "huge") {
      // The padding alone is as long as the largest frame, so with the JSON around it this answer
      // cannot fit.
      co_return R"({"pad":")" + std::string(kMaxLinkFrameLength, 'p') + "\"}";
    } else if (op == "hold") {
      int now = ++held;
      // Raises mostHeld to now unless it is already as high. A failed exchange reloads most, so
      // the loop compares again: if calls counted 5 and 6 race and 6 is stored first, the call
      // with 5 sees 6 and stops.
      for (int most = mostHeld.load(); now > most && !mostHeld.compare_exchange_weak(most, now);) {
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Waits on a timer instead of blocking, so that dozens of held calls do not use up the two
      // io threads. The flag is not reset here, so once it is set, later "hold" calls pass
      // straight through.
      while (!released) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      --held;
    } else if (op == "throw") {
      throw std::runtime_error("the service failed");
    }
    co_return payload;
  }
  void connectionOpened(const std::shared_ptr<HelperSocketConnection>&) override {
    // The exchange reads and clears the flag in one step, so exactly one call throws and the
    // connections opened after it are unaffected.
    if (throwOnOpen.exchange(false)) throw std::runtime_error("connectionOpened failed");
  }
  void connectionClosed(const std::shared_ptr<HelperSocketConnection>& connection, const std::string&) override {
    {
      std::lock_guard lock(mutex);
      // Erased before the possible throw below, so a callback made to fail still lets go of the
      // connection.
      std::erase(subscribers, connection);
    }
    if (throwOnClose.exchange(false)) throw std::runtime_error("connectionClosed failed");
  }
  void peerRefused(const PeerCredentials& peer) override {
    {
      std::lock_guard lock(mutex);
      refused.push_back(peer);
    }
    if (throwOnRefuse.exchange(false)) throw std::runtime_error("peerRefused failed");
  }
  void broadcast(const std::string& payload) {
    // Copies the list under the lock and pushes without it, so connections can subscribe or close
    // meanwhile. The copies keep each target alive until its push is done, even if it has just
    // been erased from the list.
    std::vector<std::shared_ptr<HelperSocketConnection>> targets;
    {
      std::lock_guard lock(mutex);
      targets = subscribers;
    }
    for (auto& t : targets) t->pushEvent(payload);
  }
  std::size_t subscriberCount() {
    std::lock_guard lock(mutex);
    return subscribers.size();
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<HelperSocketConnection>> subscribers;
  std::vector<PeerCredentials> refused;
  // The peer of the request handled last, whichever connection it came on, so a test should read
  // it right after the call it is interested in.
  PeerCredentials lastPeer;
  // The "hold" calls waiting now, and the highest number that ever waited at once. The second
  // catches a brief excess that polling the first could miss.
  std::atomic<int> held{0}, mostHeld{0};
  std::atomic<bool> released{false};
  // Each makes the next call of its callback throw.
  std::atomic<bool> throwOnOpen{false}, throwOnClose{false}, throwOnRefuse{false};
};

// What a test sees of one client. The client's handlers fill it in on the strand while the test
// thread reads it, so events needs the mutex and the flags are atomic.
struct ClientSide {
  std::shared_ptr<HelperSocketClient> client;
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> closed{false};
  std::atomic<bool> throwOnEvent{false};  // the event handler throws

  std::size_t eventCount() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// Declared early because the fixture's echoAsNobody calls it, while its body needs becomeNobody,
// which comes after the fixture.
[[noreturn]] void requestAsNobody(const sockaddr_un& addr, const std::string& frame);

// Runs the server and its clients in this process on one io_context with two threads, while the
// test thread starts work and blocks on futures. A test usually calls startServer, then connect,
// then call; raw sockets and forked children stand in for peers that a real client cannot imitate.
// Options such as deadlines_ must be set before startServer, which reads them once.
class HelperSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: peers of other users are made with setuid";
    char pattern[] = "/tmp/tovik-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // mkdtemp makes the folder with mode 0700. Children running as nobody must be able to pass
    // through it to reach the socket, while only root may write in it, which is what the helper
    // asks of its folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    socketPath_ = dir_ / "helper.sock";
    // Two threads let handlers really run in parallel. The guard in work_ keeps run() from
    // returning now, while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The order matters: the server stops first, then the clients close on their own strand, and
    // only then is the work guard dropped, so that the closing handlers still have threads to run
    // on.
    if (server_) server_->stop();
    for (auto& side : clients_)
      if (side->client) asio::post(strand_, [c = side->client] { c->close(); });
    work_.reset();
    // Everything closes on its own once the server stopped; then the threads end.
    waitUntil([&] { return io_.stopped(); }, 5s);
    // Ends run() even if some operation is still pending after the five seconds, so that the joins
    // do not wait for it.
    io_.stop();
    for (auto& t : threads_) t.join();
    // The path is empty when SetUp skipped before making the folder; GoogleTest calls TearDown in
    // that case too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Replaces the running server, if there is one, with a new one at the same path. The default
  // group does not exist, so only root is admitted unless a test names a real group. Clients of
  // the old server stay in clients_ until TearDown.
  void startServer(std::string group = "tovik-no-such-group", LinkChannel::Limits limits = {},
                   std::shared_ptr<HelperSocketService> service = nullptr) {
    if (server_) server_->stop();
    HelperSocketServer::Options options;
    options.socketPath = socketPath_;
    options.clientGroup = std::move(group);
    options.limits = limits;
    // The pair is the frame deadline, then the idle deadline: {300ms, 60s} closes a half-sent
    // frame after 300 ms and an idle connection after a minute. Left unset, the server keeps its
    // own defaults.
    if (deadlines_) std::tie(options.frameTimeout, options.idleTimeout) = *deadlines_;
    options.logger = [this](LogLevel, const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    // The new server object is built before the assignment destroys the old one, so for a moment
    // both exist for the same path, the old one already stopped.
    server_ = std::make_unique<HelperSocketServer>(io_.get_executor(), options, service ? service : service_);
    server_->start();
  }

  // Turns a hang into a failed test after ten seconds. Otherwise get() rethrows what the coroutine
  // threw, which is how a HelperSocketError from the client reaches the test's catch blocks.
  template <class T>
  T await(std::future<T> future) {
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
  }

  // Connects a real client and returns its record, or throws what the connect threw and then adds
  // nothing to clients_. The reference stays valid when more clients connect, since the vector
  // holds pointers to the records and not the records themselves.
  ClientSide& connect() {
    auto side = std::make_shared<ClientSide>();
    // The handlers hold the record weakly. The record owns the client and the client keeps the
    // handlers, so a strong pointer here would close a ring and neither would be freed.
    HelperSocketClient::Handlers handlers{
        [weak = std::weak_ptr(side)](std::string payload) {
          auto side = weak.lock();
          if (!side) return;
          // Thrown before the event is stored, so an event whose handler failed is not counted.
          if (side->throwOnEvent) throw std::runtime_error("the event handler failed");
          std::lock_guard lock(side->mutex);
          side->events.push_back(std::move(payload));
        },
        [weak = std::weak_ptr(side)](const std::string&) {
          if (auto side = weak.lock()) side->closed = true;
        },
    };
    // The lambda is handed over uncalled, so that co_spawn calls it on the strand and not on the
    // test thread. All clients share that strand, so their code runs one piece at a time.
    side->client = await(asio::co_spawn(
        strand_, [this, handlers] { return HelperSocketClient::connect(strand_, socketPath_, handlers); },
        asio::use_future));
    clients_.push_back(side);
    return *side;
  }

  // Makes one request and blocks for its answer. The lambda holds its own copies of the client
  // pointer, the op and the payload, so they last as long as the coroutine, even if the wait here
  // times out first.
  std::string call(ClientSide& side, std::string op, std::string payload = {}) {
    return await(asio::co_spawn(
        strand_, [c = side.client, op, payload] { return c->call(op, payload); }, asio::use_future));
  }

  // A blocking socket of our own, connected to the helper.
  int rawConnect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and closes it. The kernel completes this connect once the
    // connection is queued, before the server accepts it, so tests wait for connectionCount before
    // they rely on being admitted.
    return fd;
  }

  // Sends one echo request from a forked child running as nobody: its exit
  // status, 0 when answered and 1 when the helper hung up.
  int echoAsNobody() {
    sockaddr_un addr = address();
    // The address and the frame are built before the fork, because the child of a threaded process
    // must not allocate: another thread may have held the allocator's lock at that moment.
    std::string frame = encodeLinkFrame(LinkRequest{1, "echo", ""});
    pid_t child = fork();
    if (child == 0) requestAsNobody(addr, frame);
    int status = 0;
    // A child that could not be made or was killed gives -1, and one that failed while setting up
    // exits with 10 or 11. None of these can pass for the 0 or 1 that tests expect.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    lastChild_ = child;
    return WEXITSTATUS(status);
  }

  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address starts out zeroed, so the
    // path stays terminated.
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  // Declared before everything that uses it, so it is destroyed after the guard, the strand, the
  // server and the clients.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  std::filesystem::path socketPath_;
  std::shared_ptr<EchoService> service_ = std::make_shared<EchoService>();
  std::unique_ptr<HelperSocketServer> server_;
  std::vector<std::shared_ptr<ClientSide>> clients_;
  pid_t lastChild_ = 0;  // of echoAsNobody
  std::mutex logMutex_;
  std::vector<std::string> log_;  // what the server logged
  // The frame and idle deadlines of the next server, when not the helper's.
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> deadlines_;

  // Returns a copy, so tests can search and count the lines without holding the lock the logger
  // needs.
  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
};

// True when the peer closed the socket (end of file or reset) within the limit.
bool closedByPeer(int fd) {
  // Reads and discards whatever still arrives, because the end of file comes only after the data
  // sent before it. Polling in steps of 100 ms lets the deadline be checked when nothing comes.
  // Linux reports a reset instead of end of file when the peer closed with input unread, so both
  // count. An fd of -1 yields false after the ten seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

TEST_F(HelperSocketTest, AnswersRequestsByIdAndPushesEvents) {
  startServer();
  auto& side = connect();
  EXPECT_EQ(side.client->server().uid, 0u);

  // The request escapes its slashes and the answer does not: the payload travels as parsed JSON
  // and is written anew, so the text may change while the value stays the same.
  EXPECT_EQ(call(side, "echo", R"({"body":{"url":"https:\/\/a\/b"},"v":1})"),
            R"({"body":{"url":"https://a/b"},"v":1})");
  EXPECT_EQ(call(side, "echo"), "") << "empty data stays empty";
  EXPECT_EQ(call(side, "throw", R"({"v":1})"), "") << "a failing service answers empty data";

  // A slow call answered after a quick one: each reply reaches its own caller.
  auto slow = asio::co_spawn(
      strand_, [c = side.client] { return c->call("later", R"({"n":1})"); }, asio::use_future);
  // Sent second on the same connection, while the service holds the first call for 50 ms. The
  // check that slow is still pending relies on this round trip taking less than that.
  auto quick = asio::co_spawn(
      strand_, [c = side.client] { return c->call("echo", R"({"n":2})"); }, asio::use_future);
  EXPECT_EQ(await(std::move(quick)), R"({"n":2})");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the quick reply did not wait for the slow one";
  EXPECT_EQ(await(std::move(slow)), R"({"n":1})");

  // The service adds the connection to its list before it answers, so once this call returns, the
  // broadcasts below are sure to include it.
  call(side, "subscribe");
  for (int i = 0; i < 3; ++i) service_->broadcast(R"({"seq":)" + std::to_string(i) + "}");
  ASSERT_TRUE(waitUntil([&] { return side.eventCount() == 3; }));
  std::lock_guard lock(side.mutex);
  EXPECT_EQ(side.events, (std::vector<std::string>{R"({"seq":0})", R"({"seq":1})", R"({"seq":2})"}));
  EXPECT_EQ(service_->lastPeer.pid, getpid());
}

// In a forked child of this threaded process only plain system calls are
// safe; they change the credentials of the calling (and only) thread.
bool becomeNobody() {
  // The user id goes last, because without root the process could no longer change its groups.
  // Clearing the supplementary groups matters too: one inherited from root could let the child in
  // through a group it should not have. The raw calls bypass the C library's wrappers, which try
  // to change every thread.
  return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, kNogroup, kNogroup, kNogroup) == 0 &&
         syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
}

// Runs in a forked child and uses system calls only: becomes nobody, sends
// one request and exits 0 when it is answered, 1 when the helper hangs up.
[[noreturn]] void requestAsNobody(const sockaddr_un& addr, const std::string& frame) {
  if (!becomeNobody()) _exit(10);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
  // A failed send is ignored, since the helper may have hung up already; the recv below then finds
  // that out. MSG_NOSIGNAL keeps a broken connection from killing the child with SIGPIPE.
  send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  char header[4];
  // Four bytes are the length at the front of a reply frame, enough to know that an answer came.
  // When the helper hangs up, recv returns less and the child exits with 1.
  _exit(recv(fd, header, sizeof header, MSG_WAITALL) == 4 ? 0 : 1);
}

TEST_F(HelperSocketTest, AdmitsAnotherUserOnlyThroughTheClientGroup) {
  struct Case {
    const char* name;
    const char* group;
    bool admitted;
  } cases[] = {
      {"the user's own group", "nogroup", true},
      {"a group the user is not in", "root", false},
      {"a group that does not exist", "tovik-no-such-group", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.group);
    // Opened to all, so that the peer check alone decides (the socket's
    // own mode keeps others out before it; see the binding test).
    ASSERT_EQ(chmod(socketPath_.c_str(), 0666), 0);
    // A root client joins in every case, including those where the group shuts nobody out, and
    // must still be connected at the end.
    auto& good = connect();
    EXPECT_EQ(echoAsNobody(), c.admitted ? 0 : 1);
    pid_t child = lastChild_;
    std::lock_guard lock(service_->mutex);
    if (c.admitted) {
      EXPECT_EQ(service_->lastPeer.uid, kNobody);
      EXPECT_EQ(service_->lastPeer.pid, child);
    } else {
      // There is no wait here, so the service must have been told of the refusal before the child
      // saw the hang-up. The list carries over from case to case, hence back() and the comparison
      // with this child's pid.
      ASSERT_FALSE(service_->refused.empty());
      EXPECT_EQ(service_->refused.back().uid, kNobody);
      EXPECT_EQ(service_->refused.back().pid, child);
    }
    EXPECT_TRUE(good.client->isOpen());
  }
}

// The helper's own socket is reachable at its path only with its final
// mode 0660 and the client group: it is never made there (only renamed
// into place), its attributes never change there, and no look at it ever
// finds a wider mode or another group. Restarts replace the stale socket.
TEST_F(HelperSocketTest, BindsItsSocketWithItsFinalModeAndGroupAtOnce) {
  // Watching begins before the first server starts, so no event is missed. Non-blocking mode ends
  // the read loop below once the queue is empty.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::mutex seenMutex;
  std::set<std::pair<mode_t, gid_t>> seen;
  // Looks at the path without pause while the main thread restarts the server, to catch a wrong
  // mode or group that exists only for a moment. A missing socket is not counted.
  std::thread looker([&] {
    while (!done) {
      struct stat st {};
      if (lstat(socketPath_.c_str(), &st) == 0) {
        ++looks;
        std::lock_guard lock(seenMutex);
        seen.insert({st.st_mode, st.st_gid});
      }
    }
  });
  for (int i = 0; i < 20; ++i) startServer("nogroup");
  // The looker may get its first turn only after all the restarts, so the test waits until it has
  // seen the socket at least once.
  ASSERT_TRUE(waitUntil([&] { return looks > 0; }));
  done = true;
  looker.join();
  // The set must hold this one pair and nothing else; a single look at another mode or gid would
  // add a second entry.
  EXPECT_EQ(seen, (std::set<std::pair<mode_t, gid_t>>{{S_IFSOCK | 0660, kNogroup}}));

  std::map<std::string, std::uint32_t> events;  // by name, the masks seen
  alignas(inotify_event) char buffer[65536];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0) events[event->name] |= event->mask;
      // Records vary in size, as len counts the name with its padding. For "helper.sock", 11
      // characters and a terminator are padded to 16, so with the 16-byte header the next record
      // starts 32 bytes on.
      at += sizeof(inotify_event) + event->len;
    }
  close(watch);
  // The masks of all twenty restarts are combined, so one creation or attribute change at the
  // final name would leave an extra bit and fail this.
  EXPECT_EQ(events["helper.sock"], std::uint32_t{IN_MOVED_TO});
  auto& side = connect();
  EXPECT_EQ(call(side, "echo", R"({"v":1})"), R"({"v":1})");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"helper.sock"}) << "the private folder is gone";

  // A user outside the group cannot even connect.
  startServer("root");
  sockaddr_un addr = address();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!becomeNobody()) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Only EACCES counts as success. Any other error, such as a refused connection, would mean
    // that the socket's mode was not what kept the child out.
    _exit(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody reached a socket of root's group";
}

// The folder is checked as opened: the helper binds nowhere another user
// could rename the socket or put one of their own in its place.
TEST_F(HelperSocketTest, BindsOnlyInAFolderOfRootsAlone) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"owned by nobody", [&] { ASSERT_EQ(chown(dir_.c_str(), kNobody, kNogroup), 0); }},
      {"group-writable", [&] { ASSERT_EQ(chmod(dir_.c_str(), 0775), 0); }},
      {"sticky and everyone may write", [&] { ASSERT_EQ(chmod(dir_.c_str(), 01777), 0); }},
      {"a link to a good folder",
       [&] {
         std::filesystem::rename(dir_, dir_.string() + ".real");
         std::filesystem::create_directory_symlink(dir_.string() + ".real", dir_);
       }},
      {"a file where the socket goes", [&] { std::ofstream(socketPath_) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    HelperSocketServer::Options options;
    options.socketPath = socketPath_;
    // Construction alone must throw; start is never called on this server.
    EXPECT_THROW(HelperSocketServer(io_.get_executor(), options, service_), std::system_error);
    struct stat st {};
    // Accepts a missing path as well as the plain file that the last case puts there; only a
    // socket is a failure.
    EXPECT_TRUE(lstat(socketPath_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) << "a socket was bound";
    // Back to root's own folder for the next case.
    std::error_code ignored;
    // Removing a symbolic link leaves its target alone, so the real folder can be renamed back.
    // This comes before the chown and chmod, which must act on the folder itself and not go
    // through a link.
    if (std::filesystem::is_symlink(dir_)) {
      std::filesystem::remove(dir_);
      std::filesystem::rename(dir_.string() + ".real", dir_);
    }
    std::filesystem::remove(socketPath_, ignored);
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
}

// One user's connections beyond the cap are closed as they come, with one
// log line, while every other user is still served; a user below the cap
// again is admitted again.
TEST_F(HelperSocketTest, CapsTheConnectionsOfEachUser) {
  // The group lets nobody in, so that a second user can be tried while root is at its cap.
  startServer("nogroup");
  std::vector<int> held;
  for (std::size_t i = 0; i < kMaxHelperConnectionsPerUser; ++i) {
    held.push_back(rawConnect());
    // Waiting after each connection keeps the count exact, so that the first one refused is the
    // one just past the cap.
    ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == held.size(); }));
  }
  for (int i = 0; i < 3; ++i) {
    int extra = rawConnect();
    EXPECT_TRUE(closedByPeer(extra)) << "connection " << kMaxHelperConnectionsPerUser + 1 + i << " was kept";
    close(extra);
  }
  EXPECT_EQ(server_->connectionCount(), kMaxHelperConnectionsPerUser);
  auto capLines = [&] {
    auto lines = logged();
    // Matches part of the server's log text, so rewording that message there means changing it
    // here.
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("connections already") != std::string::npos; });
  };
  EXPECT_EQ(capLines(), 1) << "logged once, not once per refused connection";

  EXPECT_EQ(echoAsNobody(), 0) << "another user was locked out";

  close(held.back());
  held.pop_back();
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == held.size(); }));
  // Takes the slot just freed, which puts root back at the cap. The next raw connection is
  // therefore refused again and starts a second run, with its own log line.
  auto& side = connect();
  EXPECT_EQ(call(side, "echo", R"({"again":true})"), R"({"again":true})");
  int extra = rawConnect();
  EXPECT_TRUE(closedByPeer(extra));
  close(extra);
  EXPECT_EQ(capLines(), 2) << "a new run into the cap is told again";
  for (int fd : held) close(fd);
}

TEST_F(HelperSocketTest, ClientRefusesAServerThatIsNotRoot) {
  // The child writes one byte here once it listens, so the parent does not try to connect before
  // then.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  sockaddr_un addr = address();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Binds as root in the root-owned folder, then listens as nobody: the
    // kernel reports the listener's credentials.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound while still root, since nobody may not create files in this folder.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(10);
    if (!becomeNobody()) _exit(11);
    if (listen(fd, 4) != 0) _exit(12);
    if (write(ready[1], "r", 1) != 1) _exit(13);
    for (;;) pause();
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  try {
    connect();
    ADD_FAILURE() << "connected to a server run by nobody";
  } catch (const HelperSocketError& e) {
    EXPECT_EQ(e.kind(), HelperSocketError::Kind::untrustedServer) << e.what();
  }
  // The child sleeps forever by design, so it has to be killed and then reaped.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(HelperSocketTest, ClientRefusesAFolderThatOthersMayWrite) {
  startServer();
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {"root's, group root may write", 0, 0, 0775, true},    {"everyone may write", 0, 0, 0777, false},
      {"sticky but everyone may write", 0, 0, 01777, false}, {"a user group may write", 0, kNogroup, 0775, false},
      {"owned by nobody", kNobody, 0, 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is changed after the server has bound its socket, so it is the client's own check
    // of the folder that decides, not the server's.
    ASSERT_EQ(chown(dir_.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    try {
      auto& side = connect();
      EXPECT_TRUE(c.trusted);
      EXPECT_EQ(call(side, "echo", R"({"v":1})"), R"({"v":1})");
    } catch (const HelperSocketError& e) {
      EXPECT_FALSE(c.trusted) << e.what();
      EXPECT_EQ(e.kind(), HelperSocketError::Kind::untrustedFolder);
    }
  }
}

// A service callback that throws costs at most the connection it ran for:
// the accept loop, the io threads and every other client go on.
TEST_F(HelperSocketTest, AServiceCallbackThatThrowsLosesOnlyItsOwnConnection) {
  struct Case {
    const char* name;
    // Arms one of the service's throw flags and then causes the matching callback. The flag clears
    // itself when it fires, so the newcomer of the same case is served normally.
    std::function<void()> provoke;  // makes one callback throw
  } cases[] = {
      {"connectionOpened",
       [&] {
         service_->throwOnOpen = true;
         int fd = rawConnect();
         EXPECT_TRUE(closedByPeer(fd)) << "a connection the service could not open is closed";
         close(fd);
       }},
      {"connectionClosed, on a close from another thread",
       [&] {
         auto& doomed = connect();
         call(doomed, "subscribe");
         service_->throwOnClose = true;
         std::shared_ptr<HelperSocketConnection> connection;
         {
           std::lock_guard lock(service_->mutex);
           // Takes the pointer under the lock but closes after releasing it: connectionClosed
           // locks the same mutex, and closing inside the block could deadlock.
           connection = service_->subscribers.back();
         }
         connection->close("closed from outside");
         EXPECT_TRUE(waitUntil([&] { return doomed.closed.load(); }));
       }},
      {"connectionClosed, when the client hangs up",
       [&] {
         // Counted anew, because the newcomers of earlier cases are still connected. Waiting for
         // one more makes sure this connection was admitted, so that hanging up leads to
         // connectionClosed.
         std::size_t open = server_->connectionCount();
         int fd = rawConnect();
         ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == open + 1; }));
         service_->throwOnClose = true;
         close(fd);
       }},
      {"peerRefused",
       [&] {
         service_->throwOnRefuse = true;
         EXPECT_EQ(echoAsNobody(), 1);
       }},
  };
  startServer();
  // Admits nobody's children through the socket's mode; the group check
  // refuses them.
  ASSERT_EQ(chmod(socketPath_.c_str(), 0666), 0);
  auto& bystander = connect();
  call(bystander, "echo");  // served, so its connectionOpened is over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must add at least one log line, so that a callback's failure is reported and not
    // swallowed.
    std::size_t before = logged().size();
    c.provoke();
    EXPECT_TRUE(waitUntil([&] { return logged().size() > before; })) << "nothing was logged";
    EXPECT_EQ(call(bystander, "echo", R"({"still":true})"), R"({"still":true})");
    auto& newcomer = connect();
    EXPECT_EQ(call(newcomer, "echo", R"({"new":true})"), R"({"new":true})") << "the accept loop ended";
  }
}

// An event handler of the client that throws closes that channel, which
// its calls then see, instead of leaving it open and never read again.
TEST_F(HelperSocketTest, AFrameHandlerThatThrowsClosesItsChannel) {
  startServer();
  auto& side = connect();
  call(side, "subscribe");
  side.throwOnEvent = true;
  service_->broadcast(R"({"n":1})");
  // Both ends are checked: the client's close handler ran, and the server noticed that the
  // connection is gone.
  EXPECT_TRUE(waitUntil([&] { return side.closed.load(); }));
  EXPECT_TRUE(waitUntil([&] { return server_->connectionCount() == 0; }));
}

TEST_F(HelperSocketTest, ABadFrameClosesOnlyItsOwnConnection) {
  startServer();
  auto& good = connect();
  struct Case {
    const char* name;
    // Sent as they are: a four-byte big-endian length, then the body. 00 20 00 00 announces
    // 2,097,152 bytes, and the garbage's first four bytes read as a length of about 2.1 billion.
    // The escape \15 is octal for 13, the size of {"op":"echo"}. Strings with zero bytes are built
    // with an explicit size, since they would otherwise end at the first zero.
    std::string bytes;
  } cases[] = {
      {"a 2 MiB frame", std::string("\x00\x20\x00\x00", 4) + std::string(2 << 20, 'x')},
      {"garbage", "\x7f\x45LF garbage that is no frame at all\n"},
      {"a frame that is not JSON", std::string("\0\0\0\5hello", 9)},
      {"a request of no known shape", std::string("\0\0\0\15", 4) + R"({"op":"echo"})"},
      {"a reply sent to the helper", encodeLinkFrame(LinkReply{1, ""})},
      {"an event sent to the helper", encodeLinkFrame(LinkEvent{"{}"})},
      {"a request nested 400,000 levels deep",
       [] {
         std::string text =
             R"({"id":1,"op":"hello","payload":{"a":)" + std::string(400000, '[') + std::string(400000, ']') + "}}";
         // 400,000 brackets each way and 38 characters around them make 800,038 bytes, sent as 00
         // 0c 35 26. The length is correct, so it is the depth of the nesting that is put to the
         // test.
         auto n = static_cast<std::uint32_t>(text.size());
         return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)} +
                text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    // Two connections are the good client and this one. The wait for one at the end of each round
    // makes sure the count does not still include the previous round's socket.
    ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == 2; }));
    std::size_t sent = 0;
    // A large frame may go out in several pieces, so the loop carries on from where the last send
    // stopped.
    while (sent < c.bytes.size()) {
      ssize_t n = send(fd, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the helper hung up part way
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(closedByPeer(fd));
    close(fd);
    EXPECT_TRUE(waitUntil([&] { return server_->connectionCount() == 1; }));
    EXPECT_EQ(call(good, "echo", R"({"still":true})"), R"({"still":true})");
  }
}

TEST_F(HelperSocketTest, AClientThatStopsReadingIsDroppedWhileOthersGetEveryEvent) {
  startServer();
  auto& good = connect();
  call(good, "subscribe");
  int stalled = rawConnect();
  ASSERT_GE(stalled, 0);
  // The frame is written by hand because a real client would keep reading; this socket only sends
  // its request and leaves what comes back in the kernel's buffer.
  std::string subscribe = encodeLinkFrame(LinkRequest{1, "subscribe", ""});
  ASSERT_EQ(send(stalled, subscribe.data(), subscribe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(subscribe.size()));
  ASSERT_TRUE(waitUntil([&] { return service_->subscriberCount() == 2; }));

  std::string pad(8192, 'p');
  std::size_t pushed = 0;
  // Ends when the server drops the stalled client. The bound of 20,000 events, about 164 MB of
  // padding, keeps the loop finite if it does not.
  while (server_->connectionCount() == 2 && pushed < 20000) {
    service_->broadcast(R"({"n":)" + std::to_string(pushed) + R"(,"pad":")" + pad + "\"}");
    ++pushed;
    // Waiting for the good client after each event keeps it from falling behind, so that only the
    // stalled one builds up a backlog.
    ASSERT_TRUE(waitUntil([&] { return good.eventCount() == pushed; })) << "the good client waits for the stalled one";
  }
  EXPECT_EQ(server_->connectionCount(), 1u) << "the stalled client is still connected after " << pushed << " events";
  // The events still buffered for this socket are read and discarded before the end of file shows.
  EXPECT_TRUE(closedByPeer(stalled));
  close(stalled);

  EXPECT_TRUE(good.client->isOpen());
  EXPECT_EQ(call(good, "echo", R"({"v":1})"), R"({"v":1})");
  std::lock_guard lock(good.mutex);
  // The comma is part of the prefix, so that event 1 is not mistaken for event 10. Together the
  // checks show that none was lost, repeated or out of order.
  for (std::size_t i = 0; i < good.events.size(); ++i)
    ASSERT_EQ(good.events[i].rfind(R"({"n":)" + std::to_string(i) + ",", 0), 0u) << "event " << i;
}

TEST_F(HelperSocketTest, StopsReadingAtTheInFlightCapAndGoesOnWhenCallsFinish) {
  startServer();
  auto& side = connect();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 40; ++i)
    calls.push_back(asio::co_spawn(
        strand_, [c = side.client, i] { return c->call("hold", R"({"n":)" + std::to_string(i) + "}"); },
        asio::use_future));
  // Of the 40 calls, 32 reach the service and 8 wait. This could also hold for an instant on the
  // way to a higher number, which is why mostHeld is checked at the end.
  ASSERT_TRUE(waitUntil([&] { return service_->held.load() == 32; }));
  // The held calls now finish and make room for the remaining 8, which find the flag already set.
  // The loop below matches each answer to its own number.
  service_->released = true;
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(await(std::move(calls[static_cast<std::size_t>(i)])), R"({"n":)" + std::to_string(i) + "}");
  EXPECT_EQ(service_->mostHeld.load(), 32) << "requests beyond the cap waited unread";
}

TEST_F(HelperSocketTest, WaitsAfterAFailedAcceptInsteadOfSpinning) {
  // A socket that accept() keeps refusing at once, as it does while the
  // helper has no descriptors left: bound, but not listening.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address();
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  HelperSocketServer::Options options;
  options.listeningFD = fd;
  // User and system time of the whole process, so work done on the io threads counts as well.
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  auto before = cpu();
  server_ = std::make_unique<HelperSocketServer>(io_.get_executor(), options, service_);
  server_->start();
  std::this_thread::sleep_for(300ms);
  // A thread that retried without pause would burn close to the full 300 ms of the sleep, while
  // one that waits uses next to nothing. The limit of 100 ms leaves room between the two.
  auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  EXPECT_LT(used.count(), 100) << "the helper retried a failing accept without pause";
}

TEST_F(HelperSocketTest, ServesASocketItIsHanded) {
  // As systemd hands over a listening socket: bound and listening already.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address();
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  HelperSocketServer::Options options;
  options.listeningFD = fd;
  // Built directly and not through startServer, which would set a socket path; here the server
  // gets only the descriptor.
  server_ = std::make_unique<HelperSocketServer>(io_.get_executor(), options, service_);
  server_->start();
  auto& side = connect();
  EXPECT_EQ(call(side, "echo", R"({"v":1})"), R"({"v":1})");
}

TEST_F(HelperSocketTest, ClientHangsUpOnAServerThatBreaksTheProtocol) {
  struct Case {
    const char* name;
    // The length in the last case, 00 10 00 01, is 1,048,577, one byte more than 1 MiB. No body
    // follows it, so the client has to judge by the length alone.
    std::string answer;  // what the server sends back to the first request
  } cases[] = {
      {"garbage", "\x7f\x45LF garbage"},
      {"a reply to a request never made", encodeLinkFrame(LinkReply{99, ""})},
      {"a request", encodeLinkFrame(LinkRequest{1, "hello", ""})},
      {"a frame over the cap", std::string("\x00\x10\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing a Unix socket leaves its file behind, and the bind for the next case would fail with
    // the address in use.
    std::filesystem::remove(socketPath_);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server([&] {
      int fd = accept(listener, nullptr, nullptr);
      char header[4];
      // Answers only after a request has begun to arrive, so the broken answer meets a call that
      // is waiting.
      if (recv(fd, header, sizeof header, MSG_WAITALL) == 4) send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      char rest[256];
      // Reads until the client hangs up. The thread ends only then, so the join below also depends
      // on the client having closed its side.
      while (recv(fd, rest, sizeof rest, 0) > 0) {
      }
      close(fd);
    });
    auto& side = connect();
    try {
      call(side, "hello");
      ADD_FAILURE() << "a call was answered";
    } catch (const HelperSocketError& e) {
      EXPECT_EQ(e.kind(), HelperSocketError::Kind::connectionClosed) << e.what();
    }
    // Read without waiting, so the close handler has to run before the pending call is failed.
    EXPECT_TRUE(side.closed.load());
    server.join();
    close(listener);
  }
}

TEST_F(HelperSocketTest, AClientLetGoWithoutClosingHangsUp) {
  startServer();
  auto& side = connect();
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == 1; }));
  // This was the last pointer the test held, and close was not called. TearDown skips clients that
  // are null.
  side.client.reset();
  EXPECT_TRUE(waitUntil([&] { return server_->connectionCount() == 0; })) << "the connection outlived its client";
}

TEST_F(HelperSocketTest, ClientCallsFailOnceTheHelperGoes) {
  startServer();
  auto& side = connect();
  // Waiting for the close first means that the call below is made on a connection already known to
  // be closed, not on one that is just closing.
  server_->stop();
  ASSERT_TRUE(waitUntil([&] { return side.closed.load(); }));
  try {
    call(side, "echo");
    ADD_FAILURE() << "a call went through a closed connection";
  } catch (const HelperSocketError& e) {
    EXPECT_EQ(e.kind(), HelperSocketError::Kind::connectionClosed);
  }
  try {
    connect();
    ADD_FAILURE() << "connected with nobody listening";
  } catch (const HelperSocketError& e) {
    EXPECT_EQ(e.kind(), HelperSocketError::Kind::connectFailed);
  }
}

// An exported object that names the method each call reached; start
// answers from another thread, hello answers twice, subscribe pushes first.
class NamingHelper : public TovikHelperXPCProtocol {
 public:
  NamingHelper(std::shared_ptr<TovikHelperClientXPCProtocol> remote, std::vector<std::thread>& threads)
      : remote_(std::move(remote)), threads_(threads) {}

  void helloWithReply(Reply reply) override {
    reply(R"({"call":"hello"})");
    reply(R"({"call":"hello again"})");
  }
  void engineInfoWithReply(Reply reply) override { reply(R"({"call":"engineInfo"})"); }
  void startTunnel(std::string request, Reply reply) override {
    // The reply may come after this method has returned, from a thread that belongs to neither the
    // server nor the client. The test owns the thread and joins it.
    threads_.emplace_back([reply, request] { reply(R"({"call":"startTunnel","arg":)" + request + "}"); });
  }
  void stopTunnel(std::string a, Reply reply) override { reply(R"({"call":"stopTunnel","arg":)" + a + "}"); }
  void reconnectTunnel(std::string a, Reply reply) override { reply(R"({"call":"reconnectTunnel","arg":)" + a + "}"); }
  void answerChallenge(std::string a, Reply reply) override { reply(R"({"call":"answerChallenge","arg":)" + a + "}"); }
  void currentTunnelWithReply(Reply reply) override { reply(R"({"call":"currentTunnel"})"); }
  void subscribe(std::string a, Reply reply) override {
    // Both events are pushed from inside the call, before its reply exists, so the path for events
    // must already work by then.
    remote_->helperEvent(R"({"n":1})");
    remote_->helperEvent(R"({"n":2})");
    reply(R"({"call":"subscribe","arg":)" + a + "}");
  }

 private:
  std::shared_ptr<TovikHelperClientXPCProtocol> remote_;
  // Refers to a vector of the test, which must outlive this object.
  std::vector<std::thread>& threads_;
};

TEST_F(HelperSocketTest, ExportsOneObjectPerConnectionAndRoutesEachCall) {
  std::vector<std::thread> replyThreads;
  std::atomic<int> invalidated{0};
  PeerCredentials caller;
  auto exports = std::make_shared<HelperSocketExport>(
      [&](const PeerCredentials& peer, std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
        caller = peer;
        return std::make_shared<NamingHelper>(std::move(remote), replyThreads);
      },
      [&](const std::shared_ptr<TovikHelperXPCProtocol>& exported) {
        // The cast checks that the object handed back is of the kind the factory made, and not
        // just that some callback ran.
        if (dynamic_cast<NamingHelper*>(exported.get())) ++invalidated;
      });
  startServer("tovik-no-such-group", {}, exports);
  auto& side = connect();

  const std::string argument = R"({"body":{"after":0},"v":1})";
  // Every op gets the argument, even those that take none; for these the expected answer has no
  // "arg", so the argument must be dropped on the way. Both sides are compared as parsed JSON, so
  // the order of keys and the spacing do not matter.
  for (const auto& info : helperCalls) {
    SCOPED_TRACE(std::string(info.op));
    std::string expected = R"({"call":")" + std::string(info.op) + "\"" +
                           (info.takesArgument ? R"(,"arg":)" + argument : std::string()) + "}";
    EXPECT_EQ(TovikJSON::parse(call(side, std::string(info.op), argument)), TovikJSON::parse(expected));
  }
  EXPECT_EQ(call(side, "hello"), R"({"call":"hello"})") << "a second answer of one call is dropped";
  // The object was made before the connection's first request was read.
  EXPECT_EQ(caller.pid, getpid());
  EXPECT_EQ(exports->exportedCount(), 1u);
  // An op that is not in the table gets empty data and does not cost the connection, as the events
  // and the close below still need it.
  EXPECT_EQ(call(side, "unknownCall", argument), "");
  EXPECT_TRUE(waitUntil([&] { return side.eventCount() == 2; })) << "subscribe pushed two events first";

  asio::post(strand_, [c = side.client] { c->close(); });
  EXPECT_TRUE(waitUntil([&] { return invalidated.load() == 1; }));
  EXPECT_EQ(exports->exportedCount(), 0u);
  // A std::thread destroyed while joinable ends the program, so these are joined before the vector
  // goes.
  for (auto& t : replyThreads) t.join();
}

// An exported object that answers hello at once and keeps the reply of every
// start, as a helper does while it starts a tunnel.
class HoldingHelper : public TovikHelperXPCProtocol {
 public:
  void helloWithReply(Reply reply) override { reply(R"({"v":1})"); }
  void engineInfoWithReply(Reply) override {}
  void startTunnel(std::string, Reply reply) override { held.push_back(std::move(reply)); }
  void stopTunnel(std::string, Reply) override {}
  void reconnectTunnel(std::string, Reply) override {}
  void answerChallenge(std::string, Reply) override {}
  void currentTunnelWithReply(Reply) override {}
  void subscribe(std::string, Reply) override {}

  std::vector<Reply> held;
};

// A frame must arrive whole within the frame deadline of its first byte,
// however its bytes are spread; the connection is closed otherwise.
TEST_F(HelperSocketTest, ClosesAHalfSentFrameAtItsDeadlineHoweverItTrickles) {
  deadlines_ = {300ms, 60s};  // far from idle
  startServer();
  auto& good = connect();
  // The padding makes the frame more than 100 bytes long, so 40 bytes leave it unfinished. At one
  // byte every 50 ms it would take over five seconds, far past the 300 ms deadline, though no
  // single gap comes near it. A deadline renewed by each byte would let that case through.
  std::string frame = encodeLinkFrame(LinkRequest{1, "echo", R"({"pad":")" + std::string(100, 'p') + "\"}"});
  struct Case {
    const char* name;
    std::size_t sent;             // bytes sent at once
    std::chrono::milliseconds gap;  // then one more byte after each gap; 0: none
  } cases[] = {
      {"the length alone", 4, 0ms},
      {"part of the body, then nothing", 40, 0ms},
      {"a byte every 50 ms", 1, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = rawConnect();
    ASSERT_EQ(send(fd, frame.data(), c.sent, MSG_NOSIGNAL), static_cast<ssize_t>(c.sent));
    std::atomic<bool> stop{false};
    // Sends from a second thread, because the test thread is blocked in closedByPeer meanwhile.
    // With a gap of zero the loop does not run at all.
    std::thread trickle([&] {
      for (std::size_t at = c.sent; c.gap.count() > 0 && !stop && at < frame.size(); ++at) {
        std::this_thread::sleep_for(c.gap);
        if (send(fd, frame.data() + at, 1, MSG_NOSIGNAL) != 1) break;
      }
    });
    EXPECT_TRUE(closedByPeer(fd)) << "a half-sent frame held its connection";
    // The thread must be finished before the descriptor is closed, or it could write to a closed
    // or reused number.
    stop = true;
    trickle.join();
    close(fd);
    EXPECT_EQ(call(good, "echo", R"({"v":1})"), R"({"v":1})");
  }
}

// An exported object that answers at once, except startTunnel, whose reply
// it keeps until released, and that keeps the remote to push events.
class QuietHelper : public TovikHelperXPCProtocol {
 public:
  explicit QuietHelper(std::shared_ptr<TovikHelperClientXPCProtocol> remote) : remote(std::move(remote)) {}
  void helloWithReply(Reply reply) override { reply(R"({"v":1})"); }
  void engineInfoWithReply(Reply reply) override { reply(R"({"v":1})"); }
  void startTunnel(std::string, Reply reply) override {
    // The reply arrives on an io thread while release runs on the test thread, hence the lock.
    std::lock_guard lock(mutex);
    held.push_back(std::move(reply));
  }
  void stopTunnel(std::string, Reply reply) override { reply(R"({"v":1})"); }
  void reconnectTunnel(std::string, Reply reply) override { reply(R"({"v":1})"); }
  void answerChallenge(std::string, Reply reply) override { reply(R"({"v":1})"); }
  void currentTunnelWithReply(Reply reply) override { reply(R"({"v":1})"); }
  void subscribe(std::string, Reply reply) override {
    // Set before the reply, so that a client whose subscribe has returned can count on the flag
    // when the test searches for its helper.
    subscribed = true;
    reply(R"({"v":1})");
  }
  void release() {
    // Takes the replies out under the lock and calls them after it, so no lock is held while a
    // reply runs. A second release finds nothing and does nothing.
    std::vector<Reply> replies;
    {
      std::lock_guard lock(mutex);
      replies.swap(held);
    }
    for (auto& r : replies) r(R"({"released":true})");
  }

  std::shared_ptr<TovikHelperClientXPCProtocol> remote;
  std::atomic<bool> subscribed{false};
  std::mutex mutex;
  std::vector<Reply> held;
};

// Idle connections are closed; a connection is not idle while a request of
// it is being served or once it has subscribed to events, and its idle time
// starts anew when its last request is answered.
TEST_F(HelperSocketTest, ClosesIdleConnectionsButNotThoseWithWorkOrASubscription) {
  // The frame deadline is far longer than the idle one, so the closes seen here come from
  // idleness.
  deadlines_ = {10s, 300ms};
  std::mutex made;
  std::vector<std::shared_ptr<QuietHelper>> helpers;
  auto exports = std::make_shared<HelperSocketExport>(
      [&](const PeerCredentials&, std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
        auto helper = std::make_shared<QuietHelper>(std::move(remote));
        std::lock_guard lock(made);
        helpers.push_back(helper);
        return helper;
      });
  startServer("tovik-no-such-group", {}, exports);

  int silent = rawConnect();
  auto& subscriber = connect();
  EXPECT_EQ(call(subscriber, "subscribe", R"({"v":1})"), R"({"v":1})");
  auto& busy = connect();
  // Left unanswered on purpose: the helper keeps the reply, so this connection has a request in
  // progress until release.
  auto started = asio::co_spawn(
      strand_, [c = busy.client] { return c->call("startTunnel", R"({"v":1})"); }, asio::use_future);
  auto& idle = connect();
  EXPECT_EQ(call(idle, "hello"), R"({"v":1})");

  EXPECT_TRUE(closedByPeer(silent)) << "a connection that never spoke stayed";
  close(silent);
  EXPECT_TRUE(waitUntil([&] { return idle.closed.load(); })) << "an idle client stayed";
  // Well past the idle time of the two that are not idle.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(subscriber.client->isOpen());
  EXPECT_TRUE(busy.client->isOpen());

  std::shared_ptr<QuietHelper> subscribed;
  {
    std::lock_guard lock(made);
    // The factory is not told which client it serves, so the subscriber's helper is found by its
    // flag.
    for (auto& h : helpers)
      if (h->subscribed) subscribed = h;
  }
  ASSERT_TRUE(subscribed);
  subscribed->remote->helperEvent(R"({"n":1})");
  EXPECT_TRUE(waitUntil([&] { return subscriber.eventCount() == 1; }));
  // Called on all of them, but only the busy client's helper holds a reply; for the others it has
  // no effect.
  for (auto& h : helpers) h->release();
  EXPECT_EQ(await(std::move(started)), R"({"released":true})");
  EXPECT_TRUE(waitUntil([&] { return busy.closed.load(); })) << "idle once answered, it stayed";
  EXPECT_TRUE(subscriber.client->isOpen());
}

// Replies too long for a frame never go as empty data. A plain service's
// connection is closed; through the export a backlog keeps its newest events
// that fit, another reply becomes a failure, and the greeting, which has no
// failure form, closes the connection.
class OversizedHelper : public TovikHelperXPCProtocol {
 public:
  // The filler alone is as long as a whole frame, so the result cannot fit. With the key "success"
  // it has the form of a successful answer.
  static std::string tooLong(const char* key) {
    return R"({"body":{")" + std::string(key) + R"(":{"_0":")" + std::string(kMaxLinkFrameLength, 'x') + R"("}},"v":1})";
  }
  void helloWithReply(Reply reply) override { reply(tooLong("pad")); }
  void engineInfoWithReply(Reply reply) override { reply(tooLong("success")); }
  void startTunnel(std::string, Reply reply) override { reply(tooLong("success")); }
  void stopTunnel(std::string, Reply reply) override { reply(tooLong("success")); }
  void reconnectTunnel(std::string, Reply reply) override { reply(tooLong("success")); }
  void answerChallenge(std::string, Reply reply) override { reply(tooLong("success")); }
  void currentTunnelWithReply(Reply reply) override { reply(tooLong("success")); }
  void subscribe(std::string, Reply reply) override {
    std::vector<TunnelEvent> backlog;
    // 220 questions of 5,000 characters are 1,100,000 in all, too long for one frame, while each
    // event would fit many times over. The export can therefore shorten the list instead of
    // refusing it.
    for (std::int64_t seq = 1; seq <= 220; ++seq)
      backlog.push_back(TunnelEvent{seq, UUID(),
                                    TunnelChallenge{"c" + std::to_string(seq), TunnelChallenge::Kind::question,
                                                    std::string(5000, 'q'), false}});
    reply(XPCPayload::encode(HelperResponse<std::vector<TunnelEvent>>::success(backlog)));
  }
};

TEST_F(HelperSocketTest, AReplyTooLongForAFrameIsShortenedOrRefusedNeverEmpty) {
  startServer();
  auto& plain = connect();
  EXPECT_THROW(call(plain, "huge"), HelperSocketError);
  EXPECT_TRUE(waitUntil([&] { return plain.closed.load(); }));

  auto exports = std::make_shared<HelperSocketExport>(
      [](const PeerCredentials&, std::shared_ptr<TovikHelperClientXPCProtocol>) {
        return std::make_shared<OversizedHelper>();
      });
  startServer("tovik-no-such-group", {}, exports);
  auto& side = connect();
  std::string reply = call(side, "subscribe", R"({"body":{"after":0},"v":1})");
  auto backlog = XPCPayload::decode<HelperResponse<std::vector<TunnelEvent>>>(reply).get();
  ASSERT_FALSE(backlog.empty());
  EXPECT_LT(backlog.size(), 220u);
  // One event takes a little over 5,000 characters. A reply more than 6,000 short of the limit
  // would have had room for another.
  EXPECT_GT(reply.size(), kMaxLinkFrameLength - 6000) << "no more was dropped than had to be";
  // If 200 events were kept, the first would be number 21 and the last 220: the oldest are dropped
  // and the order stays.
  for (std::size_t i = 0; i < backlog.size(); ++i)
    EXPECT_EQ(backlog[i].seq, static_cast<std::int64_t>(220 - backlog.size() + 1 + i)) << "the newest, in order";

  auto failure = XPCPayload::decode<HelperResponse<bool>>(call(side, "currentTunnel")).value();
  ASSERT_EQ(failure.index(), 1u);
  EXPECT_EQ(std::get<1>(failure).code, "invalid_request");
  EXPECT_EQ(std::get<1>(failure).message.rfind("the reply to currentTunnel is too long to send", 0), 0u)
      << std::get<1>(failure).message;
  EXPECT_THROW(call(side, "hello"), HelperSocketError);
  EXPECT_TRUE(waitUntil([&] { return side.closed.load(); }));
}

// Uses no fixture and no extra threads: the test drives the io_context by hand, so it can stop at
// a chosen point with operations still pending. Weak pointers then show whether destroying the
// io_context freed everything, or whether objects that own each other stayed behind.
TEST(HelperSocketLifetime, StoppingTheIOContextAtAnyPointFreesConnectionsAndExportedObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root and the client group are admitted";
  struct Case {
    const char* name;
    // With one admitted connection open: what happens before the io_context stops.
    std::function<void(asio::io_context&, HelperSocketServer&, int client, HoldingHelper&)> until;
  } cases[] = {
      {"a connection open and idle", [](asio::io_context&, HelperSocketServer&, int, HoldingHelper&) {}},
      {"the server asked to stop, nothing of it run",
       [](asio::io_context&, HelperSocketServer& server, int, HoldingHelper&) { server.stop(); }},
      {"a call answered, its reply not yet sent",
       [](asio::io_context& io, HelperSocketServer&, int client, HoldingHelper&) {
         std::string frame = encodeLinkFrame(LinkRequest{1, "hello", ""});
         ASSERT_EQ(send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
         // Runs a single handler and leaves whatever it queued undone.
         io.run_one();
       }},
      {"a call whose reply the exported object keeps",
       [](asio::io_context& io, HelperSocketServer&, int client, HoldingHelper& helper) {
         std::string frame = encodeLinkFrame(LinkRequest{1, "startTunnel", R"({"v":1})"});
         ASSERT_EQ(send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
         // Runs in slices of a millisecond because run() would not return while the server is
         // still accepting. The count bounds the wait to about ten seconds.
         for (int i = 0; i < 10000 && helper.held.empty(); ++i) io.run_for(1ms);
         ASSERT_EQ(helper.held.size(), 1u);
       }},
  };
  TempDir tmp("tovik-link");
  const std::filesystem::path& dir = tmp.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<HelperSocketExport> weakExports;
    std::weak_ptr<HoldingHelper> weakHelper;
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      // Declared first in this block, so it is destroyed last, after the server object. Handlers
      // still pending are destroyed with it, along with whatever they own.
      asio::io_context io;
      auto exports = std::make_shared<HelperSocketExport>(
          [&](const PeerCredentials&, std::shared_ptr<TovikHelperClientXPCProtocol>) {
            auto helper = std::make_shared<HoldingHelper>();
            weakHelper = helper;
            return helper;
          });
      weakExports = exports;
      HelperSocketServer::Options options;
      options.socketPath = dir / "helper.sock";
      // Moved in, so the test itself keeps no strong pointer that would hide a leak from the
      // checks below.
      auto server = std::make_unique<HelperSocketServer>(io.get_executor(), options, std::move(exports));
      server->start();
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, options.socketPath.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      for (int i = 0; i < 10000 && weakHelper.expired(); ++i) io.run_for(1ms);
      // A strong pointer for the case to work with; it is reset before the block ends, for the
      // same reason.
      auto helper = weakHelper.lock();
      ASSERT_TRUE(helper) << "the connection was not admitted";
      c.until(io, *server, client, *helper);
      helper.reset();
      io.stop();
    }
    EXPECT_TRUE(weakHelper.expired()) << "the exported object outlived its io_context";
    EXPECT_TRUE(weakExports.expired()) << "the service outlived its io_context";
    // The client's end stays open until after the checks, so what was freed was freed by the
    // io_context going away and not by a hang-up.
    close(client);
  }
}

}  // namespace
}  // namespace tovik
