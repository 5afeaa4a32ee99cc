// The training passes over example pictures, their sample collectors, the sharpening of the
// upscalers' targets and the four filters' training objects and header writers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/base/alg.h"
#include "media/base/media_random.h"
#include "media/base/os.h"
#include "media/base/venc_commands.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/codec/h263_alg.h"
#include "video/codec/h263_enc_state.h"
#include "video/codec/rate_control.h"
#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"
#include "video/training/enhance_training.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

namespace {

// --- The four filters' training objects ---

struct filter_training {
  const char* name;
  // The live table has classes + 1 blocks, each with positions rows of taps bytes; the additional
  // block belongs to the default class.
  int32_t classes, positions, taps;
  enh_classifier classifier;
  // Points at the first element of the three-dimensional live table, so generation can write it as
  // one flat run of bytes whatever the filter's dimensions.
  int8_t* table;
  const char* file;  // named after the table
  const char* guard;
  // Null until the first sample arrives. That null is what the header writers take as "no
  // samples".
  enh_training* training;
};

// The rows stand in the order of filter_index, which is used as a plain subscript. A row moved
// here without its enumerator would send samples to another filter's classifier and table.
filter_training filters[] = {
    {"enhpostprocess", enh_postprocess_classes, enh_postprocess_positions, enh_postprocess_taps,
     enh_classify, &vutil_enhance_postprocess_coeffs[0][0][0], "vutil_enhance_postprocess_coeffs.h",
     "__ENHANCE_postprocess_COEFFS_H", nullptr},
    {"enh2x2", enh_upscale_classes, enh_2x2_positions, enh_upscale_taps, enh_classify_default,
     &vutil_enhance_2x2_coeffs[0][0][0], "vutil_enhance_2x2_coeffs.h", "__ENHANCE_2x2_COEFFS_H",
     nullptr},
    {"enh15x15", enh_upscale_classes, enh_15x15_positions, enh_upscale_taps, enh_classify_default,
     &vutil_enhance_15x15_coeffs[0][0][0], "vutil_enhance_15x15_coeffs.h",
     "__ENHANCE_15x15_COEFFS_H", nullptr},
    {"enh2x1", enh_upscale_classes, enh_2x1_positions, enh_upscale_taps, enh_classify_default,
     &vutil_enhance_2x1_coeffs[0][0][0], "vutil_enhance_2x1_coeffs.h", "__ENHANCE_2x1_COEFFS_H",
     nullptr},
};
enum filter_index { postprocess_filter, filter_2x2, filter_15x15, filter_2x1 };

// Creates the filter's training object on the first sample and hands every sample on to it. The
// sample must hold taps + positions bytes, inputs first. The line after the creation uses the
// object at once, so it depends on os_exitf not returning when memory failed.
void add_sample(filter_index index, const uint8_t* sample) {
  filter_training& f = filters[index];
  if (!f.training) {
    f.training = enh_training_create(f.name, f.classes, f.positions, f.taps, f.classifier);
    if (!f.training) os_exitf("%s: no memory for the training object\n", f.name);
  }
  enh_training_add_sample(f.training, sample);
}

// Without a training object the function leaves before it touches the live table, so coefficients
// already in use stay as they are. With one, generation overwrites the table and then writes the
// file into the directory, which must already exist.
int write_header(filter_index index, const char* directory) {
  filter_training& f = filters[index];
  if (!f.training) {
    std::printf("%s: no samples: no coefficients generated\n", f.name);
    std::fflush(stdout);
    return 0;
  }
  std::string path = std::string(directory) + "/" + f.file;
  return enh_write_coeff_header(f.training, f.table, path.c_str(), f.guard);
}

// --- Post-filter pass ---

constexpr int32_t training_bit_rate = 64000;
// Only pictures that gave output are counted, so a period can span more than 64 calls when some
// pictures fail to code.
constexpr int32_t quantiser_period = 64;  // coded pictures per fixed quantiser
// Pixels in one segment across a block edge: four on each side of it. A sample holds two such
// segments, so the post-filter's taps and positions must both agree with this length.
constexpr int32_t segment = 8;

// Zero means not yet created. The handle is kept between pictures, so the encoder is built once.
alg_handle training_encoder = 0;
// Also the stand-by for the average quantiser when the encoder delivers no macroblock maps.
int32_t fixed_quantiser = 31;
// Advanced only after an encode that produced bits. Its remainder by quantiser_period decides when
// a new quantiser is drawn.
int32_t coded_pictures = 0;

// The encoder codes any picture of the surface width limit and H.263's largest custom
// height (1152) at a multiple of 16 (the custom picture size of the extended header). Its bitstream
// buffer is scratch memory of the algorithm host's external pool (768 KiB), so it is held to 512
// KiB: enough for an intra picture of 640 x 480 at quantiser 1; a larger picture that overflows it
// is reported as an encoder error.
constexpr int32_t training_bitstream_bytes = 512 * 1024;
constexpr int32_t training_encoder_height = 1152;
// Returns 0 on failure. The caller does not remember a failure, so the next picture tries again.
alg_handle create_training_encoder() {
  h263_create_words words{};
  words.width = surface_width_max;
  words.height = training_encoder_height;
  words.reference_slots = 1;
  words.buffer_option = 0;
  words.annex_word = h263_option_plusptype;
  words.core_word = 132;
  words.bitstream_bytes = training_bitstream_bytes;
  words.packetiser_variant = 1;
  return ALG_create(&h263enc_alg, 0, &words);
}

// Five random bits give 0 to 31; 0 is not a valid H.263 quantiser, so it is drawn again and the
// result lies in 1 to 31. The encoder is reset before it receives the new rate parameters. This
// function activates and deactivates the encoder itself, so it must be called while the encoder is
// inactive.
void draw_fixed_quantiser() {
  do fixed_quantiser = static_cast<int32_t>(media_random_bits(5));
  while (fixed_quantiser == 0);
  rc_params params{};
  // With rate control switched off, start_quantiser is the setting that matters; the bit budget
  // below, 64000 / 30 = 2133 bits a picture, only completes the record.
  params.enabled = 0;
  params.bits_per_frame = training_bit_rate / 30;
  params.max_picture_interval = 1;
  params.start_quantiser = fixed_quantiser;
  params.buffer_frames = 4;
  params.min_quantiser = 1;
  params.max_quantiser = 31;
  params.unused = 0;
  params.interval_low = 128;
  params.interval_high = 0;
  ALG_activate(training_encoder);
  (void)ALG_control(training_encoder, venc_cmd_reset, nullptr);
  (void)ALG_control(training_encoder, venc_cmd_rate, &params);
  ALG_deactivate(training_encoder);
  std::printf("NEW FIXED_QUANT=%d\n", fixed_quantiser);
  std::fflush(stdout);
}

struct mean_thresholds {
  // Lowest average quantiser for which the row applies. The rows must stay in falling order,
  // because the search takes the first one that fits.
  int32_t from_quantiser;
  // A neighbour joins the mean only when it differs from the centre by strictly less than its
  // threshold, so a threshold of 0 admits none.
  int direct, diagonal;  // T1, T2
};
// By average quantiser, highest first; below 3 the mean changes nothing.
constexpr mean_thresholds mean_table[] = {{11, 6, 3}, {5, 4, 2}, {3, 3, 1}, {0, 0, 0}};

// Samples of the segments across every block edge: `from` the reconstruction, `to` the target.
void collect_postprocess(const uint8_t* from, int32_t from_stride, const uint8_t* to,
                         int32_t to_stride, int32_t width, int32_t height) {
  // The first eight bytes come from the reconstruction, the next eight from the same places in the
  // target.
  uint8_t sample[2 * segment];
  // Here (x, y) is the first pixel behind the edge. With x = 8 across columns the segment covers
  // columns 4 to 11, four on each side of the edge between columns 7 and 8; otherwise it runs down
  // the rows in the same way.
  auto add = [&](int32_t x, int32_t y, bool across_columns) {
    for (int k = 0; k < segment; ++k) {
      int32_t sx = across_columns ? x - 4 + k : x, sy = across_columns ? y : y - 4 + k;
      sample[k] = from[sy * from_stride + sx];
      sample[segment + k] = to[sy * to_stride + sx];
    }
    enh_postprocess_add_sample(sample);
  };
  // The last edge with a whole block behind it. A width of 176 gives 8 * (168 / 8) = 168, whose
  // segment ends at column 171, still inside the picture.
  const int32_t last_x = 8 * ((width - 8) / 8), last_y = 8 * ((height - 8) / 8);
  // Rows 4 to height - 5 are used, so a height of 9 leaves just row 4. Together with the segment's
  // own reach this keeps samples away from the outer row and column, which the mean filter does
  // not write.
  if (width >= 16 && height >= 9)
    for (int32_t y = 4; y <= height - 5; ++y)
      for (int32_t x = 8; x <= last_x; x += 8) add(x, y, true);
  // The same for horizontal edges, with the roles of width and height exchanged. Both directions
  // feed the same training object.
  if (height >= 16 && width >= 9)
    for (int32_t y = 8; y <= last_y; y += 8)
      for (int32_t x = 4; x <= width - 5; ++x) add(x, y, false);
}

// --- Upscaler passes ---

constexpr int region_unit = 96;  // the 3/2 pass trains on a region of multiples of this

// The pass shared by the upscalers: shrink `picture` (already the target's content) to
// num/den of its size, sharpen the target and collect.
template <typename Collect>
void upscaler_pass(const surface* picture, int num, int den, Collect collect) {
  // The target is a separate clone because it is about to be sharpened, while the caller's picture
  // is const and still has to be shrunk.
  surface* target = surface_clone(picture);
  // Multiplies before dividing, so 96 * 2 / 3 gives exactly 64; dividing first would lose the
  // fraction.
  surface* small =
      vs_surface_create_default(picture->width * num / den, picture->height * num / den);
  if (!target || !small) {
    std::printf("enhance training: no memory for a %dx%d picture\n", picture->width,
                picture->height);
    std::fflush(stdout);
  } else {
    // The small picture is made from the unsharpened content and only the target is sharpened. The
    // fit thus learns to restore detail and to sharpen in one step.
    vutil_scale_surface(picture, small);
    enhance_sharpen_3x3(target);
    collect(target, small);
  }
  // Either allocation may have failed alone, so each surface is released on its own test.
  if (target) vs_free(target);
  if (small) vs_free(small);
}

}  // namespace

