// The classified upscalers (2 x 2, 3/2 x 3/2, 2 x 1), their row kernels and plane driver,
// and the dispatcher that picks a filter by size ratio.
#include <algorithm>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"
#include "video/vutil/filter_memory.h"
#include "video/vutil/surface.h"

namespace {

// Twelve divides by the one or two source rows a kernel call takes, and gives whole output strips:
// 24 rows at 2/1 and 18 at 3/2. A strip height that was odd would split a 3/2 row pair between two
// strips.
constexpr int strip_rows = 12;

// The neighbourhood is mirrored before it is classified, so the class and the coefficients both
// refer to the mirrored samples. That lets one coefficient set serve all four samples of a 2 x 2
// source block; position picks the row of taps within the class.
uint8_t filter_15x15(const uint8_t (&n)[enh_upscale_taps], const int (&mirror)[9], int position) {
  uint8_t m[9];
  enh_mirror(n, mirror, m);
  int32_t c = enh_upscale_class_rule(m, enh_classified());
  return enh_apply_row(vutil_enhance_15x15_coeffs[c][position], m, 9);
}

// --- Plane driver ---

struct upscaler {
  const char* name;           // "enhance_2x2" ...
  const char* size_message;   // printed on a size mismatch
  int out_num, out_den;       // output size = input x num / den in each direction it scales
  bool scales_height;
  int rows_per_call;          // source rows per kernel call
  const void* coefficients;   // handed to media_hook_nop first, or null
  size_t coefficient_bytes;
  void (*kernel)(const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, int32_t);
  const int8_t* doubling_table;  // doubling filters: their table and positions per class (the
  int doubling_positions;        // kernel table runs them); null and 0 for the others
};

// Declared early because upscale_plane calls it. The definition sits in the second unnamed
// namespace below, which is the same namespace within one source file.
void doubling_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                  int32_t out_stride, int32_t edge, const int8_t* table, int positions,
                  const enh_kernels* kernels, const void* prepared);

