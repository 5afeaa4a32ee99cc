// video/h264/h264_enc_param_sets.h: the H.264 encoder's sequence and picture parameter sets
// (ITU-T H.264 7.3.2.1, 7.3.2.2, Annex E for the VUI), the level it signals and the sample
// aspect ratio it derives from the picture's display-aspect code.
// Threads: the video engine thread of the encoder instance.
#pragma once
#include <cstdint>

#include "video/h264/h264_enc_rtp.h"

// What the parameter sets are written from; the encoder fills it from its context.
struct h264_enc_sequence {
  int32_t width;   // coded, a multiple of 16
  int32_t height;
  uint16_t band;            // the input picture's band word: split input when not 0
  uint16_t picture_flags;   // the input picture's flags: display-aspect code in bits 12-14
  uint32_t bit_rate;        // bit/s (command 4: bits per frame x 30; 384000 at start)
  int32_t picture_interval; // 1/30 s, at least 1
  uint32_t packed_interval; // two 16-bit intervals in 1/128 of 1/30 s; the low one is read
  uint32_t features;        // the frame's feature flags (compatible mode, POC type 0)
};

// level_idc of a Baseline stream: the lowest level of Table A-1 (1.0 to 5.1, not 1b) whose
// MaxFS, MaxMBPS and MaxBR hold FS = macroblocks per picture, MBPS = FS x 30 / the effective
// picture interval and BR = bit rate / 1200, and whose width and height bounds
// (sqrt(8 x MaxFS) macroblocks each) hold the picture; 51 when none does.
int32_t h264_enc_level(const h264_enc_sequence* sequence);
// aspect_ratio_idc (Table E-1, 1..13) nearest to the sample aspect ratio the display-aspect
// code asks for; 0 for none. The SPS passes the full picture's height for split input, so
// that every part signals the aspect of the whole picture.
int32_t h264_enc_aspect_index(int32_t width, int32_t height, uint16_t picture_flags);
// The wanted sample aspect ratio in 16.16 (0 for no code).
uint32_t h264_enc_sample_aspect(int32_t width, int32_t height, uint16_t picture_flags);

// Each resets the bit writer, writes its syntax and the trailing bits behind position 0, and
// returns the RBSP length in bytes (the NAL header byte is the caller's).
int32_t h264_enc_write_sps(h264_enc_output* output, const h264_enc_sequence* sequence);
int32_t h264_enc_write_pps(h264_enc_output* output, const h264_enc_sequence* sequence);
// SPS (header byte 0x27) and PPS (0x28) through h264_enc_nal_to_rtp, neither with the marker.
// Returns the bits sent.
int32_t h264_enc_write_parameter_sets(h264_enc_output* output,
                                      const h264_enc_sequence* sequence);
// The same; returns 0.
int32_t h264_enc_parameter_sets_entry(h264_enc_output* output, const h264_enc_sequence* sequence);