// --- The four filters ---

void enh_postprocess_add_sample(const uint8_t* sample) {
  add_sample(postprocess_filter, sample);
}
void enh_2x2_add_sample(const uint8_t* sample) {
  add_sample(filter_2x2, sample);
}
void enh_15x15_add_sample(const uint8_t* sample) {
  add_sample(filter_15x15, sample);
}
void enh_2x1_add_sample(const uint8_t* sample) {
  add_sample(filter_2x1, sample);
}

// Sanitising follows the header, so the file holds the rows as generation left them and only the
// live table is changed afterwards. It runs whenever samples existed, even if writing the file
// failed, because the table may have been rewritten by then.
int enh_postprocess_write_header(const char* directory) {
  int written = write_header(postprocess_filter, directory);
  if (filters[postprocess_filter].training) enh_postprocess_sanitise();
  return written;
}
int enh_2x2_write_header(const char* directory) {
  return write_header(filter_2x2, directory);
}
int enh_15x15_write_header(const char* directory) {
  return write_header(filter_15x15, directory);
}
int enh_2x1_write_header(const char* directory) {
  return write_header(filter_2x1, directory);
}

// Returns the header writer's result; the closing message is printed even when nothing was
// written.
int enh_generate_coeffs(const char* directory) {
  std::printf("Enh Postprocess: Generate coefficients\n");
  std::fflush(stdout);
  int written = enh_postprocess_write_header(directory);
  std::printf("Generate coefficients done\n");
  std::fflush(stdout);
  return written;
}

