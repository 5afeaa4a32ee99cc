// audio/g7221_file.cpp: G.722.1 bitstream files.
#include "audio/g7221_file.h"

#include <cstdio>

#include "audio/g7221_decoder.h"
#include "audio/g7221_encoder.h"

// Moves codec data between disk and memory and runs whole recordings through a fresh encoder or
// decoder. Bytes read here go through g7221_file_split, which yields host-order words and an
// erased flag per frame; g7221_file_decode turns those into samples, and g7221_file_write_samples
// stores them. Encoding goes from sample bytes straight to words. Multi-byte values are assembled
// byte by byte, so the host's byte order does not matter. A failed open leaves the output vector
// alone, while a read error returns false with the bytes read so far in it.
bool g7221_file_read(const std::string& path, std::vector<uint8_t>* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t buffer[65536];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + count);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool g7221_file_write_samples(const std::string& path, const std::vector<int16_t>& samples) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<uint8_t> bytes;
  // Two bytes a sample, low byte first.
  bytes.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    bytes.push_back(static_cast<uint8_t>(sample & 0xff));
    bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xff));
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close comes first in the expression so that the file is closed even after a short write.
  // Its result counts because buffered data may only reach the disk then.
  return std::fclose(file) == 0 && ok;
}

namespace {

uint16_t word_at(const std::vector<uint8_t>& bytes, size_t index) {
  return static_cast<uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace

// Clears the result first, so a false return can leave it empty or holding the frames before the
// bad one. An empty input is valid and gives no frames.
bool g7221_file_split(const std::vector<uint8_t>& bytes, int words_per_frame, bool g192,
                      g7221_file_frames* frames) {
  frames->words.clear();
  frames->erased.clear();
  frames->words_per_frame = words_per_frame;
  if (words_per_frame <= 0) return false;
  if (!g192) {
    const size_t frame_bytes = static_cast<size_t>(words_per_frame) * 2;
    if (bytes.size() % frame_bytes != 0) return false;
    for (size_t i = 0; i < bytes.size() / 2; ++i)
      frames->words.push_back(static_cast<int16_t>(word_at(bytes, i)));
    frames->erased.assign(bytes.size() / frame_bytes, 0);
    return true;
  }
  const size_t bits = static_cast<size_t>(words_per_frame) * 16;
  // Two header words precede the bit words: 30 words a frame make 480 bits, 482 file words and 964
  // bytes.
  const size_t frame_bytes = (bits + 2) * 2;
  if (bytes.size() % frame_bytes != 0) return false;
  for (size_t frame = 0; frame < bytes.size() / frame_bytes; ++frame) {
    const size_t base = frame * (bits + 2);
    if (word_at(bytes, base + 1) != bits) return false;
    // An erased frame still contributes its words, which keeps words and erased in step for the
    // decoder's indexing.
    bool erased = word_at(bytes, base) != 0x6B21;
    for (int word = 0; word < words_per_frame; ++word) {
      uint16_t value = 0;
      for (int bit = 0; bit < 16; ++bit) {
        const uint16_t code = word_at(bytes, base + 2 + static_cast<size_t>(word) * 16 + bit);
        // One unknown code marks the whole frame erased; the bit itself is taken as 0.
        if (code != 0x007F && code != 0x0081) erased = true;
        value = static_cast<uint16_t>((value << 1) | (code == 0x0081 ? 1 : 0));
      }
      frames->words.push_back(static_cast<int16_t>(value));
    }
    frames->erased.push_back(erased ? 1 : 0);
  }
  return true;
}

std::vector<int16_t> g7221_file_decode(const g7221_file_frames& frames, int32_t bit_rate, bool wide,
                                       std::vector<int16_t>* errors) {
  g7221_decoder_state state;
  g7221_decoder_init(&state, bit_rate, wide, false);
  const int length = wide ? 640 : 320;
  std::vector<int16_t> samples(frames.erased.size() * length);
  if (errors != nullptr) errors->assign(frames.erased.size(), 0);
  for (size_t frame = 0; frame < frames.erased.size(); ++frame) {
    // Set anew before each frame, because the decoder reads it on entry.
    state.frame_error_flag = frames.erased[frame];
    g7221_decode_frame(&state, frames.words.data() + frame * frames.words_per_frame,
                       frames.words_per_frame, samples.data() + frame * length);
    // The value 1 has two sources: a frame whose error flag is set after decoding, or the
    // decoder's own tail check.
    if (errors != nullptr) (*errors)[frame] = state.frame_error_flag != 0 ? 1 : state.last_error;
  }
  return samples;
}

bool g7221_file_encode(const std::vector<uint8_t>& pcm, int32_t bit_rate, bool wide,
                       std::vector<int16_t>* words) {
  const size_t length = wide ? 640 : 320;
  // 50 frames a second of 16-bit words: 24000 bit/s gives 30 words, the count g7221_encode_frame
  // checks against the rate.
  const int word_count = static_cast<int>(bit_rate / 800);
  words->clear();
  if (pcm.size() % (2 * length) != 0) return false;
  g7221_encoder_state state;
  g7221_encoder_init(&state, bit_rate, wide, false);
  const size_t frames = pcm.size() / (2 * length);
  words->assign(frames * static_cast<size_t>(word_count), 0);
  int16_t samples[640];
  for (size_t frame = 0; frame < frames; ++frame) {
    for (size_t i = 0; i < length; ++i)
      samples[i] = static_cast<int16_t>(word_at(pcm, frame * length + i));
    g7221_encode_frame(&state, samples, words->data() + frame * static_cast<size_t>(word_count),
                       word_count);
  }
  return true;
}
