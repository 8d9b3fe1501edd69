// The root helper at rest and at work: its resident memory after start-up
// next to an idle program's (/bin/sleep), how often any of its threads wakes
// over an idle interval, and a hello through its socket next to the same
// hello made in-process. Needs root and the lab; skipped without them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using testing::HelperLab;

constexpr auto kIdleInterval = 5s;

// Waits until the start-up's connections have closed and the first network
// path has settled: from then on only the idle check's ticks may wake it.
void waitUntilAtRest(HelperLab& helper, lab::Clock::time_point started) {
  lab::waitUntil(
      [&] {
        const auto before = helper.usage().contextSwitches;
        std::this_thread::sleep_for(300ms);
        return helper.usage().contextSwitches == before && lab::Clock::now() - started > 2500ms;
      },
      15s);
}

// The helper started in a lab namespace of its own, once it serves.
struct RunningHelper {
  RunningHelper() : where(lab.addNamespace("bench")), helper(lab, where) { helper.start(); }
  lab::Lab lab;
  lab::NetworkNamespace& where;
  HelperLab helper;
  const lab::Clock::time_point started = lab::Clock::now();
};

void BM_HelperAtRest(benchmark::State& state) {
  if (auto reason = HelperLab::unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  RunningHelper running;
  auto& helper = running.helper;
  waitUntilAtRest(helper, running.started);
  auto sleeper = running.lab.start(running.where, {.argv = {"/bin/sleep", "300"}});
  lab::waitUntil([&] { return HelperLab::usageOf(sleeper.pid()).residentKB > 0; }, 10s);

  long wakeups = 0;
  for (auto _ : state) {
    const auto before = helper.usage().contextSwitches;
    std::this_thread::sleep_for(kIdleInterval);
    wakeups = helper.usage().contextSwitches - before;
  }
  // RSS counts every shared library page in full; PSS shares them out
  // among the processes that map them, and the private pages are the
  // helper's alone.
  const auto usage = helper.usage();
  const auto sleep = HelperLab::usageOf(sleeper.pid());
  state.counters["helper_rss_kB"] = static_cast<double>(usage.residentKB);
  state.counters["helper_pss_kB"] = static_cast<double>(usage.proportionalKB);
  state.counters["helper_private_kB"] = static_cast<double>(usage.privateKB);
  state.counters["sleep_rss_kB"] = static_cast<double>(sleep.residentKB);
  state.counters["rss_ratio"] = sleep.residentKB > 0 ? static_cast<double>(usage.residentKB) / sleep.residentKB : 0;
  state.counters["rss_aim_kB"] = 8192;
  state.counters["wakeups_in_5s"] = static_cast<double>(wakeups);
}
BENCHMARK(BM_HelperAtRest)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Hello(benchmark::State& state) {
  if (auto reason = HelperLab::unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  RunningHelper running;
  auto client = running.helper.connect();
  const auto identity = client.call<HelperHello>("hello");

  std::int64_t calls = 0;
  const auto throughHelper = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.call("hello"));
    ++calls;
  }
  const auto helperTime = std::chrono::steady_clock::now() - throughHelper;

  // The same answer made directly: the hello as the helper writes it.
  const auto direct = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < calls; ++i) {
    HelperHello hello = identity;
    hello.tunnelRunning = false;
    benchmark::DoNotOptimize(XPCPayload::encode(hello));
  }
  const auto directTime = std::chrono::steady_clock::now() - direct;
  auto micros = [&](auto d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(calls);
  };
  state.counters["helper_us"] = micros(helperTime);
  state.counters["direct_us"] = micros(directTime);
  state.counters["ratio"] = micros(directTime) > 0 ? micros(helperTime) / micros(directTime) : 0;
}
BENCHMARK(BM_Hello)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovik

BENCHMARK_MAIN();