const enh_training* enh_postprocess_training() {
  return filters[postprocess_filter].training;
}
const enh_training* enh_2x2_training() {
  return filters[filter_2x2].training;
}
const enh_training* enh_15x15_training() {
  return filters[filter_15x15].training;
}
const enh_training* enh_2x1_training() {
  return filters[filter_2x1].training;
}

// --- Post-filter pass ---

int32_t enh_postprocess_fixed_quantiser() {
  return fixed_quantiser;
}

void enh_edge_preserving_mean(const uint8_t* luma, int32_t stride, int32_t width, int32_t height,
                              int32_t quantiser, uint8_t* out, int32_t out_stride) {
  // A quantiser of 7 passes the row for 11 and stops at the row for 5, giving thresholds 4 and 2.
  // The last row starts at 0 and ends the search, so the quantiser must not be negative.
  const mean_thresholds* t = mean_table;
  while (quantiser < t->from_quantiser) ++t;
  for (int32_t y = 1; y + 1 < height; ++y)
    for (int32_t x = 1; x + 1 < width; ++x) {
      const uint8_t* p = luma + y * stride + x;
      const int v = *p;
      // The centre counts twice, so n is never zero and ranges from 2 to 10. With thresholds 6 and
      // 3, centre 100, direct neighbours 103, 106, 98, 100 and diagonal ones 101, 97, 110, 99, the
      // values 106, 97 and 110 are left out: 701 / 7 gives 100.
      int sum = 2 * v, n = 2;
      for (int u : {p[-stride], p[-1], p[1], p[stride]})
        if (std::abs(u - v) < t->direct) sum += u, ++n;
      for (int u : {p[-stride - 1], p[-stride + 1], p[stride - 1], p[stride + 1]})
        if (std::abs(u - v) < t->diagonal) sum += u, ++n;
      out[y * out_stride + x] = static_cast<uint8_t>(sum / n);
    }
}