// Streams one plane (a x b) through the double buffers in strips of 12 source rows; the
// strips load only rows inside the plane (a row above the first or below the last never
// reaches an output: those rows take the edge path).
void upscale_plane(const upscaler& f, mmgr_fxns* table, const uint8_t* source,
                   int32_t source_stride, int32_t a, int32_t b, uint8_t* destination,
                   int32_t destination_stride, const enh_kernels* kernels, const void* prepared) {
  if (a <= 0 || b <= 0) return;
  int32_t out_width = a * f.out_num / f.out_den;
  // Sized for a full strip even when the plane is shorter: at 3/2 a strip gives 12 x 3 / 2 = 18
  // output rows, while 2 x 1 keeps 12.
  int32_t out_rows_per_strip = f.scales_height ? strip_rows * f.out_num / f.out_den : strip_rows;
  int32_t out_bytes = out_rows_per_strip * out_width;
  int32_t output_size = double_buffer_size(out_bytes);
  // The two extra rows hold the neighbour above and the neighbour below the strip, which the
  // filters read for its first and last rows.
  int32_t input_size = double_buffer_size_traced((strip_rows + 2) * a);
  // One allocation holds both double buffers, output first. output_size is a multiple of 32, so
  // the input header behind it keeps the alignment of the block, which the init functions check to
  // 8 bytes.
  auto* block = static_cast<uint8_t*>(table->int_alloc(static_cast<size_t>(output_size + input_size)));
  if (!block)
    os_exitf("Could not allocate imem sz %d %d in %s\n", output_size, input_size, f.name);
  double_buffer* out = double_buffer_out_init(out_bytes, block);
  double_buffer* in = double_buffer_init((strip_rows + 2) * a, block + output_size);
  if (f.coefficients) media_hook_nop(f.coefficients, f.coefficient_bytes);

  // Rows first..last of the plane go into an input half; source row r sits at
  // half + (r - first) x a.
  auto load = [&](int32_t s, int32_t l) {
    // Clamping keeps the load inside the plane. With b = 36, the strip at s = 0 loads rows 0 to 12
    // (13 rows), the one at 12 loads 11 to 24 (14 rows), and the one at 24 loads 23 to 35 (13
    // rows).
    int32_t first = std::max(s - 1, 0), last = std::min(s + l, b - 1);
    // Page-in packs rows at a rounded down to 4, while the kernels step through them by a, so a
    // must be a multiple of 4. The width multiples passed to run_upscaler guarantee this for the
    // half-width chroma planes too.
    double_buffer_page_in(in, source + static_cast<ptrdiff_t>(first) * source_stride, a,
                          last - first + 1, source_stride);
    return first;
  };
  // Primes the first input half; from then on each pass of the loop loads the strip that the
  // following pass will filter.
  int32_t loaded_first = load(0, std::min(strip_rows, b));
  for (int32_t s = 0; s < b; s += strip_rows) {
    int32_t l = std::min(strip_rows, b - s);
    uint8_t* output = double_buffer_get_current(out, nullptr);
    // Must be fetched before the next load: page-in flips the index, and after it this call would
    // return the half of the next strip. The load then fills the opposite half, so this pointer
    // stays valid during filtering.
    uint8_t* input = double_buffer_get_other(in, nullptr);
    // Saved before load replaces it, because the row offsets below belong to the strip being
    // filtered and not to the one being loaded.
    int32_t first = loaded_first;
    if (s + l < b) loaded_first = load(s + l, std::min(strip_rows, b - s - l));
    // Output rows made by one kernel call: 1 x 2 / 1 = 2 for 2 x 2, 2 x 3 / 2 = 3 for 3/2 x 3/2,
    // and 1 for 2 x 1.
    int32_t out_rows_per_call = f.scales_height ? f.rows_per_call * f.out_num / f.out_den : 1;
    for (int32_t r = 0; r < l; r += f.rows_per_call) {
      int32_t y = s + r;
      // The first and last kernel calls of the plane have no row above or below to read. With two
      // rows per call and b = 24, the calls at y = 0 and y = 22 are edges.
      int32_t edge = y == 0 || y + f.rows_per_call >= b;
      // Turns a plane row into a row of the loaded half: at s = 12 the half starts at row 11, so y
      // = 12 is its second row. The row above is then at in_row - a.
      const uint8_t* in_row = input + static_cast<ptrdiff_t>(y - first) * a;
      uint8_t* out_row =
          output + static_cast<ptrdiff_t>(r / f.rows_per_call) * out_rows_per_call * out_width;
      if (f.doubling_positions)
        doubling_row(in_row, a, a, out_row, out_width, edge, f.doubling_table, f.doubling_positions,
                     kernels, prepared);
      else
        f.kernel(in_row, a, a, out_row, out_width, edge);
    }
    // Strip starts are multiples of 12, so the division is exact: source row 24 maps to output row
    // 36 at 3/2. A short last strip scales alike, 8 source rows giving 12.
    int32_t out_row = f.scales_height ? s * f.out_num / f.out_den : s;
    int32_t out_rows = f.scales_height ? l * f.out_num / f.out_den : l;
    double_buffer_page_out(out, destination + static_cast<ptrdiff_t>(out_row) * destination_stride,
                           out_width, out_rows, destination_stride);
  }
  // Both buffers are waited on before the block is freed, since their headers and halves live
  // inside it.
  double_buffer_wait(in);
  double_buffer_out_wait(out);
  table->int_free(block);
}

// Zero and negative sizes fail here, although 0 % of would be 0.
bool multiple(int32_t value, int32_t of) { return value > 0 && value % of == 0; }

