// media/engine/vstream_seams.h: the places where the video engine starts or drives modules
// that are not built yet. Each is empty until its module exists; the module's own operation
// then replaces the body. vs_init runs again after vs_reset_for_tests, so the start calls
// must stay harmless the second time.
#pragma once

#include "video/vutil/bitmap.h"
#include "video/vutil/font.h"
#include "video/vutil/vutil_scale.h"

// The font module: empty the font slots and load the built-in font into slot 0 (vs_init,
// under vsm).
inline void vs_seam_font_init() { font_module_init(); }
// The bitmap module: allocate and clear the bitmap table (vs_init, under vsm); a later
// vs_init clears the same table.
inline void vs_seam_bitmap_init() {
  Bitmap_init();
}
// The bitmap module's statistics tick (every tick and non-real-time step, under vsm).
inline void vs_seam_bitmap_stats() {
  bitmap_stats();
}
// The image scaler's fast switch (every tick, with the overload state).
inline void vs_seam_scale_set_fast(bool overloaded) {
  vutil_scale_set_fast(overloaded ? 1 : 0);
}

#include "video/codec/h263_alg.h"

struct ALG_Fxns;
#if !defined(TB_WITHOUT_H264)
#include "video/h264/h264_dec_alg.h"
#include "video/h264/h264_enc_alg.h"
#endif

// The H.264 encoder's algorithm table. A build without the H.264 codec (the concurrency
// build, whose tests drive the video objects through fakes) answers null, and the video
// encoder object then makes a broken object.
inline const ALG_Fxns* vs_seam_h264enc_alg() {
#if defined(TB_WITHOUT_H264)
  return nullptr;
#else
  return &h264enc_alg;
#endif
}
// The H.263 encoder's tables: copy 0 (`h263enc_alg`) for codec flag 1, 1 for 0x200, 2 (the
// third copy of the table) for 0x400.
inline const ALG_Fxns* vs_seam_h263enc_alg(int copy) {
  static constexpr int kTables[3] = {0, 1, 3};
  return copy >= 0 && copy < 3 ? &h263enc_tables[kTables[copy]] : nullptr;
}
// The H.264 decoder's algorithm table (null without the H.264 codec, as above).
inline const ALG_Fxns* vs_seam_h264dec_alg() {
#if defined(TB_WITHOUT_H264)
  return nullptr;
#else
  return &h264dec_alg;
#endif
}
// The H.263 decoder's tables: copy 0 (`h263dec_alg`) for codec flag 1, 1 for 0x200.
inline const ALG_Fxns* vs_seam_h263dec_alg(int copy) {
  return copy >= 0 && copy < 2 ? &h263dec_tables[copy] : nullptr;
}