void enh_postprocess_train(const surface* picture) {
  if (!picture || !surface_validate(picture, "enh_postprocess_train")) return;
  // The clone serves twice: first as the encoder's input, then as the buffer for the target. The
  // caller's picture stays unchanged and is still there to compute the target from.
  surface* clone = surface_clone(picture);
  if (!clone) {
    std::printf("enhpostprocess: no memory for a %dx%d picture\n", picture->width, picture->height);
    std::fflush(stdout);
    return;
  }
  if (!training_encoder) training_encoder = create_training_encoder();
  if (!training_encoder) {
    vs_free(clone);
    return;
  }
  // Must come before the activation below, since the draw activates the encoder for itself. If a
  // picture at the start of a period yields no bits, the count stands still and the next call
  // draws again.
  if (coded_pictures % quantiser_period == 0) draw_fixed_quantiser();
  ALG_activate(training_encoder);
  venc_input input{0, clone};
  (void)ALG_control(training_encoder, venc_cmd_input, &input);
  int32_t result = ALG_control(training_encoder, venc_cmd_encode, nullptr);
  // An error is only reported here; whether the picture is used depends on the bit count queried
  // next.
  if (result != 0) os_errorf("postprocess training encoder error %d\n", result);
  venc_output_info output{};
  (void)ALG_control(training_encoder, venc_cmd_output, &output);
  if (output.bits <= 0) {
    ALG_deactivate(training_encoder);
    vs_free(clone);
    return;
  }
  ++coded_pictures;
  venc_recon_info recon{};
  h263_mb_maps maps{};
  bool have_recon = ALG_control(training_encoder, venc_cmd_recon, &recon) == 0;
  bool have_maps = ALG_control(training_encoder, venc_cmd_maps, &maps) == 0;
  // Used unchanged when the maps are unavailable or empty, which also keeps the division below
  // away from a zero count.
  int32_t average = fixed_quantiser;
  if (have_maps && maps.columns > 0 && maps.rows > 0) {
    int64_t sum = 0, count = int64_t{maps.columns} * maps.rows;
    for (int32_t r = 0; r < maps.rows; ++r)
      for (int32_t c = 0; c < maps.columns; ++c)
        sum += maps.quantiser[r * maps.quantiser_stride + c];
    // Rounds to the nearest integer: 99 macroblocks with a sum of 1040 average 10.5 and give (1040
    // + 49) / 99 = 11.
    average = static_cast<int32_t>((sum + count / 2) / count);
  }
  // Must precede collection, because enh_classify picks classes by this module-wide threshold. The
  // same average selects the thresholds of the mean, so input classes and targets belong together.
  enh_set_threshold(average);
  // The reconstruction lives in the encoder's buffer; it is read before the next command 8
  // only, so after deactivating, which leaves the external pictures in place.
  ALG_deactivate(training_encoder);
  // A reconstruction of another size cannot be compared pixel by pixel, so no samples are taken,
  // although the picture has been counted.
  if (have_recon && recon.width == picture->width && recon.height == picture->height) {
    // Reads the caller's picture and writes the clone, so no neighbour has been smoothed before it
    // is read. The encoder has finished with the clone by now.
    enh_edge_preserving_mean(picture->y, picture->stride, picture->width, picture->height, average,
                             clone->y, clone->stride);
    collect_postprocess(recon.y, recon.luma_stride, clone->y, clone->stride, picture->width,
                        picture->height);
  }
  vs_free(clone);
}

