// What every benchmark program that prints a ratio shares: repetitions
// interleaved, so that a change in the shared machine's load falls on both
// sides alike, and the median of each benchmark's repetitions kept for the
// ratio (the median resists the noise of other work better than the mean).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tovik::bench {

// Prints as usual and keeps each benchmark's median times, by its function
// name and, when it has arguments, "/" and the arguments ("BM_X/secret:1").
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      cpu[name] = run.GetAdjustedCPUTime();
      real[name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> cpu;
  std::map<std::string, double> real;
};

// Runs the program's benchmarks with their repetitions interleaved; false
// for arguments it does not know.
inline bool runInterleaved(int argc, char** argv, MedianReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace tovik::bench