// Returns 1 when all three planes were written and 0 when a surface or size is refused. The checks
// come before any allocation or write, so a refusal leaves the destination pixels as they were.
int run_upscaler(const upscaler& f, const surface* source, surface* destination,
                 int32_t width_multiple, int32_t height_multiple) {
  if (!source || !destination || !surface_validate(source, f.name) ||
      !surface_validate(destination, f.name))
    return 0;
  int32_t a = source->width, b = source->height;
  int32_t want_width = a * f.out_num / f.out_den;
  int32_t want_height = f.scales_height ? b * f.out_num / f.out_den : b;
  // Strides must be multiples of 4 because the page copies round them down to 4: a stride of 722
  // would be walked as 720 and each row would drift by two bytes.
  if (!multiple(a, width_multiple) || !multiple(b, height_multiple) ||
      destination->width != want_width || destination->height != want_height ||
      source->stride % 4 || source->chroma_stride % 4 || destination->stride % 4 ||
      destination->chroma_stride % 4) {
    dbg_printf("%s", f.size_message);
    return 0;
  }
  mmgr_fxns* table = media_allocator();
  // Paired with int_lock(0) after the third plane. There is no return between the two, and an
  // early exit added here would have to release the lock itself.
  table->int_lock(1);
  // The doubling tables are readied once for the three planes.
  const enh_kernels* kernels = enh_active_kernels();
  // Stays null for the 3/2 filter, whose kernel takes no prepared table.
  const void* prepared =
      f.doubling_positions ? kernels->prepare(f.doubling_table, f.doubling_positions) : nullptr;
  upscale_plane(f, table, source->y, source->stride, a, b, destination->y, destination->stride,
                kernels, prepared);
  upscale_plane(f, table, source->u, source->chroma_stride, a / 2, b / 2, destination->u,
                destination->chroma_stride, kernels, prepared);
  upscale_plane(f, table, source->v, source->chroma_stride, a / 2, b / 2, destination->v,
                destination->chroma_stride, kernels, prepared);
  table->int_lock(0);
  surface_hook_barrier(source);
  surface_hook_sync(destination);
  return 1;
}

// As its position count is not zero, upscale_plane sends the rows to doubling_row with the active
// kernels and does not call the kernel pointer given here.
const upscaler upscaler_2x2 = {"enhance_2x2", "Size error\n", 2, 1, true, 1,
                               vutil_enhance_2x2_coeffs, sizeof vutil_enhance_2x2_coeffs,
                               enhance_2x2_row, &vutil_enhance_2x2_coeffs[0][0][0],
                               enh_2x2_positions};
// The null table and zero positions make upscale_plane call enhance_15x15_rows through the kernel
// pointer, two source rows at a time.
const upscaler upscaler_15x15 = {"enhance_15x15", "enhance_15x15 Size error\n", 3, 2, true, 2,
                                 vutil_enhance_15x15_coeffs, sizeof vutil_enhance_15x15_coeffs,
                                 enhance_15x15_rows, nullptr, 0};
const upscaler upscaler_2x1 = {"enhance_2x1", "Size error\n", 2, 1, false, 1, nullptr, 0,
                               enhance_2x1_row, &vutil_enhance_2x1_coeffs[0][0][0],
                               enh_2x1_positions};

}  // namespace

// Takes an already gathered neighbourhood, and applies the same rule and the same enh_classified()
// setting as the filters here.
int32_t enh_upscale_class(const uint8_t* n) { return enh_upscale_class_rule(n, enh_classified()); }

// --- Row kernels ---

