// media/base/as_codec_commands.h: the contract between the audio encoder and decoder objects
// and their codec algorithms (G.722.1, and G.711 with its rate conversion): the codec flag
// word, the creation records and the records of their ALG_control commands. A record whose
// first word is its own size starts with `size`, which holds the typed record's sizeof (set
// by default); records carry native pointers. Every command returns 0.
// Threads: every command comes from the audio engine thread, between ALG_activate and
// ALG_deactivate (alg.h); the codecs take no locks.
// Ownership: records and the areas they point to belong to the caller; the decoders reorder
// the payload's bytes in place.
#pragma once
#include <cstdint>

struct as_object;    // the common header of audio objects
struct tick_record;  // one 10 ms tick of the audio engine

// The codec flag word of the audio encoder and decoder objects and their codecs.
constexpr uint32_t audio_codec_alaw = 0x1;          // G.711 A-law, payload type 8
constexpr uint32_t audio_codec_ulaw = 0x2;          // G.711 mu-law, payload type 0
constexpr uint32_t audio_codec_g7221 = 0x8;         // G.722.1, payload type 102
constexpr uint32_t audio_codec_g7221_14k = 0x1000;  // 14 kHz variant (32 kHz audio)
constexpr uint32_t audio_codec_plain_framing = 0x2000;
constexpr uint32_t audio_codec_msb_first = 0x100000;  // byte swap even with plain framing

enum as_codec_command : int32_t {
  as_codec_cmd_process = 1,  // encoders: as_encode_record; decoders: as_decode_record
  as_codec_cmd_stats = 2,    // decoders: as_decode_stats, read and clear
};

// --- Creation records ---

// G.722.1 encoder.
struct g7221enc_params {
  uint32_t size = sizeof(g7221enc_params);
  uint32_t codec_flags;
  int32_t bit_rate;  // bit/s; a frame is bit_rate / 800 words of 16 bits
  as_object* owner;  // the encoder object
};

// G.711 encoder (16 kHz to 8 kHz, then companding).
struct g711enc_params {
  uint32_t size = sizeof(g711enc_params);
  uint32_t codec_flags;
  as_object* owner;  // its id goes into the converter's log lines
};

// G.722.1 decoder.
struct g7221dec_params {
  uint32_t size = sizeof(g7221dec_params);
  uint32_t codec_flags;
  int32_t bit_rate;
  int32_t max_frames;  // per payload (the decoder object passes 3)
  as_object* owner;
};

// G.711 decoder (companded codes to 8 kHz, then 16 kHz).
struct g711dec_params {
  uint32_t size = sizeof(g711dec_params);
  uint32_t codec_flags;
  int32_t max_payload_ms;  // the decoder object passes 60
  as_object* owner;
};

// --- Command records ---

// Encoders' command 1, once per 10 ms tick.
struct as_encode_record {
  uint32_t size = sizeof(as_encode_record);
  tick_record* tick;  // subband 0 in its first data buffer, subband 1 (or none) in its second
  uint8_t* output;
  int32_t capacity_bytes;  // the encoder object passes 1700
  int32_t bytes_written;   // out
  int32_t milliseconds;    // out: audio in the output
  int32_t frames;          // out: frames written (G.711: 1 ms units of 8 bytes)
  int32_t frames_dropped;  // out
  uint8_t reserved;        // not read
  uint8_t skip;            // in: the engine sheds load; out: 1 when the frame was refused
};

// Two sample areas: a two-band codec's subband 0 (0-8 kHz) and subband 1 (8-16 kHz), or the
// playout buffer's channels 0 and 1.
struct as_subbands {
  int16_t* subband[2];
};

// Decoders' command 1, once per payload.
struct as_decode_record {
  uint32_t size = sizeof(as_decode_record);
  uint8_t* payload;          // reordered in place
  int32_t length;            // bytes
  int32_t bytes_left;        // not read or written: the codecs take the whole payload
  as_subbands* output;       // each area holds max_frames x 320 samples
  int32_t capacity_samples;  // the decoder object passes 1024
  int32_t samples;           // out: per subband
  int32_t valid;             // out: 1 after a decoded payload, untouched after a refused one
};

// Decoders' command 2: the counters since the last read, which clears them.
struct as_decode_stats {
  uint32_t size = sizeof(as_decode_stats);
  int32_t decoded;          // out: G.722.1 frames, G.711 milliseconds
  int32_t refused;          // out: the same units, in refused payloads
  int32_t last_payload_ms;  // out
  int16_t lead_in;          // out: G.711: the converter's filter length; G.722.1: 0
  int16_t info[4];          // out: codec information; 0 from these codecs
};
static_assert(sizeof(as_decode_stats) == 28);
