// Enhancement module state, the post-filter and the starter tables.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "platform/cpu.h"
#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"
#include "video/vutil/surface.h"

namespace {

// Smooths the inner 8-sample block edges of a picture's planes, and holds the settings, starter
// coefficients and kernel table this needs. enh_postprocess_apply checks the two surfaces and runs
// enh_postprocess_kernel on Y, U and V. The kernel reads the shared atomic settings once per
// plane, filters rows from source to destination, and then filters columns in place in the
// destination as soon as eight finished rows surround an edge. A segment's coefficient rows are
// chosen by its pattern of sample differences and by the quantiser group, or come from one shared
// class when classification is off. The loops are reached through a table of function pointers,
// filled on first use from the CPU flags.
std::atomic<int32_t> threshold_index{enh_threshold_initial};
std::atomic<bool> classified{true};
// Stored with release after the rows are repaired and loaded with acquire, so a thread that sees
// true also sees the repaired coefficients.
std::atomic<bool> sanitised{false};

// Indices 0-24 give 8, 25-27 give 10, 28-30 give 11 and 31 gives 12.
constexpr uint8_t threshold_table[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  8,  8,  8,  8,  8,
                                         8, 8, 8, 8, 8, 8, 8, 8, 8, 10, 10, 10, 11, 11, 11, 12};

int32_t limit_index(int32_t index) {
  return index < 0 ? 0 : index > enh_threshold_max ? enh_threshold_max : index;
}

// Filters the segment of eight samples at `p` (step apart) into `out` (step apart): the
// class row of each position applied to the eight inputs.
void filter_segment(const uint8_t* p, ptrdiff_t step, uint8_t* out, ptrdiff_t out_step, int32_t t,
                    int32_t group, bool classify) {
  // The samples are copied out first because the column pass calls this with out equal to p, and
  // the eight outputs all need the unfiltered inputs.
  uint8_t samples[8];
  for (int k = 0; k < 8; ++k) samples[k] = p[k * step];
  // The pattern fills 0..255 and the group selects a bank of 256: pattern 5 in group 2 is class
  // 517. Unclassified filtering uses the block that follows the last bank.
  int32_t c = classify ? enh_segment_pattern(samples, 1, t) + 256 * group : enh_postprocess_classes;
  for (int k = 0; k < 8; ++k)
    out[k * out_step] = enh_apply_row(vutil_enhance_postprocess_coeffs[c][k], samples, 8);
}

// Starter rows of the upscalers, every class alike: bilinear weights in 1/64.
enum tap : int { TL, T, TR, L, X, R, BL, B, BR };
struct starter_tap {
  int tap;
  int8_t weight;
};
struct starter_row {
  starter_tap taps[4];
};
// Products of 3/4 and 1/4 per axis: 36/64 is 3/4 x 3/4, 12/64 is 3/4 x 1/4 and 4/64 is 1/4 x 1/4.
// A row sums to 64, so flat areas keep their level.
constexpr starter_row starter_2x2[enh_2x2_positions] = {
    {{{X, 36}, {T, 12}, {L, 12}, {TL, 4}}}, {{{X, 36}, {T, 12}, {R, 12}, {TR, 4}}},
    {{{X, 36}, {B, 12}, {L, 12}, {BL, 4}}}, {{{X, 36}, {B, 12}, {R, 12}, {BR, 4}}}};
constexpr starter_row starter_15x15[enh_15x15_positions] = {
    {{{X, 64}}}, {{{X, 32}, {R, 32}}}, {{{X, 32}, {B, 32}}}, {{{X, 16}, {R, 16}, {B, 16}, {BR, 16}}}};
constexpr starter_row starter_2x1[enh_2x1_positions] = {{{{X, 48}, {L, 16}}},
                                                        {{{X, 48}, {R, 16}}}};

template <int Positions>
void fill_upscaler(int8_t (&table)[enh_upscale_classes + 1][Positions][enh_upscale_taps],
                   const starter_row (&rows)[Positions]) {
  for (auto& block : table)
    for (int p = 0; p < Positions; ++p) {
      // Clears the whole row, so the taps past the nine neighbours start with no weight.
      std::memset(block[p], 0, enh_upscale_taps);
      // Rows listing fewer than four taps are padded with {0, 0}, which adds nothing to tap 0.
      for (const starter_tap& t : rows[p].taps) block[p][t.tap] += t.weight;
    }
}

}  // namespace

// --- State ---

int32_t enh_set_threshold(int32_t index) {
  int32_t stored = limit_index(index);
  // Relaxed order is enough because the index stands alone and publishes no other data.
  threshold_index.store(stored, std::memory_order_relaxed);
  return stored;
}