namespace {

// One source row into positions / 2 output rows of twice its length (2x2: two, 2x1: one):
// edge rows and the outer columns repeat the source sample; the rest take positions 2r and
// 2r + 1 of their class for output row r, through `kernels` (null: the plain loop).
void doubling_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                  int32_t out_stride, int32_t edge, const int8_t* table, int positions,
                  const enh_kernels* kernels, const void* prepared) {
  auto copy = [&](int32_t x) {
    for (int r = 0; r < positions / 2; ++r)
      out[r * out_stride + 2 * x] = out[r * out_stride + 2 * x + 1] = row[x];
  };
  // With fewer than three samples there is no inner column, so the whole row is repeated just like
  // an edge row.
  if (edge || length < 3) {
    // Each sample twice, a row at a time (a loop the compiler widens).
    for (int r = 0; r < positions / 2; ++r) {
      uint8_t* to = out + r * out_stride;
      for (int32_t x = 0; x < length; ++x) to[2 * x] = to[2 * x + 1] = row[x];
    }
    return;
  }
  // The outer columns lack a neighbour on one side, so they are copied, and the filters below
  // cover only columns 1 to length - 2.
  copy(0);
  copy(length - 1);
  if (kernels)
    kernels->doubling(row, length, stride, out, out_stride, table, prepared, positions,
                      enh_classified());
  else
    enh_doubling_span_plain(row, 1, length - 1, stride, out, out_stride, table, positions,
                            enh_classified());
}

}  // namespace

// Filters the half-open range from..to and does no edge handling itself. The caller must keep the
// range off the outer columns and supply valid rows above and below.
void enh_doubling_span_plain(const uint8_t* row, int32_t from, int32_t to, int32_t stride,
                             uint8_t* out, int32_t out_stride, const int8_t* table, int positions,
                             bool classified) {
  uint8_t n[enh_upscale_taps];
  for (int32_t x = from; x < to; ++x) {
    enh_upscale_gather(row, x, stride, n);
    // The table is laid out by class, then position, then tap. With 4 positions and 9 taps, class
    // 5 starts at entry 5 x 4 x 9 = 180.
    const int8_t* rows =
        table + enh_upscale_class_rule(n, classified) * positions * enh_upscale_taps;
    for (int r = 0; r < positions / 2; ++r) {
      // Output row r uses the pair of positions 2r and 2r + 1 for its left and right sample, so
      // row 1 takes positions 2 and 3.
      out[r * out_stride + 2 * x] = enh_apply_row(rows + 2 * r * enh_upscale_taps, n, enh_upscale_taps);
      out[r * out_stride + 2 * x + 1] =
          enh_apply_row(rows + (2 * r + 1) * enh_upscale_taps, n, enh_upscale_taps);
    }
  }
}

// The null kernels argument selects the plain loop, so this entry point needs no prepared table.
// `stride` must reach valid rows on both sides unless edge is set.
void enhance_2x2_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                     int32_t out_stride, int32_t edge) {
  doubling_row(row, length, stride, out, out_stride, edge, &vutil_enhance_2x2_coeffs[0][0][0],
               enh_2x2_positions, nullptr, nullptr);
}

void enhance_2x1_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                     int32_t out_stride, int32_t edge) {
  doubling_row(row, length, stride, out, out_stride, edge, &vutil_enhance_2x1_coeffs[0][0][0],
               enh_2x1_positions, nullptr, nullptr);
}

// Turns a 2 x 2 source block into 3 x 3 outputs by copying the corners and averaging between them,
// rounding down. For a = 10, b = 13, c = 20, d = 22 the rows are 10 11 13, 15 16 17 and 20 21 22.
// It reads only these four samples, so it also works at the plane border.
void enhance_15x15_block_plain(const uint8_t* source, int32_t source_stride, uint8_t* out,
                               int32_t out_stride) {
  int a = source[0], b = source[1], c = source[source_stride], d = source[source_stride + 1];
  uint8_t* r1 = out + out_stride;
  uint8_t* r2 = r1 + out_stride;
  out[0] = static_cast<uint8_t>(a);
  out[1] = static_cast<uint8_t>((a + b) >> 1);
  out[2] = static_cast<uint8_t>(b);
  r1[0] = static_cast<uint8_t>((a + c) >> 1);
  r1[1] = static_cast<uint8_t>((a + b + c + d) >> 2);
  r1[2] = static_cast<uint8_t>((b + d) >> 1);
  r2[0] = static_cast<uint8_t>(c);
  r2[1] = static_cast<uint8_t>((c + d) >> 1);
  r2[2] = static_cast<uint8_t>(d);
}

