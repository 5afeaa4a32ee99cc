// video/h264/h264_intra_pred.h: intra prediction of H.264 Baseline (ITU-T H.264 8.3 for 8-bit
// 4:2:0): Intra_4x4 (9 modes), Intra_16x16 (4 modes) and chroma (4 modes, both planes).
// The encoder and decoder share the sample arithmetic; they differ only in what they report
// about missing neighbours, a template argument of the reference bodies.
// Threads: tables are filled once by h264_intra_pred_init and are read-only afterwards; the
// kernels have no state, so any thread may call them on its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_side.h"

// Neighbour availability, passed as a mask.
constexpr unsigned h264_intra_top = 1u << 0;
constexpr unsigned h264_intra_top_right = 1u << 1;  // Intra_4x4 only
constexpr unsigned h264_intra_top_left = 1u << 2;
constexpr unsigned h264_intra_left = 1u << 3;

constexpr int h264_intra_4x4_stride = 16;  // the 4x4 prediction's destination stride

// Intra_4x4: `top` holds 8 samples (4 top, then 4 top-right) and top[-1] is the top-left
// sample; `left` 4 samples. Modes 3..8 substitute missing samples (128 for a missing top row,
// left column or top-left sample; the last top sample for missing top-right samples), so every
// mode 0..8 writes. Returns 0, or 1 when the mode is above 8 or (decoder) needs a missing
// neighbour.
using h264_intra_4x4_fn = int(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                              int mode);
// The SADs of the nine Intra_4x4 predictions of a block against the 4x4 `source` block, by
// mode, and the predictions themselves (rows of 4 samples, one after the other): the encoder's
// analysis measures every mode and codes the chosen one from its prediction here. Every mode
// is formed from the substituted neighbours (modes 0 and 1 too, so a mode whose neighbours are
// missing still gets a figure; callers skip such modes), so a mode whose neighbours `available`
// holds is predicted as intra_4x4 predicts it. Reads only the neighbours `available` holds.
using h264_intra_4x4_sads_fn = void(const uint8_t* top, const uint8_t* left, unsigned available,
                                    const uint8_t* source, ptrdiff_t source_stride, int sads[9],
                                    uint8_t predictions[9][16]);
// Intra_16x16 (mode 3 and above: plane): top[0..15] with top[-1] the top-left sample, left
// 16 samples. Vertical and horizontal copy the given samples; plane writes nothing without all
// three neighbours. Returns 0 (encoder), or 1 when the mode needs a missing neighbour (decoder).
using h264_intra_16x16_fn = int(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                                ptrdiff_t stride, int mode);
// The encoder's Intra_16x16 analysis of a 16x16 source block: the SADs of the predictions
// `available` allows (DC always, horizontal with the left column, vertical with the top row,
// plane with all three neighbours), measured without forming them. Returns the lowest and
// stores its mode (0 vertical, 1 horizontal, 2 DC, 3 plane); ties go to DC, then horizontal,
// then vertical (a later mode wins only when strictly lower). `top` as for Intra_16x16; the
// left column is read where it lies, sample y at left[y * left_stride], so the caller gathers
// nothing. Reads only the neighbours `available` holds.
using h264_intra_16x16_analysis_fn = int(const uint8_t* top, const uint8_t* left, ptrdiff_t left_stride,
                                         unsigned available, const uint8_t* source, ptrdiff_t source_stride,
                                         int* mode);
// One chroma plane's 8x8 DC or plane prediction (top[-1] the top-left sample). Plane writes
// nothing without the top, left and top-left samples.
using h264_intra_chroma_plane_fn = void(const uint8_t* top, const uint8_t* left, unsigned available,
                                        uint8_t* destination, ptrdiff_t stride);

struct h264_intra_pred_table {
  h264_intra_4x4_fn* intra_4x4;
  h264_intra_4x4_sads_fn* intra_4x4_sads;
  h264_intra_16x16_fn* intra_16x16;
  h264_intra_16x16_analysis_fn* intra_16x16_analysis;  // encoder only; every side's table has it
  h264_intra_chroma_plane_fn* chroma_dc;
  h264_intra_chroma_plane_fn* chroma_plane;
};

// Reference bodies (Intra_16x16 and chroma: h264_intra_pred_internal.h over scalar fills).
template <h264_side Side>
int h264_intra_4x4_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination, int mode);
void h264_intra_4x4_sads_ref(const uint8_t* top, const uint8_t* left, unsigned available, const uint8_t* source,
                             ptrdiff_t source_stride, int sads[9], uint8_t predictions[9][16]);
int h264_intra_16x16_analysis_ref(const uint8_t* top, const uint8_t* left, ptrdiff_t left_stride, unsigned available,
                                  const uint8_t* source, ptrdiff_t source_stride, int* mode);
// Reference bodies of `side` in every slot, then SIMD bodies for each level `cpu_flags` holds.
void h264_intra_pred_init(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags);

// Chroma prediction of both planes: 0 DC, 1 horizontal (only with the left column), 2 vertical
// (only with the top row), 3 plane (only with all three neighbours); a mode that cannot write,
// or a mode above 3, leaves the destinations as they were. Nothing is reported.
void h264_intra_chroma(const h264_intra_pred_table* table, int mode, const uint8_t* cb_top, const uint8_t* cb_left,
                       const uint8_t* cr_top, const uint8_t* cr_left, unsigned available, uint8_t* cb_destination,
                       uint8_t* cr_destination, ptrdiff_t stride);

// The named operations over a side's table (the side's reporting rules are the table's).
inline int h264_intra_4x4(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                          unsigned available, uint8_t* destination, int mode) {
  return table->intra_4x4(top, left, available, destination, mode);
}
inline void h264_intra_4x4_sads(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                                unsigned available, const uint8_t* source, ptrdiff_t source_stride, int sads[9],
                                uint8_t predictions[9][16]) {
  table->intra_4x4_sads(top, left, available, source, source_stride, sads, predictions);
}
inline int h264_intra_16x16(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                            unsigned available, uint8_t* destination, ptrdiff_t stride, int mode) {
  return table->intra_16x16(top, left, available, destination, stride, mode);
}
inline int h264_intra_16x16_analysis(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                                     ptrdiff_t left_stride, unsigned available, const uint8_t* source,
                                     ptrdiff_t source_stride, int* mode) {
  return table->intra_16x16_analysis(top, left, left_stride, available, source, source_stride, mode);
}
// The two per-plane parts of h264_intra_chroma.
inline void h264_intra_chroma_dc(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                                 unsigned available, uint8_t* destination, ptrdiff_t stride) {
  table->chroma_dc(top, left, available, destination, stride);
}
inline void h264_intra_chroma_plane(const h264_intra_pred_table* table, const uint8_t* top, const uint8_t* left,
                                    unsigned available, uint8_t* destination, ptrdiff_t stride) {
  table->chroma_plane(top, left, available, destination, stride);
}
