// tools/g7221_codec/g7221_codec_main.cpp: runs the G.722.1 frame encoder or decoder over a
// whole file.
//   g7221_codec decode --rate BITS --fs 16000|32000 [--g192] IN OUT
//   g7221_codec encode --rate BITS --fs 16000|32000 IN OUT
// Bitstreams are in the packed layout (bits/frame / 16 little-endian words a frame, first bit in
// bit 15 of word 0) or, for decode --g192, one word per bit behind a sync word and a length;
// samples are 16-bit little-endian. Exit 0; 1 for a usage or file error (or a rate the encoder
// refuses); 2 for an input that is not whole frames.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/g7221_decoder.h"
#include "audio/g7221_file.h"
#include "audio/g7221enc_alg.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: g7221_codec decode --rate BITS --fs 16000|32000 [--g192] IN OUT\n"
               "       g7221_codec encode --rate BITS --fs 16000|32000 IN OUT\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const bool encode = std::strcmp(argv[1], "encode") == 0;
  if (!encode && std::strcmp(argv[1], "decode") != 0) return usage();
  long rate = 0;
  long fs = 0;
  bool g192 = false;
  std::vector<const char*> paths;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--fs") == 0 && i + 1 < argc) {
      fs = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--g192") == 0 && !encode) {
      g192 = true;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2 || (fs != 16000 && fs != 32000) || rate <= 0 || rate % 800 != 0 ||
      rate > 96000)
    return usage();
  // The encoder needs room for the longest envelope and the control bits.
  if (encode && !g7221enc_rate_accepted(static_cast<int32_t>(rate), fs == 32000)) return usage();
  std::vector<uint8_t> input;
  if (!g7221_file_read(paths[0], &input)) {
    std::fprintf(stderr, "g7221_codec: cannot read %s\n", paths[0]);
    return 1;
  }
  std::vector<int16_t> output;
  if (encode) {
    if (!g7221_file_encode(input, static_cast<int32_t>(rate), fs == 32000, &output)) {
      std::fprintf(stderr, "g7221_codec: %s is not whole frames\n", paths[0]);
      return 2;
    }
  } else {
    g7221_file_frames frames;
    if (!g7221_file_split(input, static_cast<int>(rate / 800), g192, &frames)) {
      std::fprintf(stderr, "g7221_codec: %s is not whole frames\n", paths[0]);
      return 2;
    }
    output = g7221_file_decode(frames, static_cast<int32_t>(rate), fs == 32000);
  }
  // Samples and bitstream words alike go out as 16-bit little-endian values.
  if (!g7221_file_write_samples(paths[1], output)) {
    std::fprintf(stderr, "g7221_codec: cannot write %s\n", paths[1]);
    return 1;
  }
  return 0;
}
