// MD5 throughput on 1 MiB messages, ours against OpenSSL's EVP interface.
// Read the ratio from the two bytes_per_second figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/md5.h"

#ifdef TB_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Hashes one buffer per iteration, in one benchmark through init, update and final, in the other
// through a single EVP_Digest call. Both build the buffer before the timed loop from the same
// fixed seed, so they hash identical bytes.
constexpr size_t kMessageBytes = 1 << 20;

std::vector<uint8_t> make_message() {
  std::vector<uint8_t> message(kMessageBytes);
  uint32_t value = 12345;
  for (uint8_t& byte : message) {
    // The product wraps modulo 2^32, and the byte comes from bits 16 to 23 because the low bits of
    // such a generator repeat quickly. The first value is 3554416254, which gives byte 220.
    value = value * 1103515245 + 12345;
    byte = static_cast<uint8_t>(value >> 16);
  }
  return message;
}

void md5_tallowbridge(benchmark::State& state) {
  std::vector<uint8_t> message = make_message();
  uint8_t digest[md5_digest_bytes];
  for (auto _ : state) {
    // A new context per iteration makes each digest cover exactly one message.
    Md5Context context;
    md5_init(&context);
    md5_update(&context, message.data(), message.size());
    md5_final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(md5_tallowbridge);

#ifdef TB_HAVE_OPENSSL
void md5_openssl_evp(benchmark::State& state) {
  std::vector<uint8_t> message = make_message();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    if (!EVP_Digest(message.data(), message.size(), digest, &digest_length, md5, nullptr)) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(md5_openssl_evp);
#endif

}  // namespace
