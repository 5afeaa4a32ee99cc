// Deflate level 5 on 50 MB of text, HTML and python sources from the machine
// (/usr/share/doc, /usr/lib/python3*), as one gzip stream: ours against zlib at
// level 5 with the same 8 KB window (windowBits 13), and zlib with its default
// 32 KB window for scale. Read the speed ratio from the bytes_per_second
// figures and the size ratio from "ratio" (compressed / input).
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/http_stack/deflate_stream.h"

namespace {

// Compresses one in-memory corpus whole in every iteration and keeps only the compressed size. The
// first benchmark to run builds the corpus before its timed loop and the later ones share it, so
// file reading is not measured. Neither side stores its output: one callback just adds up lengths,
// and the zlib loop overwrites a single small buffer.
constexpr size_t kCorpusBytes = 50u * 1000 * 1000;
constexpr size_t kDocShare = kCorpusBytes / 2;

// A NUL byte within the first 4096 bytes marks a file as binary; shorter files are searched to
// their end. Empty data would pass as text, so the caller tests for that first.
bool looks_like_text(const std::vector<char>& data) {
  return std::find(data.begin(), data.begin() + std::min<size_t>(data.size(), 4096), '\0') ==
         data.begin() + std::min<size_t>(data.size(), 4096);
}

// Files in name order, so that every run reads the same corpus: documents up
// to half of it, python sources for the rest.
void append_files(const char* root, const char* extension, size_t limit, std::vector<uint8_t>* corpus) {
  // The limit is on the total corpus size, not on what this call adds. If the documents give only
  // 10 MB, the python sources may fill the other 40 MB.
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    // Files already compressed would barely shrink and would distort the ratio.
    if (!it->is_regular_file(error) || path.extension() == ".gz") continue;
    if (extension != nullptr && path.extension() != extension) continue;
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    if (corpus->size() >= limit) return;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || !looks_like_text(data)) continue;
    // The last file is cut to fit: with 24,990,000 bytes held and a limit of 25,000,000, a
    // 30,000-byte file adds its first 10,000.
    corpus->insert(corpus->end(), data.begin(), data.begin() + std::min(data.size(), limit - corpus->size()));
  }
}

const std::vector<uint8_t>& corpus() {
  static const std::vector<uint8_t> text = [] {
    std::vector<uint8_t> out;
    out.reserve(kCorpusBytes);
    append_files("/usr/share/doc", nullptr, kDocShare, &out);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib"))
      if (entry.path().filename().string().starts_with("python3")) append_files(entry.path().c_str(), ".py", kCorpusBytes, &out);
    return out;
  }();
  return text;
}

void report(benchmark::State& state, size_t input, size_t output) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input));
  state.counters["input_bytes"] = static_cast<double>(input);
  state.counters["output_bytes"] = static_cast<double>(output);
  state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
}

void deflate_tallowbridge_level5(benchmark::State& state) {
  const std::vector<uint8_t>& input = corpus();
  size_t output = 0;
  for (auto _ : state) {
    // The callback only adds to this, so without the reset the size would grow with each
    // iteration.
    output = 0;
    DeflateStream* stream = deflate_stream_create(
        [](void* user, const uint8_t*, size_t length) { *static_cast<size_t*>(user) += length; }, &output, nullptr,
        deflate_stream_gzip);
    // The size is complete only after the close, since a gzip stream ends with a checksum and
    // length that need the whole input.
    if (deflate_stream_write(stream, input.data(), input.size(), nullptr) != deflate_stream_ok ||
        deflate_stream_close(stream) != deflate_stream_ok) {
      state.SkipWithError("deflate stream failed");
      return;
    }
  }
  report(state, input.size(), output);
}

void zlib_level5(benchmark::State& state) {
  const int window_bits = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& input = corpus();
  std::vector<uint8_t> piece(16384);
  size_t output = 0;
  for (auto _ : state) {
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper, so 13 is passed as 29 and 15 as
    // 31.
    if (deflateInit2(&z, 5, Z_DEFLATED, 16 + window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      state.SkipWithError("deflateInit2 failed");
      return;
    }
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    int status;
    // With Z_FINISH, deflate returns Z_OK while output is still pending and Z_STREAM_END once all
    // is written. Each round reuses the same buffer, while total_out counts across the rounds.
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      status = deflate(&z, Z_FINISH);
    } while (status == Z_OK);
    output = z.total_out;
    deflateEnd(&z);
  }
  report(state, input.size(), output);
}

// One iteration takes in up to 50 MB, so the longer minimum time lets several of them be averaged.
BENCHMARK(deflate_tallowbridge_level5)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(zlib_level5)->Arg(13)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(zlib_level5)->Arg(15)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
