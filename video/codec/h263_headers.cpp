// The H.263 encoder's picture and group headers.
#include "video/codec/h263_headers.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "video/codec/bitstream_writer.h"
#include "video/codec/h263_enc_state.h"
#include "video/vutil/surface.h"

namespace {

// Shared by two tables with separate numbering: 352x288 is code 3 among the source formats but
// code 2 in the compact header, so a code from one must never be written through the other.
struct size_code {
  int width;
  int height;
  int code;
};

constexpr size_code source_formats[] = {
    {128, 96, 1}, {176, 144, 2}, {352, 288, 3}, {704, 576, 4}, {1408, 1152, 5}, {0, 0, 0}};

// Size codes of the compact header; other sizes take code 1 and 16-bit dimensions.
constexpr size_code compact_sizes[] = {
    {352, 288, 2}, {176, 144, 3}, {128, 96, 4}, {320, 240, 5}, {160, 120, 6}};

// Options that set OPPTYPE bits 5 to 14, in bit order.
constexpr uint32_t opptype_options[] = {
    h263_option_umv, h263_option_sac, h263_option_ap,  h263_option_aic, h263_option_df,
    h263_option_ss,  h263_option_rps, h263_option_isd, h263_option_aiv, h263_option_mq};

// Pixel aspect ratios of CPFMT codes 1..5 (1:1, 12:11, 10:11, 16:11, 40:33) in 16.16.
constexpr int32_t pixel_aspects[] = {65536, 71493, 59578, 95325, 79437};

// Display aspect marks (flag bits 12-14): pixel aspect numerators per unit of height/width.
constexpr int64_t aspect_4_3 = 87381;
// The display ratio in 16.16: 16 / 9 * 65536 = 116508, rounded down. Multiplied by height and
// divided by width it gives the shape of one pixel.
constexpr int64_t aspect_16_9 = 116508;

// The same 22 bits as the 17-bit group start code followed by a 5-bit zero, so a group header with
// number 0 would read as a picture start.
constexpr uint32_t psc = 0x20;   // 0000 0000 0000 0000 1000 00, 22 bits
constexpr uint32_t gbsc = 0x1;   // 0000 0000 0000 0000 1, 17 bits
constexpr uint32_t psupp_picture_message = 0xE1;  // FTYPE 14, DSIZE 1

// Writes the picture-type fields and folds them into a digest, so that the picture's GFID can
// follow any change of them (H.263 5.2.5).
struct type_writer {
  // Fields sent through put() count as picture type. Those that change from picture to picture,
  // such as the temporal reference and the quantiser, go straight to the bit writer; folding them
  // in would flip the GFID at nearly every picture.
  bitstream_writer* writer;
  uint64_t digest = 0xcbf29ce484222325ull;
  void put(uint32_t value, int bits) {
    bitstream_out_bits(writer, value, bits);
    // An FNV-style step over value and length together. The length (at most 18 here) fits the low
    // 6 bits, so a zero of 1 bit and a zero of 3 bits hash differently.
    digest = (digest ^ ((uint64_t{value} << 6) | uint64_t(bits))) * 0x100000001b3ull;
  }
};

// A document mark replaces the running counter, the highest mark bit winning. Without one the
// counter wraps at 256: picture 300 is sent as 44.
int temporal_reference(const h263_enc_state* state, uint16_t marks) {
  if (marks & 0x40) return 3;
  if (marks & 0x20) return 2;
  if (marks & 0x10) return 1;
  if (marks & 0x08) return 0;
  return static_cast<int>(state->picture_counter & 0xff);
}

}  // namespace

// With the digest marked invalid, the next picture header has nothing to compare against and keeps
// GFID 1.
void h263_enc_state_clear_headers(h263_enc_state* state) {
  state->gfid = 1;
  state->type_digest_valid = 0;
  state->type_digest = 0;
  state->marks_previous = 0;
}

int h263_source_format_of(int width, int height) {
  for (const size_code& format : source_formats)
    if (format.width == width && format.height == height) return format.code;
  return 7;
}

int h263_coded_height(const h263_enc_state* state) { return state->height; }

int h263_source_format_code(const h263_enc_state* state) {
  return h263_source_format_of(state->width, h263_coded_height(state));
}