int32_t enh_threshold() { return threshold_index.load(std::memory_order_relaxed); }

int32_t enh_threshold_value(int32_t index) { return threshold_table[limit_index(index)]; }

int32_t enh_quantiser_group(int32_t index) {
  // Indices pair up: 1-2 give group 0, 3-4 give group 1, and 15 or more give group 7. Anything
  // below 1 counts as 1.
  int32_t group = ((index < 1 ? 1 : index) - 1) / 2;
  return group > 7 ? 7 : group;
}

void enh_set_classified(bool on) { classified.store(on, std::memory_order_relaxed); }

bool enh_classified() { return classified.load(std::memory_order_relaxed); }

// --- Starter tables ---

void enh_fill_starter(enh_table table) {
  switch (table) {
    case enh_table::postprocess:
      std::memset(vutil_enhance_postprocess_coeffs, 0, sizeof vutil_enhance_postprocess_coeffs);
      // The all-zero rows fail the sum test, so this turns them into pass-through rows and the
      // starter filter leaves the picture unchanged.
      enh_postprocess_sanitise();
      break;
    case enh_table::upscale_2x2:
      fill_upscaler(vutil_enhance_2x2_coeffs, starter_2x2);
      break;
    case enh_table::upscale_15x15:
      fill_upscaler(vutil_enhance_15x15_coeffs, starter_15x15);
      break;
    case enh_table::upscale_2x1:
      fill_upscaler(vutil_enhance_2x1_coeffs, starter_2x1);
      break;
  }
}

void enh_fill_starter_all() {
  for (enh_table table : {enh_table::postprocess, enh_table::upscale_2x2, enh_table::upscale_15x15,
                          enh_table::upscale_2x1})
    enh_fill_starter(table);
}

// --- Post-filter ---

int32_t enh_segment_pattern(const uint8_t* p, ptrdiff_t step, int32_t t) {
  int32_t pattern = 0;
  for (int k = 0; k < 7; ++k)
    if (std::abs(p[k * step] - p[(k + 1) * step]) > t) pattern |= 1 << k;
  int32_t edge = std::abs(p[3 * step] - p[4 * step]);
  // A strong middle step is graded further. With t = 8, a step of 12 sets only bit 3 (8), a step
  // of 20 gives 128 because the xor clears bit 3 again, and a step of 40 gives 8 + 128 = 136.
  if (edge > 2 * t) {
    pattern += 128;
    if (edge < 4 * t) pattern ^= 8;
  }
  return pattern;
}

void enh_postprocess_sanitise() {
  for (auto& block : vutil_enhance_postprocess_coeffs)
    for (int p = 0; p < enh_postprocess_positions; ++p) {
      int sum = 0;
      for (int8_t c : block[p]) sum += c;
      // A sum of 64 is unity gain, and rows within 4 of it are kept. Others are replaced by weight
      // 64 on their own position, which returns the input sample.
      if (sum >= 60 && sum <= 68) continue;
      std::memset(block[p], 0, enh_postprocess_taps);
      block[p][p] = 64;
    }
  sanitised.store(true, std::memory_order_release);
}

void enh_postprocess_kernel(const uint8_t* source, int32_t source_stride, uint8_t* destination,
                            int32_t destination_stride, int32_t width, int32_t height) {
  if (!sanitised.load(std::memory_order_acquire)) enh_postprocess_sanitise();
  int32_t q = enh_threshold();
  int32_t t = enh_threshold_value(q), group = enh_quantiser_group(q);
  bool classify = enh_classified();
  // A segment x-4..x+3 (or y-4..y+3) is filtered only when it lies wholly in the plane; for
  // sizes that are multiples of 8 that is every inner block edge.
  const enh_kernels* kernels = enh_active_kernels();
  // Optional hook: kernels_init resets it to null, so it runs only if a kernel set installed one.
  if (kernels->prepare_segments) kernels->prepare_segments(group);
  bool horizontal = width >= 16;
  // The horizontal pass writes every sample from 4 to the end of the last segment; only the
  // samples outside that span are copied.
  int32_t filtered_end = horizontal ? (width - 4) / 8 * 8 + 4 : 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* from = source + static_cast<ptrdiff_t>(y) * source_stride;
    uint8_t* to = destination + static_cast<ptrdiff_t>(y) * destination_stride;
    if (horizontal) {
      std::memcpy(to, from, 4);
      // For width 22 the segments cover 4..19, so filtered_end is 20 and two samples are copied;
      // for width 20 nothing is left to copy.
      std::memcpy(to + filtered_end, from + filtered_end,
                  static_cast<size_t>(width - filtered_end));
      kernels->row_segments(from, to, width, t, group, classify);
    } else {
      std::memcpy(to, from, static_cast<size_t>(width));
    }
    // The edge above the block row that this row completes.
    int32_t edge = y - 3;
    // Row 11 completes edge 8 and filters rows 4-11, row 19 completes edge 16 and filters rows
    // 12-19. The segments never overlap, so the in-place pass reads only rows that have had the
    // horizontal pass alone.
    if (edge >= 8 && edge % 8 == 0)
      kernels->column_segments(destination + static_cast<ptrdiff_t>(edge - 4) * destination_stride,
                               destination_stride, width, t, group, classify);
  }
}

