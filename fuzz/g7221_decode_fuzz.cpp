// Fuzzes G.722.1 frame intake with untrusted bits. One input:
//   byte 0   bit 0 the 14 kHz variant, bit 1 plain framing, bit 2 words most significant byte
//            first, bit 3 single frames straight to g7221_decode_frame instead of payloads
//   byte 1   bit rate index into `rates` (accepted rates and some the instance refuses)
//   then payloads, each a length byte (times 2, so up to 510 bytes) followed by its bytes
// Payloads go to the decoder instance's command 1 (its memory records laid out here, without
// the host), with command 2 now and then; single frames are cut to the rate's frame length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/g7221_decoder.h"
#include "audio/g7221dec_alg.h"
#include "media/base/as_codec_commands.h"

namespace {

constexpr int32_t rates[] = {10400, 12000, 16000, 20000, 24000, 32000,
                             48000, 0,     5300,  9600,  19200, 64000};
constexpr size_t maximum_input_bytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  const bool wide = (data[0] & 1) != 0;
  const bool plain = (data[0] & 2) != 0;
  const bool msb_first = (data[0] & 4) != 0;
  const bool frames_only = (data[0] & 8) != 0;
  const int32_t rate = rates[data[1] % (sizeof(rates) / sizeof(rates[0]))];
  size_t offset = 2;

  if (frames_only) {
    if (!g7221dec_rate_accepted(rate, wide)) return 0;
    auto state = std::make_unique<g7221_decoder_state>();
    g7221_decoder_init(state.get(), rate, wide, wide && !plain);
    const int words = rate / 800;
    std::vector<int16_t> frame(static_cast<size_t>(words));
    std::vector<int16_t> output(640);
    while (offset < size) {
      const size_t take = std::min(size - offset, frame.size() * 2);
      std::memset(frame.data(), 0xff, frame.size() * 2);
      std::memcpy(frame.data(), data + offset, take);
      offset += take;
      state->frame_error_flag = (data[offset - 1] & 0x80) != 0 && (data[0] & 0x80) != 0;
      g7221_decode_frame(state.get(), frame.data(), words, output.data());
    }
    return 0;
  }

  auto instance = std::make_unique<g7221dec_instance>();
  std::vector<uint8_t> scratch(g7221dec_scratch_bytes);
  g7221dec_params params;
  params.codec_flags = audio_codec_g7221 | (wide ? audio_codec_g7221_14k : 0) |
                       (plain ? audio_codec_plain_framing : 0) |
                       (msb_first ? audio_codec_msb_first : 0);
  params.bit_rate = rate;
  params.max_frames = 3;
  params.owner = nullptr;
  g7221dec_init_in_place(instance.get(), scratch.data(), &params);
  std::vector<int16_t> low(1024);
  std::vector<int16_t> high(1024);
  as_subbands subbands{{low.data(), high.data()}};
  while (offset < size) {
    const size_t length = std::min<size_t>(size_t{data[offset]} * 2, size - offset - 1);
    std::vector<uint8_t> payload(data + offset + 1, data + offset + 1 + length);
    offset += 1 + length;
    const int32_t samples = g7221dec_decode_payload(
        instance.get(), payload.data(), static_cast<int32_t>(payload.size()), &subbands, 1024);
    if (samples > 1024) __builtin_trap();
    if ((length & 7) == 7) {
      as_decode_stats stats;
      g7221dec_alg_control(&instance->header, as_codec_cmd_stats, &stats);
    }
  }
  return 0;
}
