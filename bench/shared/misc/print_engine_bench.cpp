// The print engine against glibc snprintf on a log-like mix of formats: the
// same texts, into the same 256-byte buffer. The ratio of the two figures is
// what matters; every log line goes through this path.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "shared/misc/print_engine.h"

namespace {

// Formats four log lines per iteration through one of three printers with the same signature.
// log_mix supplies the arguments and a format number, and each printer turns that number into a
// literal format of its own. A change to one format must be made in all three, or they no longer
// do the same work.
constexpr char kName[] = "tunnel_socket";
constexpr char kHost[] = "mcu.example.net";

// Each pair prints the same text: glibc needs "%llu" where we write "%Lu".
template <typename Print>
int log_mix(char* line, size_t size, Print print) {
  // Each call overwrites the previous line, and the summed lengths make the result depend on all
  // four. The first prints "120034: tunnel_socket -17 beef", 30 characters.
  int total = 0;
  total += print(line, size, 0, 120034u, kName, -17, 0xBEEFu);
  total += print(line, size, 1, 4711u, kHost, 5060, 0x1Fu);
  total += print(line, size, 2, 77u, kName, 0, 0xFFFFFFFFu);
  total += print(line, size, 3, 9u, kHost, 123456789, 0x10u);
  return total;
}

int ours(char* line, size_t size, int which, unsigned a, const char* s, int d, unsigned x) {
  switch (which) {
    case 0:
      return print_to_buffer(line, size, "%u: %s %d %x", a, s, d, x);
    case 1:
      return print_to_buffer(line, size, "%u: connect to %s:%d failed (%X)", a, s, d, x);
    case 2:
      return print_to_buffer(line, size, "%u: [%s] state %d flags %08x", a, s, d, x);
    default:
      // 1 << 33 is 8589934592, too large for 32 bits, so this case covers 64-bit printing.
      return print_to_buffer(line, size, "%u: %s sent %d bytes, %Lu total, id %x", a, s, d,
                             uint64_t{1} << 33, x);
  }
}

int glibc(char* line, size_t size, int which, unsigned a, const char* s, int d, unsigned x) {
  switch (which) {
    case 0:
      return std::snprintf(line, size, "%u: %s %d %x", a, s, d, x);
    case 1:
      return std::snprintf(line, size, "%u: connect to %s:%d failed (%X)", a, s, d, x);
    case 2:
      return std::snprintf(line, size, "%u: [%s] state %d flags %08x", a, s, d, x);
    default:
      return std::snprintf(line, size, "%u: %s sent %d bytes, %llu total, id %x", a, s, d,
                           1ULL << 33, x);
  }
}

// Takes the same format strings as ours, "%Lu" included, through the other entry point of the
// engine.
int typed(char* line, size_t size, int which, unsigned a, const char* s, int d, unsigned x) {
  switch (which) {
    case 0:
      return print_typed_to_buffer(line, size, "%u: %s %d %x", a, s, d, x);
    case 1:
      return print_typed_to_buffer(line, size, "%u: connect to %s:%d failed (%X)", a, s, d, x);
    case 2:
      return print_typed_to_buffer(line, size, "%u: [%s] state %d flags %08x", a, s, d, x);
    default:
      return print_typed_to_buffer(line, size, "%u: %s sent %d bytes, %Lu total, id %x", a, s, d,
                                   uint64_t{1} << 33, x);
  }
}

// The printer is a template argument, so the buffer, loop and counters are the same for all three.
template <int (*Print)(char*, size_t, int, unsigned, const char*, int, unsigned)>
void BM_log_mix(benchmark::State& state) {
  char line[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(log_mix(line, sizeof line, Print));
    benchmark::ClobberMemory();
  }
  // The 4 is the number of prints in log_mix and must change with it for items_per_second to mean
  // lines per second.
  state.SetItemsProcessed(state.iterations() * 4);
}

BENCHMARK_TEMPLATE(BM_log_mix, glibc)->Name("log_mix/snprintf");
BENCHMARK_TEMPLATE(BM_log_mix, ours)->Name("log_mix/print_to_buffer");
BENCHMARK_TEMPLATE(BM_log_mix, typed)->Name("log_mix/print_typed_to_buffer");

}  // namespace
