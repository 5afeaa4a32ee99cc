// video/vutil/surface.h: the picture record of the media engine, the drawing code, the scaler
// and the codecs: a YUV 4:2:0 picture of 8-bit samples with separate planes, optionally two
// alpha planes, a flag word that travels with the picture and a band word for the encoders.
// The initialisers lay planes out over memory they are given; they never allocate or fail.
// Threads: a surface carries no lock and is used by one thread at a time.
// Ownership: whoever made the planes owns them (see each maker); a record filled over
// another object's memory owns nothing.
#pragma once
#include <cstdint>

// Largest valid picture.
constexpr int surface_width_max = 1984;
constexpr int surface_height_max = 1280;

// Bits of `flags`.
constexpr uint16_t SURFACE_ALPHA = 2;         // alpha_y and alpha_uv are valid
constexpr uint16_t SURFACE_INTERLACED = 4;    // two interleaved fields
constexpr uint16_t SURFACE_ONE_BLOCK = 1024;  // planes in one block (surface_init_contiguous)
// Picture state code (one of four, written by the video decoder object) and the decoder's
// marker: the bits the scaler copies from its source.
constexpr uint16_t surface_state_bits = 8 | 16 | 32 | 64;
constexpr uint16_t surface_decoder_marker = 128;
constexpr uint16_t surface_scaler_copied_bits = 0xF8;
// Read by the scale-to object.
constexpr uint16_t surface_scaleto_bits = 256 | 512;
// Bits 12 to 14: picture aspect for the encoders (0 none, 1 display 4:3, 2 display 16:9,
// 3 square pixels).
constexpr int surface_aspect_shift = 12;
constexpr uint16_t surface_aspect_mask = 7 << surface_aspect_shift;

struct surface {
  int16_t width;          // luma pixels
  int16_t height;         // luma lines
  int16_t stride;         // bytes between luma lines; also for alpha_y
  int16_t chroma_stride;  // bytes between chroma lines; also for alpha_uv
  uint8_t* y;
  uint8_t* u;        // Cb: height/2 lines of width/2 bytes
  uint8_t* v;        // Cr
  uint8_t* alpha_y;  // 0 transparent .. 255 opaque; only with SURFACE_ALPHA
  uint8_t* alpha_uv;
  uint16_t flags;
  // 0: the whole picture. Else the low byte is a band's height and the high byte its first
  // line, both in units of 4 lines: the encoders code only that band.
  uint16_t band;
};

// Packed I420 at `block`: stride = width, U at width x height, V at width x height x 5/4.
surface* surface_init_i420(int width, int height, surface* picture, uint8_t* block);
// Planes in one block with the given stride: U after `height` luma lines, V after
// (height/2) chroma lines; flags SURFACE_ONE_BLOCK.
void surface_init_contiguous(surface* picture, int width, int height, uint8_t* block, int stride);
// Given planes; when either alpha plane is given both are stored as given and the flags are
// SURFACE_ALPHA, else both are null and the flags 0.
void surface_init_full(surface* picture, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                       uint8_t* alpha_y, uint8_t* alpha_uv, int stride);
// Three given planes, flags 0.
void surface_init_planes(surface* picture, int width, int height, uint8_t* y, uint8_t* u,
                         uint8_t* v, int stride);
