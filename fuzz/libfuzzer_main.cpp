// The libFuzzer program of every fuzz target: it runs the target it is called
// by, build-fuzz/bin/<target>_fuzz being a link to it (or the one named by
// TB_FUZZ_TARGET). libFuzzer's own main() calls in here.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_targets.h"

namespace {

fuzz_entry chosen_entry = nullptr;

std::string_view target_named_by(std::string_view program) {
  const size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  constexpr std::string_view kSuffix = "_fuzz";
  if (program.size() > kSuffix.size() && program.ends_with(kSuffix))
    program.remove_suffix(kSuffix.size());
  return program;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* given = std::getenv("TB_FUZZ_TARGET");
  const std::string_view name = given != nullptr ? std::string_view(given)
                                : *argc > 0      ? target_named_by((*argv)[0])
                                                 : std::string_view();
  chosen_entry = fuzz_entry_of(name);
  if (chosen_entry == nullptr) {
    std::fprintf(stderr, "tb_fuzz: no fuzz target \"%.*s\"; run it as <target>_fuzz\n",
                 static_cast<int>(name.size()), name.data());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return chosen_entry(data, size);
}
