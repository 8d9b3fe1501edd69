// Round trips of an empty request over the helper socket, and the time from
// pushing an event to its arrival at the client, on one connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/link/HelperSocketClient.hpp"
#include "platform/link/HelperSocketServer.hpp"

namespace tovik {
namespace {

class EmptyService : public HelperSocketService {
 public:
  asio::awaitable<std::string> handle(std::shared_ptr<HelperSocketConnection> connection, std::string,
                                      std::string payload) override {
    last = connection;
    co_return payload;
  }
  std::shared_ptr<HelperSocketConnection> last;
};

// A helper and a client on their own threads, as the two processes are, or
// both on one thread, which leaves out the machine's cost of waking another
// processor and measures what the link itself costs.
struct Link {
  explicit Link(bool oneThread) : clientIO(oneThread ? serverIO : ownClientIO) {
    char pattern[] = "/tmp/tovik-bench-XXXXXX";
    dir = mkdtemp(pattern);
    chmod(dir.c_str(), 0755);
    HelperSocketServer::Options options;
    options.socketPath = dir / "helper.sock";
    server = std::make_unique<HelperSocketServer>(serverIO.get_executor(), options, service);
    server->start();
    serverThread = std::thread([this] { serverIO.run(); });
    if (&clientIO != &serverIO) clientThread = std::thread([this] { clientIO.run(); });
    HelperSocketClient::Handlers handlers{
        [this](std::string) { arrived.store(std::chrono::steady_clock::now().time_since_epoch().count()); }, {}};
    client = asio::co_spawn(
                 clientIO,
                 [this, handlers] {
                   return HelperSocketClient::connect(clientIO.get_executor(), dir / "helper.sock", handlers);
                 },
                 asio::use_future)
                 .get();
    call("hello");  // lets the service see its connection
  }
  ~Link() {
    asio::post(clientIO, [c = client] { c->close(); });
    server->stop();
    serverWork.reset();
    clientWork.reset();
    serverIO.stop();
    clientIO.stop();
    serverThread.join();
    if (clientThread.joinable()) clientThread.join();
    std::filesystem::remove_all(dir);
  }
  std::string call(const std::string& op) {
    return asio::co_spawn(
               clientIO, [c = client, op] { return c->call(op, {}); }, asio::use_future)
        .get();
  }

  std::filesystem::path dir;
  asio::io_context serverIO, ownClientIO;
  asio::io_context& clientIO;
  asio::executor_work_guard<asio::io_context::executor_type> serverWork = asio::make_work_guard(serverIO);
  asio::executor_work_guard<asio::io_context::executor_type> clientWork = asio::make_work_guard(ownClientIO);
  std::shared_ptr<EmptyService> service = std::make_shared<EmptyService>();
  std::unique_ptr<HelperSocketServer> server;
  std::shared_ptr<HelperSocketClient> client;
  std::thread serverThread, clientThread;
  std::atomic<std::chrono::steady_clock::rep> arrived{0};
};

void BM_EmptyRequestRoundTrip(benchmark::State& state) {
  Link link(state.range(0) == 1);
  // The loop runs on the client's own thread so only the link is measured.
  for (auto _ : state) {
    state.PauseTiming();
    std::int64_t n = 2000;
    state.ResumeTiming();
    auto done = asio::co_spawn(
        link.clientIO,
        [c = link.client, n]() -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) co_await c->call("ping", {});
        },
        asio::use_future);
    done.get();
    state.SetItemsProcessed(state.items_processed() + n);
  }
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(state.items_processed()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyRequestRoundTrip)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The machine's own floor for comparison: a blocking socket pair between two
// threads, no framing, no JSON, no event loop.
void BM_BareSocketPairRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = fds[1]] {
    char b[64];
    while (read(fd, b, 40) == 40)
      if (write(fd, b, 40) != 40) break;
  });
  char b[64] = {};
  for (auto _ : state) {
    if (write(fds[0], b, 40) != 40 || read(fds[0], b, 40) != 40) state.SkipWithError("echo");
  }
  close(fds[0]);
  echo.join();
  close(fds[1]);
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSocketPairRoundTrip)->UseRealTime();

void BM_EventPushLatency(benchmark::State& state) {
  Link link(false);
  const std::string payload =
      R"({"body":{"kind":{"stage":{"_0":"tls"}},"seq":1,"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"v":1})";
  double totalMicros = 0;
  for (auto _ : state) {
    link.arrived.store(0);
    std::atomic<std::chrono::steady_clock::rep> pushed{0};
    // Pushed from the helper's own thread, as the tunnel service does.
    asio::post(link.serverIO, [&] {
      pushed.store(std::chrono::steady_clock::now().time_since_epoch().count());
      link.service->last->pushEvent(payload);
    });
    std::chrono::steady_clock::rep at;
    while ((at = link.arrived.load()) == 0) {
    }
    auto elapsed = std::chrono::steady_clock::duration(at - pushed.load());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    totalMicros += std::chrono::duration<double, std::micro>(elapsed).count();
  }
  state.counters["push_latency_us"] = totalMicros / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EventPushLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovik

BENCHMARK_MAIN();
