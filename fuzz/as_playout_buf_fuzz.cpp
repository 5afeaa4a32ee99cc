// Fuzzes the playout buffer with random command sequences: puts of up to 2000 samples on one or
// two channels, gets with any offset adjustment, buffered queries and resets. Every frame must
// come out whole, the buffered amount stay within the ring bound and no sample be read or
// written outside its area (ASan, UBSan).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/as_playout_buf.h"
#include "media/base/alg.h"
#include "media/base/as_playout_commands.h"
#include "media/base/tick_buffer.h"

namespace {

struct reader {
  const uint8_t* data;
  size_t size;
  uint32_t take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) value = value << 8 | *data;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  as_playout_params params{nullptr, 1};
  const alg_handle handle = ALG_create(&as_playout_buf_alg, 0, &params);
  if (!handle) return 0;
  ALG_activate(handle);
  reader in{data, size};
  std::vector<int16_t> low, high;
  while (in.size > 0) {
    const uint32_t op = in.take(1);
    switch (op % 4) {
      case 0: {
        const int count = static_cast<int>(in.take(2) % 2001);
        const uint32_t mask = (op >> 2) % 3 + 1;  // 1, 2 or 3
        const uint32_t seed = in.take(2);
        low.assign(count, 0);
        high.assign(count, 0);
        uint32_t state = seed * 2654435761u + 1;
        const int shape = (op >> 4) % 3;
        for (int i = 0; i < count; ++i) {
          state = state * 1103515245u + 12345u;
          low[i] = shape == 0   ? static_cast<int16_t>(state >> 16)
                   : shape == 1 ? static_cast<int16_t>((i * 97 % 400) * 80 - 16000)
                                : static_cast<int16_t>(seed);
          high[i] = static_cast<int16_t>(~low[i]);
        }
        as_subbands bands{{low.data(), high.data()}};
        as_playout_put put{count, &bands, mask, 0};
        ALG_control(handle, as_playout_cmd_put, &put);
        break;
      }
      case 1: {
        const int32_t offset = static_cast<int32_t>(in.take(4));
        int16_t ch0[160], ch1[160];
        tick_record record{{nullptr, nullptr}, {ch0, ch1}, 1};
        as_playout_get get{&record, offset, 0, 0, static_cast<uint8_t>(op)};
        const int32_t synthesised = ALG_control(handle, as_playout_cmd_get, &get);
        if (synthesised < 0 || synthesised > 160) __builtin_trap();
        break;
      }
      case 2: {
        as_playout_buffered buffered{0};
        ALG_control(handle, as_playout_cmd_buffered, &buffered);
        if (buffered.samples < 0 || buffered.samples > as_playout_buffered_max) __builtin_trap();
        break;
      }
      default:
        ALG_control(handle, as_playout_cmd_reset, nullptr);
        break;
    }
  }
  ALG_control(handle, as_playout_cmd_reset, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  return 0;
}
