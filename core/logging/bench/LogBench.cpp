// Throughput of the log path: masking alone, masking plus append of a
// typical 200-byte event, and reading the newest 1000 events back from four
// full files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/logging/LogFile.hpp"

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

void BM_MaskAndAppend(benchmark::State& state) {
  fs::path dir = scratch("append");
  LogFile log(dir / "app.log", 5'000'000, 3, 0600, std::nullopt);
  const bool secret = state.range(0) != 0;
  state.counters["line_bytes"] = static_cast<double>(TovikJSON::encode(typicalEvent(1, secret)).size() + 1);
  constexpr int kBatch = 1000;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) log.append(typicalEvent(++i, secret));
    log.drain();  // timed until the last line is on disk
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  removeScratch(dir);
}
BENCHMARK(BM_MaskAndAppend)->ArgName("secret")->Arg(0)->Arg(1)->UseRealTime();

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

BENCHMARK_MAIN();
