// video/vutil/vcodec_ctx.h: the picture context that the H.263 encoder and decoder share,
// and its accessors. The codecs embed it and fill it per picture; a codec reset clears it.
// Threads: the codec's thread (the video engine thread).
// FIXME: only the fields the accessors reach are here; the codec work adds the rest.
#pragma once
#include <cstdint>

#include "video/vutil/surface.h"

constexpr int vcodec_ctx_picture_pointers = 4;

struct vcodec_ctx {
  uint32_t figure_a;  // read with figure_b before a key-frame decision
  uint32_t figure_b;
  surface picture;  // the first embedded picture record
  surface* picture_pointers[vcodec_ctx_picture_pointers];
};

inline uint32_t vcodec_ctx_get_a(const vcodec_ctx* context) {
  return context->figure_a;
}
inline uint32_t vcodec_ctx_get_b(const vcodec_ctx* context) {
  return context->figure_b;
}
inline surface* vcodec_ctx_picture_a(vcodec_ctx* context) {
  return &context->picture;
}
inline surface** vcodec_ctx_picture_b(vcodec_ctx* context) {
  return context->picture_pointers;
}
