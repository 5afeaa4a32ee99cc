// Replays fuzz targets' seed corpora without libFuzzer: `fuzz_replay TARGET
// PATH...` runs each file (or each file of each folder) once through the
// target's entry, found in the table of targets the program is built with.
// The name is printed before the run, and an alarm ends the process on a hang,
// so a failing input is always named.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "fuzz/fuzz_targets.h"

namespace {

constexpr unsigned kSecondsPerInput = 10;

void on_alarm(int) {
  static const char message[] = "replay: input hangs (over 10 s)\n";
  (void)!write(2, message, sizeof message - 1);
  _exit(70);
}

bool replay_file(fuzz_entry entry, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact-size heap copy, so that a read one byte past the input is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
  alarm(kSecondsPerInput);
  entry(exact.get(), bytes.size());
  alarm(0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGALRM, on_alarm);
  const fuzz_entry entry = argc > 1 ? fuzz_entry_of(argv[1]) : nullptr;
  if (entry == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH... (TARGET: a fuzz/<TARGET>_fuzz.cpp)\n");
    return 2;
  }
  size_t count = 0;
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) ok = replay_file(entry, file) && ok, ++count;
    } else {
      ok = replay_file(entry, root) && ok;
      ++count;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs run\n", count);
  if (count == 0) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  return ok ? 0 : 1;
}