void enh_row_segments_plain(const uint8_t* from, uint8_t* to, int32_t width, int32_t t,
                            int32_t group, bool classify) {
  for (int32_t x = 8; x + 4 <= width; x += 8)
    filter_segment(from + x - 4, 1, to + x - 4, 1, t, group, classify);
}

void enh_column_segments_plain(uint8_t* top, int32_t stride, int32_t width, int32_t t,
                               int32_t group, bool classify) {
  for (int32_t x = 0; x < width; ++x)
    filter_segment(top + x, stride, top + x, stride, t, group, classify);
}

// --- Kernel selection ---

namespace {

const void* prepare_nothing(const int8_t*, int) { return nullptr; }

void doubling_plain(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                    int32_t out_stride, const int8_t* table, const void*, int positions,
                    bool classified) {
  enh_doubling_span_plain(row, 1, length - 1, stride, out, out_stride, table, positions,
                          classified);
}

// Starts from the plain loops and lets successive levels replace only the entries they provide.
// The order matters: the SSSE3 set installs no prepare of its own and relies on the one from SSE2,
// so a missing lower flag stops the climb.
void kernels_init(enh_kernels* kernels, uint32_t cpu_flags) {
  *kernels = {enh_row_segments_plain, enh_column_segments_plain, nullptr, prepare_nothing,
              doubling_plain};
  if (!(cpu_flags & platform_cpu_sse2)) return;
  enh_kernels_init_sse2(kernels);
  if (!(cpu_flags & platform_cpu_ssse3)) return;
  enh_kernels_init_ssse3(kernels);
  if (!(cpu_flags & platform_cpu_avx2)) return;
  enh_kernels_init_avx2(kernels);
  if (cpu_flags & platform_cpu_avx_vnni) enh_kernels_init_avx_vnni(kernels);
}

enh_kernels active_kernels;
std::once_flag active_once;
std::mutex active_mutex;

}  // namespace

const enh_kernels* enh_active_kernels() {
  std::call_once(active_once, [] { kernels_init(&active_kernels, platform_cpu_flags()); });
  return &active_kernels;
}

void enh_select_kernels(uint32_t cpu_flags) {
  // Uses up the one-time initialisation first; otherwise a later first call to enh_active_kernels
  // would overwrite this selection with the detected one.
  enh_active_kernels();
  std::lock_guard<std::mutex> lock(active_mutex);
  kernels_init(&active_kernels, cpu_flags);
}

int enh_postprocess_apply(const surface* source, surface* destination, int32_t threshold) {
  // Zero keeps the current index, and a negative value is stored as 0. The change is made before
  // the checks, so it persists even when the call returns 0.
  if (threshold != 0) enh_set_threshold(threshold);
  if (!source || !destination || !surface_validate(source, "enh_postprocess src") ||
      !surface_validate(destination, "enh_postprocess dst"))
    return 0;
  if (destination->width != source->width || destination->height != source->height) {
    dbg_printf("Size error\n");
    return 0;
  }
  mmgr_fxns* table = media_allocator();
  // The failing returns all come earlier, so int_lock(1) is matched by the int_lock(0) below.
  table->int_lock(1);
  enh_postprocess_kernel(source->y, source->stride, destination->y, destination->stride,
                         source->width, source->height);
  // Chroma sizes are halved rounding down: a luma width of 45 filters 22 chroma columns.
  enh_postprocess_kernel(source->u, source->chroma_stride, destination->u,
                         destination->chroma_stride, source->width / 2, source->height / 2);
  enh_postprocess_kernel(source->v, source->chroma_stride, destination->v,
                         destination->chroma_stride, source->width / 2, source->height / 2);
  table->int_lock(0);
  surface_hook_barrier(source);
  surface_hook_sync(destination);
  return 1;
}
