// playout_replay: runs 16 kHz mono 16-bit little-endian samples through a playout buffer as an
// audio decoder would, for listening tests and the concealment figures.
//   playout_replay IN.raw OUT.raw [--lose K1,K2,...]
// On every even tick 2k input frame k (320 samples, channel 0) is put unless k is listed; on
// every tick one frame is taken with offset adjustment 0 and its 160 samples appended to OUT.
// Prints {"frame":k,"change":c} per put with a non-zero change, {"tick":t,"synthesised":s} per
// tick with synthesis, then {"ticks":N,"synthesised":S}. Exit status 0, 2 for bad arguments,
// 1 for files that cannot be read or written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audio/as_playout_buf.h"
#include "media/base/alg.h"
#include "media/base/as_playout_commands.h"
#include "media/base/tick_buffer.h"

namespace {

constexpr int frame_samples = 320;
constexpr int tick_samples = 160;

int usage() {
  std::fprintf(stderr, "usage: playout_replay IN.raw OUT.raw [--lose K1,K2,...]\n");
  return 2;
}

bool parse_losses(const char* text, std::set<long>* losses) {
  while (*text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || value < 0) return false;
    losses->insert(value);
    text = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  std::set<long> losses;
  if (argc == 5 && (std::strcmp(argv[3], "--lose") != 0 || !parse_losses(argv[4], &losses)))
    return usage();
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "playout_replay: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<int16_t> input;
  uint8_t pair[2];
  while (std::fread(pair, 1, 2, in) == 2)
    input.push_back(static_cast<int16_t>(pair[0] | pair[1] << 8));
  std::fclose(in);
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "playout_replay: cannot write %s\n", argv[2]);
    return 1;
  }

  as_playout_params params{nullptr, 0};
  const alg_handle handle = ALG_create(&as_playout_buf_alg, 0, &params);
  if (!handle) return 1;
  ALG_activate(handle);
  const long frames = static_cast<long>(input.size()) / frame_samples;
  long total = 0;
  bool written = true;
  for (long tick = 0; tick < 2 * frames; ++tick) {
    const long frame = tick / 2;
    if (tick % 2 == 0 && !losses.count(frame)) {
      as_subbands bands{{input.data() + frame * frame_samples, nullptr}};
      as_playout_put put{frame_samples, &bands, 1, 0};
      ALG_control(handle, as_playout_cmd_put, &put);
      if (put.offset_change != 0)
        std::printf("{\"frame\":%ld,\"change\":%d}\n", frame, put.offset_change);
    }
    int16_t samples[tick_samples];
    tick_record record{{nullptr, nullptr}, {samples, nullptr}, 1};
    as_playout_get get{&record, 0, 0, 0, 0};
    ALG_control(handle, as_playout_cmd_get, &get);
    if (get.synthesised)
      std::printf("{\"tick\":%ld,\"synthesised\":%d}\n", tick, int{get.synthesised});
    total += get.synthesised;
    uint8_t bytes[2 * tick_samples];
    for (int i = 0; i < tick_samples; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xff);
    }
    written = written && std::fwrite(bytes, 1, sizeof(bytes), out) == sizeof(bytes);
  }
  ALG_control(handle, as_playout_cmd_reset, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  std::printf("{\"ticks\":%ld,\"synthesised\":%ld}\n", 2 * frames, total);
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "playout_replay: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