// Works out the pixel shape in 16.16 from the display aspect and picks the nearest table entry. A
// 720x576 surface with mark 1 gives 576 * 87381 / 720 = 69904, closest to 71493, so code 2.
int h263_pixel_aspect_code(const surface* picture) {
  const int64_t width = picture->width;
  const int64_t height = picture->height;
  const int mark = (picture->flags >> 12) & 7;
  int64_t aspect;
  if (mark == 3) {
    aspect = 65536;
  } else if ((mark == 1 || mark == 2) && width > 0 && height > 0) {
    aspect = height * (mark == 1 ? aspect_4_3 : aspect_16_9) / width;
  } else {
    // Without a usable mark a 4:3 display is assumed: 262144 / 3 is 4/3 in 16.16. The width is
    // raised to at least 1 to avoid a division by zero.
    aspect = height * 262144 / (3 * std::max<int64_t>(width, 1));
  }
  int best = 0;
  // The strict comparison leaves a tie with the lower code.
  for (int i = 1; i < 5; ++i)
    if (std::llabs(aspect - pixel_aspects[i]) < std::llabs(aspect - pixel_aspects[best])) best = i;
  return best + 1;
}

int h263_enc_write_picture_header(h263_enc_state* state) {
  const bool plus = state->option_word & h263_option_plusptype;
  const int format = h263_source_format_code(state);
  // This check has to stay ahead of the first write, since a baseline PTYPE has no field for a
  // custom size and the caller relies on an untouched bitstream.
  if (format == 7 && !plus) return h263_header_error_custom_size;
  bitstream_writer* writer = &state->writer;
  const uint16_t marks = state->input ? state->input->flags & h263_document_marks : 0;
  const bool inter = state->picture_type != 0;
  const uint32_t options = state->option_word;
  const uint32_t frame_options = state->frame_options;

  bitstream_out_bits(writer, psc, 22);
  bitstream_out_bits(writer, static_cast<uint32_t>(temporal_reference(state, marks)), 8);
  type_writer type{writer};
  type.put(0b10, 2);
  type.put(0, 1);  // split screen
  type.put(marks != 0, 1);
  // Freeze release: set on intra pictures and on the first unmarked picture after a marked one. It
  // needs the previous picture's value, so marks_previous is updated only afterwards.
  type.put(!inter || (state->marks_previous && marks == 0), 1);
  state->marks_previous = marks != 0;
  type.put(plus ? 7u : static_cast<uint32_t>(format), 3);
  if (!plus) {
    type.put(inter, 1);
    type.put((options & h263_option_umv) != 0, 1);
    type.put(0, 1);  // SAC
    type.put((options & h263_option_ap) != 0, 1);
    type.put(0, 1);  // PB frames
  } else {
    type.put(0b001, 3);  // UFEP: the optional part in every picture
    // Bit 1 of the 18-bit field is the most significant, so bit n sits at shift 18 - n: the
    // format's three bits end at shift 15, and the ten options run from shift 13 (UMV) down to 4
    // (MQ).
    uint32_t opptype = static_cast<uint32_t>(format == 7 ? 6 : format) << 15;
    opptype |= uint32_t{(frame_options & h263_frame_custom_clock) != 0} << 14;
    for (int i = 0; i < 10; ++i)
      opptype |= uint32_t{(options & opptype_options[i]) != 0} << (13 - i);
    opptype |= 1u << 3;  // bit 15; bits 16-18 zero
    type.put(opptype, 18);
    uint32_t mpptype = uint32_t{inter} << 6;
    mpptype |= uint32_t{(options & h263_option_rpr) != 0} << 5;
    mpptype |= uint32_t{(options & h263_option_rru) != 0} << 4;
    // The decoder rounds half-pel predictions by this bit, so it must match the rounding type the
    // picture is motion compensated with, or the reconstructions drift apart.
    mpptype |= uint32_t{state->rounding_type != 0} << 3;
    mpptype |= 1;  // bit 9
    type.put(mpptype, 9);
    bitstream_out_bits(writer, 0, 1);  // CPM
    if (format == 7) {
      type.put(static_cast<uint32_t>(state->input ? h263_pixel_aspect_code(state->input) : 2), 4);
      // Dimensions go out in units of 4 pixels, the width less one: 640x480 is sent as 159 and
      // 120.
      type.put(static_cast<uint32_t>(state->width / 4 - 1), 9);
      type.put(1, 1);
      type.put(static_cast<uint32_t>(h263_coded_height(state) / 4), 9);
    }
    if (frame_options & h263_frame_custom_clock) {
      // The top bit selects a factor of 1000 or 1001 and the low seven bits are a divisor of 1.8
      // MHz: 36 gives 50 Hz, 158 (128 + 30) gives about 59.94 Hz.
      type.put(state->height == 576 ? 36 : 158, 8);  // CPCFC
      // Bits 8 and 9 of the counter extend the 8-bit temporal reference; counter 300 sends 1 here
      // and 44 there.
      bitstream_out_bits(writer, (state->picture_counter >> 8) & 3, 2);  // ETR
    }
    // UUI: with UMV signalled in OPPTYPE a decoder reads this field before the picture's
    // remaining fields; "1" keeps the motion vectors in the range of Table D.1.
    if (options & h263_option_umv) type.put(1, 1);
  }
  if (options & h263_option_rps) {
    bitstream_out_bits(writer, 0b100, 3);  // RPSMF
    bitstream_out_bits(writer, inter, 1);  // TRPI
    // Only an inter picture names its reference; the TRPI bit just before tells the decoder
    // whether these 10 bits follow.
    if (inter) bitstream_out_bits(writer, static_cast<uint32_t>(state->reference_tr), 10);
    bitstream_out_bits(writer, 0b01, 2);  // BCI
  }
  bitstream_out_bits(writer, static_cast<uint32_t>(state->qp), 5);
  // CPM follows the quantiser in the baseline header, whereas the extended header has already sent
  // it after MPPTYPE.
  if (!plus) bitstream_out_bits(writer, 0, 1);  // CPM
  if (frame_options & (h263_frame_first_field | h263_frame_second_field)) {
    // Each supplemental byte is preceded by a 1 bit, and the final PEI of 0 ends the list. If both
    // field bits are set, the first field wins.
    bitstream_out_bits(writer, 1, 1);
    bitstream_out_bits(writer, psupp_picture_message, 8);
    bitstream_out_bits(writer, 1, 1);
    bitstream_out_bits(writer, (frame_options & h263_frame_first_field) ? 10 : 11, 8);
  }
  bitstream_out_bits(writer, 0, 1);  // PEI

  // GFID alternates between 1 and 2 whenever the type fields differ from the last picture's.
  // Baseline pictures I P P I, otherwise alike, get 1 2 2 1. Group headers read the result, so the
  // picture header must be written before them.
  if (state->type_digest_valid && state->type_digest != type.digest)
    state->gfid = state->gfid == 1 ? 2 : 1;
  if (state->gfid != 1 && state->gfid != 2) state->gfid = 1;
  state->type_digest = type.digest;
  state->type_digest_valid = 1;
  return 0;
}

