// bench/video/h264/h264_bench.h: what the H.264 kernel benchmarks share: the CPU levels, a
// name scheme "<kernel>/<level>", and a main that runs every registered benchmark and then
// prints each SIMD body's speed as a ratio to the reference body of the same kernel, measured
// on the same inputs in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/cpu.h"

struct h264_bench_level {
  const char* name;
  uint32_t flags;
};

// The levels this machine has, lowest first.
inline std::vector<h264_bench_level> h264_bench_levels() {
  const uint32_t all = platform_cpu_flags();
  std::vector<h264_bench_level> levels = {{"reference", 0}};
  if (all & platform_cpu_sse2) levels.push_back({"sse2", all & ~(platform_cpu_avx | platform_cpu_avx2)});
  if (all & platform_cpu_avx2) levels.push_back({"avx2", all});
  return levels;
}

// Collects the time per iteration of every run while printing as usual (run with
// --benchmark_repetitions=N to take the fastest of N).
class h264_ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The fastest repetition: the least disturbed by other work on the machine.
        const auto [entry, added] = seconds_.emplace(run.run_name.str(), run.GetAdjustedCPUTime());
        if (!added) entry->second = std::min(entry->second, run.GetAdjustedCPUTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // "<kernel>/<level>": each level against "<kernel>/reference".
  void print_ratios() const {
    std::printf("\nSpeed against the reference body (reference time / level time):\n");
    for (const auto& [name, seconds] : seconds_) {
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "reference") == 0) continue;
      const auto reference = seconds_.find(name.substr(0, slash) + "/reference");
      if (reference == seconds_.end() || seconds <= 0) continue;
      std::printf("  %-48s %6.2fx\n", name.c_str(), reference->second / seconds);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

// Registers `body(state, flags)` as "<kernel>/<level>" for every level.
template <typename Body>
void h264_bench_register(const std::string& kernel, Body body) {
  for (const h264_bench_level& level : h264_bench_levels()) {
    const uint32_t flags = level.flags;
    benchmark::RegisterBenchmark((kernel + "/" + level.name).c_str(),
                                 [body, flags](benchmark::State& state) { body(state, flags); });
  }
}

inline int h264_bench_main(int argc, char** argv, void (*register_all)()) {
  benchmark::Initialize(&argc, argv);
  register_all();
  h264_ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

// Deterministic bytes for inputs.
inline void h264_bench_fill(uint8_t* data, size_t count, uint32_t seed) {
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(seed >> 16);
  }
}