void enh_postprocess_train_entry(const surface* picture) {
  enh_postprocess_train(picture);
}

// --- Upscaler passes ---

void enh_collect_2x2(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                     const uint8_t* small, int32_t small_stride) {
  // At 7 x 7 the loops below run once, at row 2 and column 2; anything smaller would give no
  // sample.
  if (height < 7 || width <= 6) return;
  uint8_t sample[enh_upscale_taps + enh_2x2_positions];
  // Names the first taps bytes of the sample as an array, so the gathered neighbourhood lands in
  // place without a copy.
  uint8_t(&n)[enh_upscale_taps] = *reinterpret_cast<uint8_t(*)[enh_upscale_taps]>(sample);
  for (int32_t r = 2; r < height - 4; r += 2)
    for (int32_t c = 2; c < width - 4; c += 2) {
      // Each small pixel stands for a 2 x 2 target block: r = 2, c = 4 gathers around small row 1,
      // column 2 and learns target rows 2 and 3, columns 4 and 5.
      enh_upscale_gather(small + (r / 2) * small_stride, c / 2, small_stride, n);
      const uint8_t* p = target + r * stride + c;
      sample[12] = p[0], sample[13] = p[1], sample[14] = p[stride], sample[15] = p[stride + 1];
      enh_2x2_add_sample(sample);
    }
}

void enh_collect_2x1(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                     const uint8_t* small, int32_t small_stride) {
  if (height < 7 || width <= 6) return;
  uint8_t sample[enh_upscale_taps + enh_2x1_positions];
  uint8_t(&n)[enh_upscale_taps] = *reinterpret_cast<uint8_t(*)[enh_upscale_taps]>(sample);
  for (int32_t r = 2; r < height - 4; r += 2)
    for (int32_t c = 2; c < width - 4; c += 2) {
      enh_upscale_gather(small + (r / 2) * small_stride, c / 2, small_stride, n);
      const uint8_t* p = target + r * stride + c;
      // This filter doubles only the width, so each output is the rounded mean of two pixels one
      // above the other: 100 and 103 give (100 + 103 + 1) / 2 = 102.
      sample[12] = static_cast<uint8_t>((p[0] + p[stride] + 1) / 2);
      sample[13] = static_cast<uint8_t>((p[1] + p[stride + 1] + 1) / 2);
      enh_2x1_add_sample(sample);
    }
}

