// Surface scaling: the guarded work block and the chain of temporaries that keeps every
// plane pass within ratio 7.
#include "video/vutil/vutil_scale.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale_internal.h"

namespace {

// The guard word fills the four bytes right before the work area at byte 128, so a write that runs
// just below the area changes it.
constexpr int kGuard1Offset = 124;
// The largest picture area that is enlarged by more than 2 in one pass.
constexpr int64_t kDoublingArea = 352 * 288;
// Largest ratio on either axis, up or down, that is left to a single pass; route sends anything
// beyond it through a temporary.
constexpr int kStepLimit = 7;

// Relaxed order is enough because no other data is published together with this byte.
std::atomic<uint8_t> fast_switch{1};

// 352x288 packs to 0x01600120. The height is cut to 16 bits first so that it cannot spill into the
// width's half.
uint32_t size_word(int width, int height) {
  return static_cast<uint32_t>(width) << 16 | static_cast<uint16_t>(height);
}

// memcpy keeps the access valid at any address, whatever the alignment or the type of the bytes
// there.
uint32_t read_word(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

void write_word(uint8_t* at, uint32_t word) {
  std::memcpy(at, &word, 4);
}

// The step the chain takes from one size to another.
enum class step { quarter, half, reduce, enlarge_double, enlarge, final };

// The first test that holds wins, so their order matters. 1920x1080 to 320x180 has quarters of 480
// and 270, both above the target, 480 a multiple of 8 and 270 even: quarter. The rest, 480x270 to
// 320x180, fails every test and is final.
step route(int sw, int sh, int dw, int dh) {
  if (sw / 4 > dw && sh / 4 > dh && (sw / 4) % 8 == 0 && (sh / 4) % 2 == 0) return step::quarter;
  // The exact quarter is kept out: 1920x1080 to 480x270 would pass the other tests, but the mode
  // table has a row for ratio 4 that does it in one pass.
  if (sw / 2 > dw && sh / 2 > dh && (sw / 2) % 8 == 0 && (sh / 2) % 2 == 0 &&
      !(dw == sw / 4 && dh == sh / 4))
    return step::half;
  // One axis beyond 7 is enough. 1000x100 to 100x90 comes here, because its height is too close to
  // the target for the halving tests.
  if (sw > kStepLimit * dw || sh > kStepLimit * dh) return step::reduce;
  // Large targets are doubled first: 320x240 to 1280x720 goes through 640x480. An enlargement of
  // exactly 2 fails this test, which is what ends the chain.
  if (int64_t{dw} * dh > kDoublingArea && (dw > 2 * sw || dh > 2 * sh))
    return step::enlarge_double;
  // Smaller targets may grow by up to 7 in one pass. 32x32 to 320x256 is a ratio of 10 across, so
  // it first becomes 64x64.
  if (dw > kStepLimit * sw || dh > kStepLimit * sh) return step::enlarge;
  return step::final;
}

// Scales source -> temporary -> destination through the chain.
void through_temporary(const surface* source, surface* destination, int width, int height,
                       const char* name, uint8_t* work, int work_bytes) {
  // The source's flags go along because scale_final writes the alpha planes of its destination
  // whenever its source has SURFACE_ALPHA.
  surface* temporary = vs_surface_create_flags(width, height, source->flags, name);
  if (!temporary) os_exitf("vutil_scale_subdivide: no memory for %s %dx%d\n", name, width, height);
  // The three -1 values stand in for the mode row and the tables, which a temporary does not have.
  vutil_scale_notify({name, source->width, source->height, width, height, -1, -1, -1});
  // Both halves are routed afresh and may make temporaries of their own. They can share one work
  // area because the first is finished before the second starts.
  vutil_scale_subdivide(source, temporary, work, work_bytes);
  vutil_scale_subdivide(temporary, destination, work, work_bytes);
  vs_free(temporary);
}

// A reduction by `factor` (2 or 4) through a temporary; with the fast switch on, the
// source's lines are skipped first (a view of every factor-th line) so that only the
// horizontal reduction filters.
void reduce_step(const surface* source, surface* destination, int factor, const char* name,
                 const char* label, uint8_t* work, int work_bytes) {
  // route has checked that this width is a multiple of 8 and this height is even, so the
  // temporary's chroma planes are exact halves.
  int width = source->width / factor;
  int height = source->height / factor;
  surface* temporary = vs_surface_create_flags(width, height, source->flags, name);
  if (!temporary) os_exitf("vutil_scale_subdivide: no memory for %s %dx%d\n", name, width, height);
  vutil_scale_notify({name, source->width, source->height, width, height, -1, -1, -1});
  dbg_trace(label);
  if (vutil_scale_fast()) {
    // The view is a copy of the record alone: it points at the source's pixels, owns nothing and
    // must not be freed.
    surface view = *source;
    view.height = static_cast<int16_t>(height);
    view.stride = static_cast<int16_t>(source->stride * factor);
    view.chroma_stride = static_cast<int16_t>(source->chroma_stride * factor);
    // The view already has the temporary's height, so the vertical ratio is 1 and an exact width
    // ratio of 2 or 4 picks a horizontal-only row of the mode table.
    vutil_scale_subdivide(&view, temporary, work, work_bytes);
  } else {
    vutil_scale_subdivide(source, temporary, work, work_bytes);
  }
  vutil_scale_subdivide(temporary, destination, work, work_bytes);
  vs_free(temporary);
}

// The doubling step fused with the general pass, where every plane allows it: the same
// reports and the same bytes as the two passes through the doubled temporary, without it.
bool double_then_general(const surface* source, surface* destination, int width, int height,
                         const char* name, uint8_t* work, int work_bytes) {
  // Every refusal below comes before the first report or write, so the caller can still take the
  // two-pass way after a false.
  const vutil_scale_kernels* kernels = vutil_scale_active_kernels();
  if (!kernels->double_general) return false;
  int sw = source->width, sh = source->height, dw = destination->width, dh = destination->height;
  // Odd sizes give chroma planes that are not doubled exactly.
  if (sw % 2 != 0 || sh % 2 != 0 || width != 2 * sw || height != 2 * sh ||
      route(sw, sh, width, height) != step::final || route(width, height, dw, dh) != step::final)
    return false;
  // The half-size chroma planes are tested on their own, since their sizes can fail where the luma
  // size passes. A single refusal sends the whole picture through the temporary.
  if (!vutil_scale_plane_doubles_then_general(sw, sh, dw, dh, work_bytes) ||
      !vutil_scale_plane_doubles_then_general(sw / 2, sh / 2, dw / 2, dh / 2, work_bytes))
    return false;
  // Plane order here and in the two pointer arrays is y, u, v, alpha_y, alpha_uv; entries 0 and 3
  // have the full size, the others half of it.
  int planes = (source->flags & SURFACE_ALPHA) ? 5 : 3;
  auto luma = [](int plane) { return plane == 0 || plane == 3; };
  // The reports keep the order of the two-pass way: the temporary, then the doubling of every
  // plane, then the second pass of every plane.
  vutil_scale_notify({name, sw, sh, width, height, -1, -1, -1});
  for (int plane = 0; plane < planes; ++plane)
    luma(plane) ? vutil_scale_plane_notify(sw, sh, width, height)
                : vutil_scale_plane_notify(sw / 2, sh / 2, width / 2, height / 2);
  for (int plane = 0; plane < planes; ++plane)
    luma(plane) ? vutil_scale_plane_notify(width, height, dw, dh)
                : vutil_scale_plane_notify(width / 2, height / 2, dw / 2, dh / 2);
  dbg_trace("scale fused ");
  const uint8_t* from[5] = {source->y, source->u, source->v, source->alpha_y, source->alpha_uv};
  uint8_t* to[5] = {destination->y, destination->u, destination->v, destination->alpha_y,
                    destination->alpha_uv};
  // The planes are done one after another, so they can all use the same work bytes for line
  // buffers.
  for (int plane = 0; plane < planes; ++plane) {
    int shift = luma(plane) ? 0 : 1;
    kernels->double_general(from[plane], luma(plane) ? source->stride : source->chroma_stride,
                            sw >> shift, sh >> shift, to[plane],
                            luma(plane) ? destination->stride : destination->chroma_stride,
                            dw >> shift, dh >> shift, work);
  }
  // The flags the temporary would have passed on: the source's copied bits.
  destination->flags = static_cast<uint16_t>((destination->flags & 0xFF07) |
                                             (source->flags & surface_scaler_copied_bits));
  return true;
}

// One pass per plane, with the chroma sizes halved and rounded down. Both sizes must already be
// within what a single pass takes, which route decides.
void scale_final(const surface* source, surface* destination, uint8_t* work, int work_bytes) {
  dbg_trace("scale main  ");
  uint8_t comb = (source->flags & SURFACE_INTERLACED) ? 1 : 0;
  int sw = source->width, sh = source->height, dw = destination->width, dh = destination->height;
  vutil_scale_plane(source->y, source->stride, sw, sh, destination->y, destination->stride, dw,
                    dh, comb, work, work_bytes);
  vutil_scale_plane(source->u, source->chroma_stride, sw / 2, sh / 2, destination->u,
                    destination->chroma_stride, dw / 2, dh / 2, comb, work, work_bytes);
  vutil_scale_plane(source->v, source->chroma_stride, sw / 2, sh / 2, destination->v,
                    destination->chroma_stride, dw / 2, dh / 2, comb, work, work_bytes);
  // Only the source's flag is looked at. vutil_scale_surface stops when the two alpha flags
  // differ; a direct caller of vutil_scale_subdivide has to make sure that the destination has
  // alpha planes too.
  if (source->flags & SURFACE_ALPHA) {
    vutil_scale_plane(source->alpha_y, source->stride, sw, sh, destination->alpha_y,
                      destination->stride, dw, dh, comb, work, work_bytes);
    vutil_scale_plane(source->alpha_uv, source->chroma_stride, sw / 2, sh / 2,
                      destination->alpha_uv, destination->chroma_stride, dw / 2, dh / 2, comb,
                      work, work_bytes);
  }
  // The mask clears bits 3 to 7 of the destination's flags and keeps the others; the copied bits
  // then come from the source.
  destination->flags = static_cast<uint16_t>((destination->flags & 0xFF07) |
                                             (source->flags & surface_scaler_copied_bits));
  dbg_trace("ssub ok     ");
}

// A picture 1 wide or high has empty chroma planes, which no ratio can scale.
bool chroma_planes_empty(const surface* source, const surface* destination) {
  // Halves round down, so a side of 1 gives 0 while a side of 2 or 3 gives a chroma plane one
  // sample wide or high.
  if (source->width / 2 > 0 && source->height / 2 > 0 && destination->width / 2 > 0 &&
      destination->height / 2 > 0)
    return false;
  dbg_trace2(size_word(source->width, source->height),
             size_word(destination->width, destination->height), "scl0");
  os_errorf("vutil_scale: empty chroma plane %dx%d -> %dx%d, not scaled\n", source->width,
            source->height, destination->width, destination->height);
  return true;
}

}  // namespace

// Bits above the low byte are dropped: 0x100 switches it off, 0x101 switches it on.
void vutil_scale_set_fast(uint32_t on) {
  fast_switch.store(static_cast<uint8_t>(on), std::memory_order_relaxed);
}

uint8_t vutil_scale_fast() {
  return fast_switch.load(std::memory_order_relaxed);
}

// Calls itself through the step helpers until route answers final. On a null or refused picture it
// returns without writing the destination, and the caller gets no result to tell it so.
void vutil_scale_subdivide(const surface* source, surface* destination, uint8_t* work,
                           int work_bytes) {
  if (!source || !destination) {
    dbg_trace("zerS");
    return;
  }
  // This runs again at every level of the chain, so temporaries and line-skipping views have to
  // pass it as well.
  if (!surface_validate(source, "SCASS") || !surface_validate(destination, "SCASD")) return;
  if (chroma_planes_empty(source, destination)) return;
  int sw = source->width, sh = source->height, dw = destination->width, dh = destination->height;
  dbg_trace2(size_word(sw, sh), size_word(dw, dh), "ssub");

  switch (route(sw, sh, dw, dh)) {
    case step::quarter:
      reduce_step(source, destination, 4, "scale_temp0",
                  vutil_scale_fast() ? "subdiFAST1/4" : "subdivsca1/4", work, work_bytes);
      return;
    case step::half: {
      bool fast = vutil_scale_fast() != 0;
      reduce_step(source, destination, 2, fast ? "scale_temp0" : "scale_temp1",
                  fast ? "subdiFAST1/4" : "subdivsca1/2", work, work_bytes);
      return;
    }
    case step::reduce:
      dbg_trace("subdivnx1/2 ");
      // Twice the target, but no larger than the source: 1000x100 to 100x90 goes through 200x100,
      // and both halves are then final.
      through_temporary(source, destination, std::min(2 * dw, sw), std::min(2 * dh, sh),
                        "scale_temp2", work, work_bytes);
      return;
    case step::enlarge_double: {
      dbg_trace("subdivdouble");
      // An axis whose double would exceed the picture limit keeps its size, since a larger
      // temporary would not pass surface_validate and nothing would be scaled.
      int width = 2 * sw <= surface_width_max ? 2 * sw : sw;
      int height = 2 * sh <= surface_height_max ? 2 * sh : sh;
      // The fused way is tried first; false means that nothing has been done yet.
      if (!double_then_general(source, destination, width, height, "scale_temp3", work,
                               work_bytes))
        through_temporary(source, destination, width, height, "scale_temp3", work, work_bytes);
      return;
    }
    case step::enlarge:
      dbg_trace("subdivnx2   ");
      // Doubling stops at the target's size, so an axis that needs less growth is not overshot and
      // reduced again.
      through_temporary(source, destination, std::min(2 * sw, dw), std::min(2 * sh, dh),
                        "scale_temp4", work, work_bytes);
      return;
    case step::final:
      break;
  }
  scale_final(source, destination, work, work_bytes);
}

void vutil_scale_surface(const surface* source, surface* destination) {
  // Builds the coefficient tables on first use, before the pool's lock is taken.
  vutil_scale_tables();
  dbg_trace("scalesurface");
  if (!source || !destination) return;
  if (!surface_validate(source, "SCALS") || !surface_validate(destination, "SCALD")) return;
  // A mismatch ends the process, because the final pass decides from the source's flag alone
  // whether to write alpha planes.
  if ((source->flags & SURFACE_ALPHA) != (destination->flags & SURFACE_ALPHA))
    os_exitf(
        "vutil_scale_surface : source and dest alpha flags different %d %d %x, %d %d %x\n",
        source->width, source->height, source->flags, destination->width, destination->height,
        destination->flags);
  mmgr_fxns* table = media_allocator();
  // Held until the block has been freed, so the whole chain runs under it. The error exits below
  // do not release it because they stop the process.
  table->int_lock(1);
  auto* block = static_cast<uint8_t*>(table->int_alloc(vutil_scale_block_bytes));
  if (!block) os_exitf("Failed to allocate scaling buffer memory\n");
  dbg_trace1(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), "bufmemis");
  uint8_t* work = block + vutil_scale_work_offset;
  // The second guard lands at byte 128 + 72704 = 72832, still inside the block of 73728 bytes.
  write_word(block + kGuard1Offset, vutil_scale_guard_1);
  write_word(work + vutil_scale_work_bytes, vutil_scale_guard_2);
  vutil_scale_subdivide(source, destination, work, vutil_scale_work_bytes);
  // The guards are compared once the whole chain is done, so a changed word tells that some pass
  // left the work area, not which one.
  if (uint32_t word = read_word(block + kGuard1Offset); word != vutil_scale_guard_1)
    os_exitf("scale marker corruption 1 : %x\n", word);
  if (uint32_t word = read_word(work + vutil_scale_work_bytes); word != vutil_scale_guard_2)
    os_exitf("scale marker corruption 2 : %x\n", word);
  table->int_free(block);
  table->int_lock(0);
  dbg_trace("scale ok    ");
}
