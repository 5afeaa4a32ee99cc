// audio/g7221_file.h: G.722.1 bitstream and sample files for the codec tool and the conformance
// tests: the packed layout (frames of 16-bit little-endian words, first bit in bit 15 of word 0)
// and the one-word-per-bit layout (sync word 0x6B21, or 0x6B20 for an erased frame, the bit count,
// then 0x007F for a 0 bit and 0x0081 for a 1).
// Threads: plain functions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct g7221_file_frames {
  std::vector<int16_t> words;   // frame after frame, host order
  std::vector<uint8_t> erased;  // per frame: 1 when the one-word-per-bit frame is unusable
  int words_per_frame = 0;
};

[[nodiscard]] bool g7221_file_read(const std::string& path, std::vector<uint8_t>* bytes);
[[nodiscard]] bool g7221_file_write_samples(const std::string& path,
                                            const std::vector<int16_t>& samples);

// Splits a file into frames of `words_per_frame` words; false when it is not whole frames (or a
// one-word-per-bit frame names another bit count).
[[nodiscard]] bool g7221_file_split(const std::vector<uint8_t>& bytes, int words_per_frame,
                                    bool g192, g7221_file_frames* frames);

// Encodes 16-bit little-endian samples, whole frames of 320 (or 640 when wide), from a fresh
// encoder into host-order words (bit_rate / 800 a frame); false when the bytes are not whole
// frames. The bit rate must be a multiple of 800 bit/s (the caller checks it).
[[nodiscard]] bool g7221_file_encode(const std::vector<uint8_t>& pcm, int32_t bit_rate, bool wide,
                                     std::vector<int16_t>* words);

// Decodes every frame from a fresh decoder (erased frames with the frame-error flag set); the
// last decoder state's per-frame error codes go to `errors` when it is not null.
std::vector<int16_t> g7221_file_decode(const g7221_file_frames& frames, int32_t bit_rate, bool wide,
                                       std::vector<int16_t>* errors = nullptr);