// Cannot fail, as an unlisted size is spelled out: 42 bits for a listed size, 74 otherwise. It
// ignores document marks and leaves the GFID and its digest alone.
void h263_enc_write_short_picture_header(h263_enc_state* state) {
  bitstream_writer* writer = &state->writer;
  bitstream_out_bits(writer, 1, 17);
  bitstream_out_bits(writer, 0, 5);  // version
  bitstream_out_bits(writer, state->picture_counter & 0xff, 8);
  const int height = h263_coded_height(state);
  const size_code* found = std::find_if(
      std::begin(compact_sizes), std::end(compact_sizes),
      [&](const size_code& size) { return size.width == state->width && size.height == height; });
  if (found != std::end(compact_sizes)) {
    bitstream_out_bits(writer, static_cast<uint32_t>(found->code), 3);
  } else {
    bitstream_out_bits(writer, 1, 3);
    bitstream_out_bits(writer, static_cast<uint32_t>(state->width), 16);
    bitstream_out_bits(writer, static_cast<uint32_t>(height), 16);
  }
  bitstream_out_bits(writer, state->picture_type != 0 ? 0b01 : 0b00, 2);
  bitstream_out_bits(writer, 0, 1);  // deblocking
  bitstream_out_bits(writer, static_cast<uint32_t>(state->qp), 5);
  bitstream_out_bits(writer, 0, 1);  // extra information
}

void h263_enc_write_gob_header(h263_enc_state* state, int group_number) {
  bitstream_writer* writer = &state->writer;
  // Zero stuffing puts the start code on a byte boundary, so it has to come before any bit of the
  // header.
  bitstream_out_align(writer);
  bitstream_out_bits(writer, gbsc, 17);
  bitstream_out_bits(writer, static_cast<uint32_t>(group_number), 5);
  bitstream_out_bits(writer, state->gfid == 2 ? 0b10 : 0b01, 2);
  // Sends the quantiser the state holds at the time of the call, so qp must already be the group's
  // starting value.
  bitstream_out_bits(writer, static_cast<uint32_t>(state->qp), 5);
  if (state->option_word & h263_option_rps) {
    bitstream_out_bits(writer, 0, 1);     // TRI
    bitstream_out_bits(writer, 0, 1);     // TRPI
    bitstream_out_bits(writer, 0b01, 2);  // BCI
  }
  ++state->group_count;
}
