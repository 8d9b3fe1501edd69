// The log path: masking alone, the time one append of a typical 200-byte
// event takes until its line is in the file (aim: 20 µs) beside the same
// work done directly, and reading the newest 1000 events back from four full
// files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <fstream>

#include "core/logging/LogFile.hpp"
#include "tests/support/BenchmarkMedians.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("tovik-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Removes the scratch folder and, once empty, the run's folder above it.
void removeScratch(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::remove(dir.parent_path(), ignored);
}

// About 200 bytes as a line; with a secret to mask (1) or without (0).
LogEvent typicalEvent(int i, bool secret = true) {
  LogEvent e;
  e.time = std::chrono::system_clock::now();
  e.engine = EngineKind::openconnect;
  e.stage = ConnectionStage::auth;
  e.level = LogLevel::debug;
  e.source = LogEvent::Source::bridge;
  e.code = "http";
  e.message = secret ? "POST /ssl-vpn/login.esp user=alice&passwd=hunter2&ok=" + std::to_string(i) + " answered 200"
                     : "POST /ssl-vpn/login.esp for user alice, attempt " + std::to_string(i) + ", answered 200";
  return e;
}

void BM_Redact(benchmark::State& state) {
  const auto& redactor = Redactor::defaultRedactor();
  std::string message = typicalEvent(1, state.range(0) != 0).message;
  for (auto _ : state) benchmark::DoNotOptimize(redactor.redact(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redact)->ArgName("secret")->Arg(0)->Arg(1);

// One append, timed until it returns: the line is then in the file.
void BM_MaskAndAppend(benchmark::State& state) {
  fs::path dir = scratch("append");
  LogFile log(dir / "app.log", 5'000'000, 3, 0600, std::nullopt);
  const bool secret = state.range(0) != 0;
  state.counters["line_bytes"] = static_cast<double>(TovikJSON::encode(typicalEvent(1, secret)).size() + 1);
  int i = 0;
  for (auto _ : state) log.append(typicalEvent(++i, secret));
  state.SetItemsProcessed(state.iterations());
  removeScratch(dir);
}
BENCHMARK(BM_MaskAndAppend)->ArgName("secret")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same work done directly on the caller's thread: mask, encode and one
// write(2) to a file opened for appending, without rotation or a turn.
void BM_DirectMaskAndWrite(benchmark::State& state) {
  fs::path dir = scratch("direct");
  int fd = ::open((dir / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bool secret = state.range(0) != 0;
  const auto& redactor = Redactor::defaultRedactor();
  int i = 0;
  for (auto _ : state) {
    std::string line = TovikJSON::encode(typicalEvent(++i, secret).redacted(redactor)) + "\n";
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  removeScratch(dir);
}
BENCHMARK(BM_DirectMaskAndWrite)->ArgName("secret")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecentOverFourFullFiles(benchmark::State& state) {
  fs::path dir = scratch("recent");
  LogFile log(dir / "app.log", 5'000'000, 3, 0600, std::nullopt);
  std::string line = TovikJSON::encode(typicalEvent(1)) + "\n";
  std::string full;
  while (full.size() + line.size() <= 5'000'000) full += line;
  for (auto& file : {log.url(), log.rotatedURL(1), log.rotatedURL(2), log.rotatedURL(3)})
    std::ofstream(file, std::ios::binary) << full;
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(log.recent(limit));
  removeScratch(dir);
}
BENCHMARK(BM_RecentOverFourFullFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovik

int main(int argc, char** argv) {
  tovik::bench::MedianReporter reporter;
  if (!tovik::bench::runInterleaved(argc, argv, reporter)) return 1;
  for (const char* secret : {"secret:0", "secret:1"}) {
    auto ours = reporter.real.find(std::string("BM_MaskAndAppend/") + secret);
    auto direct = reporter.real.find(std::string("BM_DirectMaskAndWrite/") + secret);
    if (ours == reporter.real.end() || direct == reporter.real.end() || direct->second <= 0) continue;
    std::printf("append (%s): %.2f us a line (aim: at most 20 us); append / direct write: %.2f\n", secret,
                ours->second / 1000.0, ours->second / direct->second);
  }
  return 0;
}
