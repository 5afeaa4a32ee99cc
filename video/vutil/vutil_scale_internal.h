// video/vutil/vutil_scale_internal.h: the scaler's kernel table, mode table and coefficient
// tables, shared by its sources, the agreement tests and the benchmark.
#pragma once
#include <cstdint>

// Kernel (x_fraction, xx, y_fraction, yy, source, source_stride, destination,
// destination_stride, width, rows): `source` addresses the sample at the integer part of the
// first output's centre, the fractions are the low 16 bits of that position.
using vutil_scale_kernel_fn = void(int32_t x_fraction, int32_t xx, int32_t y_fraction,
                                   int32_t yy, const uint8_t* source, int source_stride,
                                   uint8_t* destination, int destination_stride, int width,
                                   int rows);

enum vutil_scale_slot : int {
  vutil_scale_slot_copy,
  vutil_scale_slot_half,
  vutil_scale_slot_quarter,
  vutil_scale_slot_half_h,
  vutil_scale_slot_quarter_h,
  vutil_scale_slot_double,
  vutil_scale_slot_vertical,
  vutil_scale_slot_general,
  vutil_scale_slot_finish,
  vutil_scale_slot_count,
};

// A doubling pass followed by the general kernel's pass over one plane, fused row by row:
// each doubled line is made once, filtered across at once and mixed into the output lines
// that need it, so no doubled plane is written or read back. Gives the two passes' bytes
// exactly where vutil_scale_plane_doubles_then_general holds; `work` holds its line buffers
// (vutil_scale_double_general_work_bytes of them).
using vutil_scale_double_general_fn = void(const uint8_t* source, int source_stride,
                                           int source_width, int source_height,
                                           uint8_t* destination, int destination_stride,
                                           int destination_width, int destination_height,
                                           uint8_t* work);

struct vutil_scale_kernels {
  vutil_scale_kernel_fn* kernel[vutil_scale_slot_count];
  // Null where the level has no fused body: the two passes go through a temporary.
  vutil_scale_double_general_fn* double_general;
};

// Plain references in every slot, then the SSE2 bodies where `cpu_flags` has SSE2, then the
// SSSE3 ones where it also has SSSE3, then the AVX2 ones where it also has AVX2, then the
// AVX-VNNI one where it also has AVX-VNNI. SIMD bodies may read up to 16 bytes past the last
// sample a line's outputs need (the scaler's windows lie inside its work block).
void vutil_scale_kernels_init(vutil_scale_kernels* table, uint32_t cpu_flags);
// The bodies of one level (the slots they replace).
void vutil_scale_kernels_init_sse2(vutil_scale_kernels* table);
void vutil_scale_kernels_init_ssse3(vutil_scale_kernels* table);
void vutil_scale_kernels_init_avx2(vutil_scale_kernels* table);
void vutil_scale_kernels_init_avx_vnni(vutil_scale_kernels* table);
// The table the scaler uses: built from platform_cpu_flags() on first use; tests and tools
// rebuild it from other flags.
const vutil_scale_kernels* vutil_scale_active_kernels();
void vutil_scale_select_kernels(uint32_t cpu_flags);

vutil_scale_kernel_fn vutil_scale_copy, vutil_scale_half, vutil_scale_quarter,
    vutil_scale_half_h, vutil_scale_quarter_h, vutil_scale_double, vutil_scale_vertical,
    vutil_scale_general, vutil_scale_finish;

// Whether a plane of source_width x source_height, doubled both ways and then scaled to
// destination_width x destination_height, takes the doubling row and then the general row
// over whole runs of 16 columns, so that the fused body gives the two passes' bytes.
bool vutil_scale_plane_doubles_then_general(int source_width, int source_height,
                                            int destination_width, int destination_height,
                                            int work_bytes);
// The widest destination plane the fused body takes.
constexpr int vutil_scale_double_general_width_max = 2048;
// The work bytes the fused body needs for these widths.
int vutil_scale_double_general_work_bytes(int source_width, int destination_width);
// Reports the plane pass vutil_scale_plane would make (its mode row and tables).
void vutil_scale_plane_notify(int source_width, int source_height, int destination_width,
                              int destination_height);

// One row of `scale_modes`: ratios in 16.16, min <= ratio < max.
struct scale_mode {
  int32_t x_min, x_max, y_min, y_max;
  vutil_scale_slot first_pass, second_pass;
  int mask;
  int no_comb;  // 1: no comb filter for this row
};
constexpr int scale_mode_count = 8;
extern const scale_mode scale_modes[scale_mode_count];
// The first row containing both ratios, or -1.
int vutil_scale_find_mode(int32_t xx, int32_t yy);

// Coefficient tables: index 0-6 the prototype tables, 7 the B-spline table.
constexpr int vutil_scale_table_count = 8;
constexpr int vutil_scale_table_b = 7;
constexpr int vutil_scale_phases = 64;
using vutil_scale_table = int16_t[vutil_scale_phases][4];
// Which table a ratio selects.
int vutil_scale_table_index(int32_t ratio);
// The built tables (building them first if needed).
const vutil_scale_table* vutil_scale_tables();

// What a scaling did, for tests: plane passes (mode row, table of xx and yy) and
// temporaries (name and size). Null: nobody listens.
struct vutil_scale_event {
  const char* temporary;  // null for a plane pass
  int source_width, source_height, destination_width, destination_height;
  int mode;
  int x_table, y_table;
};
using vutil_scale_observer_fn = void (*)(const vutil_scale_event& event, void* context);
void vutil_scale_set_observer(vutil_scale_observer_fn observer, void* context);
void vutil_scale_notify(const vutil_scale_event& event);