void enhance_15x15_rows(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                        int32_t out_stride, int32_t edge) {
  for (int32_t j = 0; j + 1 < length; j += 2) {
    // Each source pair becomes three output columns, so the pair at j = 4 starts at output column
    // 6.
    uint8_t* block = out + 3 * j / 2;
    // Blocks touching the border of the plane would need samples outside it, so they take the
    // plain averages.
    if (edge || j == 0 || j == length - 2) {
      enhance_15x15_block_plain(row + j, stride, block, out_stride);
      continue;
    }
    uint8_t na[enh_upscale_taps], nb[enh_upscale_taps], nc[enh_upscale_taps], nd[enh_upscale_taps];
    enh_upscale_gather(row, j, stride, na);
    enh_upscale_gather(row, j + 1, stride, nb);
    // The lower pair is gathered around the second source row, so its neighbourhood reaches the
    // row after the pair. That is the extra row the strip load keeps below.
    enh_upscale_gather(row + stride, j, stride, nc);
    enh_upscale_gather(row + stride, j + 1, stride, nd);
    uint8_t* r1 = block + out_stride;
    uint8_t* r2 = r1 + out_stride;
    // The nine outputs are shared out by nearest sample: four come from the upper left, two each
    // from the upper right and lower left, and one from the lower right. Positions 0 to 3 mean the
    // corner, the horizontal middle, the vertical middle and the centre.
    block[0] = filter_15x15(na, enh_mirror_none, 0);
    block[1] = filter_15x15(na, enh_mirror_none, 1);
    r1[0] = filter_15x15(na, enh_mirror_none, 2);
    r1[1] = filter_15x15(na, enh_mirror_none, 3);
    // Mirrored left to right, position 0 becomes the upper right corner and position 2 the middle
    // of the right side.
    block[2] = filter_15x15(nb, enh_mirror_left_right, 0);
    r1[2] = filter_15x15(nb, enh_mirror_left_right, 2);
    r2[0] = filter_15x15(nc, enh_mirror_top_bottom, 0);
    r2[1] = filter_15x15(nc, enh_mirror_top_bottom, 1);
    r2[2] = filter_15x15(nd, enh_mirror_both, 0);
  }
}

// --- Upscalers and dispatch ---

int enhance_2x2(const surface* source, surface* destination) {
  // A width multiple of 8 leaves chroma rows a multiple of 4, which the word copies need; an even
  // height gives chroma whole rows.
  return run_upscaler(upscaler_2x2, source, destination, 8, 2);
}

int enhance_15x15(const surface* source, surface* destination) {
  // A width of 16 gives 8 chroma samples and 12 output bytes, a whole number of words; a width of
  // 8 would give 6, and the copy would drop two. A height multiple of 4 keeps the chroma rows in
  // pairs.
  return run_upscaler(upscaler_15x15, source, destination, 16, 4);
}

int enhance_2x1(const surface* source, surface* destination) {
  return run_upscaler(upscaler_2x1, source, destination, 8, 2);
}

int enh_upscale_dispatch(const surface* source, surface* destination) {
  if (!source || !destination) return 0;
  int32_t w = source->width, h = source->height, W = destination->width, H = destination->height;
  if (W == w && H == h) return enh_postprocess_apply(source, destination, 0);
  if (W == 2 * w && H == 2 * h) return enhance_2x2(source, destination);
  // Multiplying across avoids rounding: 5 to 7 is refused because 14 is not 15, while 5 x 3 / 2 in
  // integers would have matched.
  if (2 * W == 3 * w && 2 * H == 3 * h) return enhance_15x15(source, destination);
  if (W == 2 * w && H == h) return enhance_2x1(source, destination);
  // Any other ratio, such as a reduction or a change of height alone, is refused without touching
  // the destination.
  return 0;
}

int enh_upscale_dispatch_alt(const surface* source, surface* destination) {
  return enh_upscale_dispatch(source, destination);
}
