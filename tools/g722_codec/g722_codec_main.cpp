// tools/g722_codec/g722_codec_main.cpp: runs the G.722 codec over a whole file from a reset
// state.
//   g722_codec encode IN.raw OUT.g722   16 kHz mono 16-bit little-endian samples in, one byte
//                                       per code out (an odd last sample is ignored)
//   g722_codec decode IN.g722 OUT.raw   one byte per code in (mode 0), samples out
// Exit 0; 1 for a usage or file error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/g722.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: g722_codec encode IN.raw OUT.g722 | decode IN.g722 OUT.raw\n");
  return 1;
}

// Appends to the vector without clearing it, so the caller passes an empty one; on a read error
// the bytes read so far stay in it.
bool read_file(const char* path, std::vector<uint8_t>* bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + got);
  // A zero from fread means end of file or an error; ferror tells them apart and has to be asked
  // before the close.
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close comes first in the condition so that it also runs after a short write; it flushes
  // buffered bytes, so its failure counts as a failed write.
  return std::fclose(file) == 0 && ok;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& input) {
  std::vector<int16_t> samples(input.size() / 2);
  // Low byte first: 0x34 0x12 becomes 0x1234. The halved size drops an odd trailing byte.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(input[2 * i] | (input[2 * i + 1] << 8));
  // One code covers two samples, so 320 samples need room for 160 codes.
  std::vector<int16_t> codes(samples.size() / 2);
  g722_encoder_state state;
  g722_encoder_reset(&state);
  const int32_t count =
      g722_encode(samples.data(), codes.data(), static_cast<int32_t>(samples.size()), &state);
  std::vector<uint8_t> output(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) output[i] = static_cast<uint8_t>(codes[i]);
  return output;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& input) {
  // Widens each byte unsigned: 0xFF becomes 255, not -1.
  std::vector<int16_t> codes(input.begin(), input.end());
  // Each code yields two samples: 160 codes give 320 samples, or 640 output bytes.
  std::vector<int16_t> samples(codes.size() * 2);
  g722_decoder_state state;
  g722_decoder_reset(&state);
  const int32_t count =
      g722_decode(codes.data(), samples.data(), 0, static_cast<int32_t>(codes.size()), &state);
  std::vector<uint8_t> output(static_cast<size_t>(count) * 2);
  for (int32_t i = 0; i < count; ++i) {
    output[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
    // The mask removes the sign bits the shift brings in: -2 is written as 0xFE 0xFF.
    output[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xff);
  }
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const bool encoding = std::strcmp(argv[1], "encode") == 0;
  if (!encoding && std::strcmp(argv[1], "decode") != 0) return usage();
  std::vector<uint8_t> input;
  if (!read_file(argv[2], &input)) {
    std::fprintf(stderr, "g722_codec: cannot read %s\n", argv[2]);
    return 1;
  }
  // The conversion finishes before write_file truncates the output, so both paths may name the
  // same file.
  if (!write_file(argv[3], encoding ? encode(input) : decode(input))) {
    std::fprintf(stderr, "g722_codec: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
