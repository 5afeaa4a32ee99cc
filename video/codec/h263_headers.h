// video/codec/h263_headers.h: the H.263 encoder's header writers (ITU-T H.263 5.1, 5.2 and
// the PLUSPTYPE header of version 2 with the Annex N fields, a supplemental picture message
// for interlaced fields), the compact picture header of encoder variant 2, the group-of-blocks
// header, and the source-format and pixel-aspect codes they use.
// Threads: the encoder's thread; the writers change only the state they are given.
#pragma once
#include <cstdint>

struct surface;
struct h263_enc_state;

// Result of h263_enc_write_picture_header for a custom size without PLUSPTYPE.
constexpr int h263_header_error_custom_size = 10;

// 1 sub-QCIF, 2 QCIF, 3 CIF, 4 4CIF, 5 16CIF, 7 any other size, 0 for 0 x 0.
int h263_source_format_of(int width, int height);
// The source format of the state's picture.
int h263_source_format_code(const h263_enc_state* state);
// The lines the header announces: always the whole picture's. A band is placed by its group
// numbers within the whole picture, so a header announcing only the band's lines would leave
// the bands below it outside the picture.
int h263_coded_height(const h263_enc_state* state);
// The CPFMT pixel aspect code 1..5 of a surface.
int h263_pixel_aspect_code(const surface* picture);

// The picture header (baseline PTYPE, or PLUSPTYPE with option 0x1): 0, or
// h263_header_error_custom_size before anything is written.
[[nodiscard]] int h263_enc_write_picture_header(h263_enc_state* state);
// The compact header of variant 2.
void h263_enc_write_short_picture_header(h263_enc_state* state);
// Zero bits to the byte boundary, then the group header; counts the group.
void h263_enc_write_gob_header(h263_enc_state* state, int group_number);
