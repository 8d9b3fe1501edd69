// The status model over the real helper client: a helper process (a small
// fake on the real socket transport) killed while the engine request waits
// leaves the model ready with the transport error as engine failure "xpc".
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TovikVPN/status/HelperStatus.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "platform/link/HelperSocketServer.hpp"
#include "tests/support/ManualExecutor.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Also names the folder under the run folder in which the helper's socket lies.
constexpr const char* kLabel = "com.tovik.vpn.helper";

// Greets with the given build and never answers the engine request; tells
// the parent through `notify` when that request has arrived.
class HangingHelper : public HelperSocketService {
 public:
  HangingHelper(std::string build, int notify) : build_(std::move(build)), notify_(notify) {}
  asio::awaitable<std::string> handle(std::shared_ptr<HelperSocketConnection>, std::string op, std::string) override {
    if (op == "hello") co_return XPCPayload::encode(HelperHello{"1.0", build_, false});
    // The process is a forked child, so it leaves with _exit, which skips the exit handlers
    // inherited from the test process.
    if (write(notify_, "e", 1) != 1) _exit(20);
    // A timer set to the latest possible time keeps the request pending and the connection open
    // until the process is killed.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::string();
  }

 private:
  std::string build_;
  int notify_;
};

// Answers each status query with enabled, through the executor so that the completion comes on the
// main thread. Registering or unregistering fails the test, because the greeting carries the
// matching build.
class EnabledRegistration : public HelperRegistration {
 public:
  EnabledRegistration(MainExecutor& main, ServiceCommands& none) : HelperRegistration(kLabel, "/", none), main_(main) {}
  void status(Completion<Status> done) const override {
    main_.post([done] { done(Status::enabled); });
  }
  void registerHelper(Completion<void>) const override { ADD_FAILURE() << "an enabled helper is not registered"; }
  void unregister(Completion<void>) const override { ADD_FAILURE() << "the same build is not replaced"; }

 private:
  MainExecutor& main_;
};

class NoCommands : public ServiceCommands {
  void run(std::vector<std::string>, Completion<Result>) override { ADD_FAILURE() << "no command expected"; }
};

TEST(HelperStatusClientTest, AHelperKilledDuringTheEngineRequestShowsAsEngineFailureXPC) {
  if (geteuid() != 0) GTEST_SKIP() << "the client trusts only a root helper in a root-owned folder; run as root";
  TempDir tmp("tovik-killed");
  const fs::path& root = tmp.path();
  chmod(root.c_str(), 0755);
  fs::create_directories(root / kLabel);
  // Sets the mode outright, since that of a newly created folder depends on the umask.
  chmod((root / kLabel).c_str(), 0755);
  fs::create_directories(root / "bundle/libexec");
  std::ofstream(root / "bundle/libexec/TovikVPNHelper") << "this build's helper\n";
  // The fake helper greets with this hash and the model computes it from the same file, so check()
  // finds equal builds and goes straight on to the engine request.
  auto build = CodeSigningRequirement::cdhash(root / "bundle/libexec/TovikVPNHelper");

  // Two signals from child to parent: the server has started, and the engine request has arrived.
  int ready[2], engineAsked[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(engineAsked), 0);
  // The helper runs in a child forked before this process starts any thread.
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    asio::io_context io;
    HelperSocketServer::Options options;
    options.socketPath = root / kLabel / "helper.sock";
    HelperSocketServer server(io.get_executor(), options, std::make_shared<HangingHelper>(build, engineAsked[1]));
    server.start();
    // Sent only after start(), so the parent does not try to connect before the server is there.
    if (write(ready[1], "r", 1) != 1) _exit(21);
    io.run();
    _exit(0);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);

  {
    ManualExecutor main;
    asio::io_context io;
    // Keeps io.run() from returning while the client has nothing to do yet.
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    HelperClient::Options options;
    options.runFolder = root;
    options.bundle = CodeSigningRequirement::Bundle{"/", "ABCDE12345", {}};
    auto client = HelperClient::create(io.get_executor(), main, kLabel, "com.tovik.vpn.helper", options);
    HelperStatusClient link(client);
    NoCommands none;
    EnabledRegistration registration(main, none);
    std::vector<std::string> log;
    HelperStatus status(link, registration, root / "bundle", main,
                        [&](LogLevel, const std::string& line) { log.push_back(line); });

    bool done = false;
    status.refresh([&] { done = true; });
    pollfd asked{engineAsked[0], POLLIN, 0};
    // A zero timeout makes each poll a quick look, leaving the executor free to run the model's
    // tasks in between. The byte is noticed but not read.
    ASSERT_TRUE(main.runUntil([&] { return poll(&asked, 1, 0) == 1; })) << "the engine request never arrived";
    // check() publishes Ready before it asks for the engines, so the state is visible while the
    // refresh is still waiting.
    EXPECT_EQ(status.state(), HelperStatus::State(HelperStatus::Ready{HelperHello{"1.0", build, false}}));
    EXPECT_FALSE(done);

    // SIGKILL gives the helper no chance to answer; the client only sees its connection close.
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    // The child has been reaped and its process id may be reused, so the cleanup at the end must
    // not signal it.
    helper = -1;
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    ASSERT_TRUE(status.engine());
    auto failure = std::get<HelperFailure>(*status.engine());
    EXPECT_EQ(failure.code, "xpc");
    EXPECT_FALSE(failure.message.empty());
    EXPECT_TRUE(std::holds_alternative<HelperStatus::Ready>(status.state())) << "engine failures leave the state";
    // That line is logged only for a HelperFailure that the request itself throws. Its absence
    // shows that the error came as another type and was wrapped by refreshEngine().
    for (const auto& line : log) EXPECT_EQ(line.find("engine unavailable"), std::string::npos) << line;
    // The lost connection is also reported as one interruption, which may arrive after the refresh
    // has ended, hence the wait.
    ASSERT_TRUE(main.runUntil([&] { return client->interruptions().buffered() == 1; }));

    work.reset();
    // The thread must be stopped and joined before the block ends, because destroying a joinable
    // std::thread terminates the process.
    io.stop();
    ioThread.join();
  }
  if (helper > 0) {
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
  }
  for (int fd : {ready[0], ready[1], engineAsked[0], engineAsked[1]}) close(fd);
}

}  // namespace
}  // namespace tovik
