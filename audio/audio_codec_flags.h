// audio/audio_codec_flags.h: the codec flag word of the audio encoder and decoder objects and
// the RTP clock rate it implies, one rule shared by the packetiser and the jitter buffer.
// Threads: any thread; no state.
#pragma once
#include <cstdint>

constexpr uint32_t audio_codec_alaw = 0x1;            // G.711 A-law, payload type 8
constexpr uint32_t audio_codec_ulaw = 0x2;            // G.711 mu-law, payload type 0
constexpr uint32_t audio_codec_g7221 = 0x8;           // G.722.1, payload type 102
constexpr uint32_t audio_codec_g7221_14khz = 0x1000;  // the 14 kHz variant
constexpr uint32_t audio_codec_plain_framing = 0x2000;
constexpr uint32_t audio_codec_msb_first = 0x100000;
// The flags the client creates its audio encoder and decoder with (clock 32000).
constexpr uint32_t audio_codec_client_flags = 0x103008;

// RTP clock rate in Hz for a flag word (8000 when no rule applies).
uint32_t audio_codec_clock_rate(uint32_t flags);