void enh_collect_15x15(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                       const uint8_t* small, int32_t small_stride, int32_t small_width,
                       int32_t small_height) {
  (void)width;
  (void)height;
  // The bounds come from the small picture, so the target must be at least 3/2 of its size.
  if (small_height <= 6 || small_width <= 6) return;
  // Per orientation: the corner of the 2 x 2 source block it is centred on, its mirror, and
  // the target pixels of positions 0-3 inside the 3 x 3 output block (column, row).
  struct orientation {
    int dx, dy;
    const int (&mirror)[9];
    int out[4][2];
  };
  // Mirroring lets four positions cover all nine output pixels. Position 0 learns the four
  // corners, 1 the top and bottom middles, 2 the side middles, and 3 the centre, which is learned
  // from all four orientations. Each row's mirror must match its output list, or inputs and
  // outputs would face different ways.
  static const orientation orientations[4] = {
      {0, 0, enh_mirror_none, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {1, 0, enh_mirror_left_right, {{2, 0}, {1, 0}, {2, 1}, {1, 1}}},
      {0, 1, enh_mirror_top_bottom, {{0, 2}, {1, 2}, {0, 1}, {1, 1}}},
      {1, 1, enh_mirror_both, {{2, 2}, {1, 2}, {2, 1}, {1, 1}}},
  };
  uint8_t n[enh_upscale_taps];
  uint8_t sample[enh_upscale_taps + enh_15x15_positions] = {};
  for (int32_t g = 2; g < small_height - 4; g += 2)
    for (int32_t i = 2; i < small_width - 4; i += 2) {
      // g and i are even, so the products halve exactly: g = 2, i = 4 leads to target row 3,
      // column 6.
      const uint8_t* block = target + (3 * g / 2) * stride + 3 * i / 2;
      for (const orientation& o : orientations) {
        // Gathers into a buffer of its own because the mirrored values are then written to the
        // sample in a different order.
        enh_upscale_gather(small + (g + o.dy) * small_stride, i + o.dx, small_stride, n);
        enh_mirror(n, o.mirror, sample);
        // Inputs 9-11 stay zero: the 3/2 filter applies nine taps.
        for (int p = 0; p < enh_15x15_positions; ++p)
          sample[enh_upscale_taps + p] = block[o.out[p][1] * stride + o.out[p][0]];
        enh_15x15_add_sample(sample);
      }
    }
}

void enh_train_2x2(const surface* picture) {
  if (!picture || !surface_validate(picture, "enh_train_2x2")) return;
  upscaler_pass(picture, 1, 2, [](surface* target, surface* small) {
    enh_collect_2x2(target->y, target->stride, target->width, target->height, small->y,
                    small->stride);
  });
}

void enh_train_2x1(const surface* picture) {
  if (!picture || !surface_validate(picture, "enh_train_2x1")) return;
  upscaler_pass(picture, 1, 2, [](surface* target, surface* small) {
    enh_collect_2x1(target->y, target->stride, target->width, target->height, small->y,
                    small->stride);
  });
}

void enh_train_15x15(const surface* picture) {
  if (!picture || !surface_validate(picture, "enh_train_15x15")) return;
  // Cuts both sides down to multiples of 96, whose two thirds are multiples of 64, so the 3:2
  // ratio holds without rounding. A 352 x 288 picture trains on 288 x 288 and shrinks to 192 x
  // 192; a side below 96 gives no samples.
  const int32_t w = picture->width / region_unit * region_unit;
  const int32_t h = picture->height / region_unit * region_unit;
  if (w == 0 || h == 0) return;
  surface* region = vs_surface_create_default(w, h);
  if (!region) return;
  surface_yuv420_copy(picture, 0, 0, w, h, region);
  upscaler_pass(region, 2, 3, [](surface* target, surface* small) {
    enh_collect_15x15(target->y, target->stride, target->width, target->height, small->y,
                      small->stride, small->width, small->height);
  });
  vs_free(region);
}

// --- Sharpening ---

void enhance_sharpen_3x3(surface* picture) {
  if (!picture || !surface_validate(picture, "enhance_sharpen_3x3")) return;
  const int32_t width = picture->width, height = picture->height, stride = picture->stride;
  // A byte copy of the luma plane. It is needed because each result depends on neighbours that an
  // in-place loop would already have sharpened. The length stops at the last row's visible width,
  // so the padding behind that row is not read.
  std::string clone(reinterpret_cast<const char*>(picture->y),
                    static_cast<size_t>(stride) * (height - 1) + width);
  const auto* from = reinterpret_cast<const uint8_t*>(clone.data());
  // The outermost rows and columns lack neighbours and keep their values.
  for (int32_t y = 1; y + 1 < height; ++y)
    for (int32_t x = 1; x + 1 < width; ++x) {
      const uint8_t* p = from + y * stride + x;
      const int v = *p;
      // Works in units of 1/24: a direct neighbour adds 2/24 of its difference and a diagonal one
      // 1/24. With a centre of 100, one direct neighbour of 80 and the rest equal, the result is
      // (2400 + 40) / 24 = 101.
      int acc = 24 * v;
      for (int u : {p[-stride], p[-1], p[1], p[stride]})
        if (std::abs(v - u) > 8) acc += 2 * (v - u);
      for (int u : {p[-stride - 1], p[-stride + 1], p[stride - 1], p[stride + 1]})
        if (std::abs(v - u) > 12) acc += v - u;
      // The push can leave the byte range: a centre of 200 among eight zeros gives 7200 / 24 =
      // 300, stored as 255.
      int result = acc / 24;
      picture->y[y * stride + x] = static_cast<uint8_t>(result < 0     ? 0
                                                        : result > 255 ? 255
                                                                       : result);
    }
}
