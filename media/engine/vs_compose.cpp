// media/engine/vs_compose.cpp: the compose object.
#include "media/engine/vs_compose.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "media/base/console.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "video/vutil/vs_surface.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

namespace {

// Composes the pictures of several sources into one output surface, layer by layer, with alpha,
// borders and fades. The configuring functions only change state under vsm and mark what must be
// redone; the drawing happens in vs_compose_run. That run passes size requests to the sources,
// compares their frame counters with the last ones used, draws, and announces a finished picture
// by raising its own counter. Consumers then borrow the output surface through
// vs_compose_get_frame. Small sources in a decoder state are drawn from a cached clone, which
// configuring, releasing the input or resetting drops.
struct sub_picture {
  // In luma samples of the output. After vs_compose_configure x and width are multiples of 8 and y
  // is even; the rectangle may still reach beyond the output or be empty.
  int32_t x, y, width, height;
  uint16_t blend;  // low byte alpha, high byte kept
  int32_t layer;   // 0..10; other values are never drawn
  int32_t flags;
  uint32_t last_frame_counter;  // the source's counter at the last announced composition
  // Composing runs since this input last drew; it decides when an opaque rectangle turns black.
  int32_t runs_without_picture;
  // An owned clone that is drawn in place of the source's picture while it is set; null means draw
  // the source directly.
  surface* cached;
  uint8_t changed;  // configured since it last drew
};

}  // namespace

struct vs_compose {
  // Stays the first member, because vs_compose_run casts the vs_object pointer back to the
  // compose.
  vs_object header;
  int32_t width, height;
  vs_frame_port::input inputs[vs_compose_inputs];
  vs_frame_port::output out;  // its counter counts announced pictures
  // Made by the run when needed and dropped on reset, since its size is fixed at creation.
  surface* output;
  sub_picture subs[vs_compose_inputs];
  // Asks the next composition to wipe the surface first; `redraw` asks only for a composition,
  // even if no source has a new frame.
  uint8_t clear;
  uint8_t redraw;
  // `unfreeze` is a request that the run carries out, clearing both flags.
  uint8_t frozen, unfreeze;
  int32_t interval;  // the consumer's lowest request class
  int32_t composes_since_clear;
  int32_t runs;
  // Runs since the last announcement or configuration, measured against `interval`.
  int32_t ticks_since_picture;
  uint16_t aspect;
  uint8_t split_on;
  int16_t split_position, split_height;
};

namespace {

// A source whose rectangle lies wholly outside the output is still asked for something small
// and rarely, so that it keeps running without costing much.
constexpr int32_t outside_request_width = 80;
constexpr int32_t outside_request_height = 64;
constexpr int outside_request_class = 4;
// Compositions after a clear that wait for every visible source before announcing anyway.
constexpr int32_t announce_patience = 8;
// Runs without a picture before an opaque rectangle is filled black, and the shorter wait
// of a freshly configured one.
constexpr int32_t black_fill_runs = 30;
constexpr int32_t black_fill_runs_changed = 8;
// Alpha added per composition: a fade from 0 reaches 248 after 31 steps and is capped at 255 on
// the 32nd.
constexpr int fade_step = 8;
constexpr uint8_t black_luma = 0;
constexpr uint8_t neutral_chroma = 128;
// Picture flags: the state codes a decoder writes and its marker, which discards the cache.
constexpr uint16_t cache_discard = surface_decoder_marker;
constexpr uint16_t state_bits = surface_state_bits;

// Border colours (0xYYUUVV); later rows win.
struct border_colour_row {
  int32_t flag;
  uint32_t colour;
};
constexpr uint32_t border_default = 0x4354F0;
// A sub-picture with flags 0x1 and 0x40000 gets 0x108080, the later of the two rows.
constexpr border_colour_row border_colours[] = {
    {0x8, 0x776E63}, {0x1, 0xF00000}, {0x2, 0xF08080}, {0x40000, 0x108080}};
// Flags that set the frame's side flags (the colour's top byte).
constexpr border_colour_row border_sides[] = {
    {0x200000, plane_frame_no_top},
    {0x400000, plane_frame_no_bottom},
    {0x80000, plane_frame_no_left},
    {0x100000, plane_frame_no_right}};

// Half open: x1 and y1 lie just past the last column and line.
struct rectangle {
  int32_t x0, y0, x1, y1;
};

// The part of (x, y, w, h) inside a plane of width x height; false when nothing is.
bool clip(int32_t x, int32_t y, int32_t w, int32_t h, int32_t width, int32_t height,
          rectangle* out) {
  *out = {std::max(x, 0), std::max(y, 0), std::min(x + w, width), std::min(y + h, height)};
  // For example x = -16 and w = 64 on a plane 352 wide gives columns 0 to 48. An empty or negative
  // size fails the comparison too.
  return out->x0 < out->x1 && out->y0 < out->y1;
}

// Does no clipping of its own: the rectangle must already lie inside the plane.
void fill_plane(uint8_t* plane, int stride, const rectangle& r, uint8_t value) {
  plane_fill(value, plane + static_cast<ptrdiff_t>(r.y0) * stride + r.x0, stride, r.x1 - r.x0,
             r.y1 - r.y0);
}

// The sub-picture's rectangle, clipped to the output, in luma (when `luma`) and chroma.
void fill_rect(surface* output, const sub_picture& sub, bool luma, uint8_t y, uint8_t u,
               uint8_t v) {
  rectangle r;
  // With `luma` false the brightness stays as it is, which the grey flag uses to remove only the
  // colour.
  if (luma && clip(sub.x, sub.y, sub.width, sub.height, output->width, output->height, &r))
    fill_plane(output->y, output->stride, r, y);
  // Clipped again at half size against the chroma planes, independently of the luma result.
  if (clip(sub.x / 2, sub.y / 2, sub.width / 2, sub.height / 2, output->width / 2,
           output->height / 2, &r)) {
    fill_plane(output->u, output->chroma_stride, r, u);
    fill_plane(output->v, output->chroma_stride, r, v);
  }
}

// An empty rectangle counts as outside, and so does one that merely touches an edge: x = -64 with
// width 64 ends at column 0 and shows nothing.
bool outside(const vs_compose* compose, const sub_picture& sub) {
  return sub.width <= 0 || sub.height <= 0 || sub.x >= compose->width ||
         sub.y >= compose->height || sub.x + sub.width <= 0 || sub.y + sub.height <= 0;
}

void free_cache(sub_picture* sub) {
  vs_free(sub->cached);
  // Must be null after the free, since choose clones only when no cache is held.
  sub->cached = nullptr;
}

void free_output(vs_compose* compose) {
  vs_free(compose->output);
  compose->output = nullptr;
}

void clear_subs(vs_compose* compose) {
  for (sub_picture& sub : compose->subs) {
    free_cache(&sub);
    // Wipes the configuration along with the cache. Without the visible flag the input is not
    // drawn until it is configured again; its connection is kept apart in `inputs` and survives.
    sub = {};
  }
}

// What reset and resize share.
void reset(vs_compose* compose, int32_t width, int32_t height, uint16_t aspect) {
  // Rounded down to whole groups of 8 columns, so 645 becomes 640.
  compose->width = width & ~7;
  compose->height = height;
  free_output(compose);
  // A zero counter makes vs_compose_get_frame refuse, outside split mode, until the new layout has
  // been announced.
  compose->out.frame_counter = 0;
  compose->aspect = aspect;
  clear_subs(compose);
  compose->clear = 1;
  compose->redraw = 1;
  compose->frozen = 0;
  compose->unfreeze = 0;
  compose->split_on = 0;
}

vs_compose* create(int32_t id, int32_t width, int32_t height, int32_t aspect, bool with_aspect) {
  if (vs_debug_enabled()) console_printf(0, "vs_compose_create %d x %d, id=%x", width, height, id);
  if (width % 8 != 0) {
    vs_log(id, 1, "Compose created with width not divisible by 8! (w=%d)", width);
    width &= ~7;
  }
  vs_lock_guard guard;
  auto* compose = static_cast<vs_compose*>(vs_crit_malloc(sizeof(vs_compose)));
  compose->header.id = id;
  compose->header.run = vs_compose_run;
  compose->width = width;
  compose->height = height;
  for (vs_frame_port::input& input : compose->inputs)
    input = {vs_frame_input_disconnected_marker, compose, 0, nullptr};
  compose->out = {vs_frame_output_disconnected_marker, compose, vs_compose_get_frame,
                  vs_compose_request, 0, 0};
  compose->clear = 1;
  compose->redraw = 1;
  // Composes at the full run rate until a consumer's request sets another class.
  compose->interval = 1;
  if (with_aspect) compose->aspect = vs_compose_aspect_code(aspect, width, height);
  vs_register(&compose->header, vs_type_compose);
  return compose;
}

// Line widths of the borders: thicker on larger outputs.
void border_lines(const vs_compose* compose, int* line_width, int* line_height) {
  *line_width = compose->width / 400 + 1;
  *line_height = (compose->split_on ? compose->split_height : compose->height) / 300 + 1;
  // The interlaced 352 x 480 picture needs thicker lines to show in each field.
  if (compose->width == 352 && compose->height == 480) *line_height = 4;
}

void draw_border(vs_compose* compose, const sub_picture& sub) {
  uint32_t colour = border_default;
  for (const border_colour_row& row : border_colours)
    if (sub.flags & row.flag) colour = row.colour;
  uint32_t sides = 0;
  // Unlike the colours, the sides add up, so one frame can leave out several edges.
  for (const border_colour_row& row : border_sides)
    if (sub.flags & row.flag) sides |= row.colour;
  int line_width, line_height;
  border_lines(compose, &line_width, &line_height);
  surface_draw_frame(compose->output, sub.x, sub.y, sub.x + sub.width, sub.y + sub.height,
                     colour | sides << 24, line_width, line_height);
}

// Draws `picture` into the sub-picture's rectangle: the common part centred in both, offsets
// rounded down to 8 columns and 4 lines so that chroma stays on whole samples.
void place(vs_compose* compose, const sub_picture& sub, const surface* picture) {
  surface* output = compose->output;
  // Nothing is scaled: a larger picture is cropped and a smaller one gets margins. A 352 x 288
  // picture in a 640 x 480 rectangle is drawn whole, 144 columns and 96 lines in.
  const int32_t w = std::min<int32_t>(sub.width, picture->width);
  const int32_t h = std::min<int32_t>(sub.height, picture->height);
  if (w <= 0 || h <= 0) return;
  const int32_t sx = ((picture->width - w) / 2) & ~7;
  const int32_t sy = ((picture->height - h) / 2) & ~3;
  const int32_t dx = sub.x + (((sub.width - w) / 2) & ~7);
  const int32_t dy = sub.y + (((sub.height - h) / 2) & ~3);
  const int alpha = sub.blend & vs_compose_alpha_mask;
  // Blackens the margins that the picture will not cover, which would otherwise keep older
  // content. A translucent picture skips this, so what lies beneath stays visible.
  if ((picture->width < sub.width || picture->height < sub.height) && alpha == 255)
    fill_rect(output, sub, true, black_luma, neutral_chroma, neutral_chroma);
  plane_blend_rect(picture->y, picture->stride, picture->width, picture->height, output->y,
                   output->stride, output->width, output->height, sx, sy, w, h, dx, dy, alpha);
  // The colour planes were already set to neutral by the run, so leaving them alone gives a grey
  // picture.
  if (sub.flags & vs_compose_grey) return;
  const uint8_t* planes[] = {picture->u, picture->v};
  uint8_t* targets[] = {output->u, output->v};
  for (int plane = 0; plane < 2; ++plane)
    plane_blend_rect(planes[plane], picture->chroma_stride, picture->width / 2,
                     picture->height / 2, targets[plane], output->chroma_stride,
                     output->width / 2, output->height / 2, sx / 2, sy / 2, w / 2, h / 2, dx / 2,
                     dy / 2, alpha);
}

// The picture to draw for a sub-picture this run: the source's, or the cache that state
// pictures of small sources are kept in. Large pictures hand their state bits to the output.
const surface* choose(vs_compose* compose, sub_picture* sub, const surface* picture,
                      uint16_t* collected) {
  // Comes before the state test, so a marked picture that also has state bits replaces the old
  // clone with a fresh one.
  if (picture->flags & cache_discard) free_cache(sub);
  if (picture->flags & state_bits) {
    // 64-bit, since the products with 5 and 4 below could overflow 32 bits for large pictures.
    const int64_t area = static_cast<int64_t>(picture->width) * picture->height;
    const int64_t output_area = static_cast<int64_t>(compose->width) * compose->height;
    // True above 80% of the output's area. On 640 x 480, a 576 x 480 source (90%) passes its state
    // to the output, while a 320 x 240 one is cached.
    if (area * 5 > output_area * 4) {
      *collected |= picture->flags & state_bits;
      free_cache(sub);
    } else if (!sub->cached) {
      // Cloned once: the picture must stay as it was while its source is in that state.
      sub->cached = surface_clone(picture);
    }
  }
  // The clone goes on being drawn after the source's state bits have cleared, until a discard
  // marker, a large state picture or a change of configuration frees it.
  return sub->cached ? sub->cached : picture;
}

void send_requests(vs_compose* compose) {
  for (int layer = 0; layer < vs_compose_layers; ++layer) {
    for (int index = 0; index < vs_compose_inputs; ++index) {
      const sub_picture& sub = compose->subs[index];
      vs_frame_port::output* source = compose->inputs[index].peer;
      // Hidden inputs are asked as well, since the visible flag is not tested; a layer outside the
      // loop's range gets no request.
      if (sub.layer != layer || !compose->inputs[index].connected || !source || !source->request)
        continue;
      vs_frame_request request;
      if (outside(compose, sub))
        vs_frame_request_init(&request, vs_frame_size(outside_request_width, outside_request_height),
                              outside_request_class);
      else
        vs_frame_request_init(&request, vs_frame_size(sub.width, sub.height), compose->interval);
      // The request lives on this stack frame, so the source must read what it needs during the
      // call.
      source->request(source->owner, &request);
    }
  }
}

}  // namespace

// `aspect` is the shape of a pixel in 16.16 fixed point, 65536 being square. The result is 0 when
// the aspect or height is 0 or the picture shape matches neither known ratio.
uint16_t vs_compose_aspect_code(int32_t aspect, int32_t width, int32_t height) {
  if (aspect == 0 || height == 0) return 0;
  if (std::abs(static_cast<int64_t>(aspect) - 65536) <= 100) return vs_compose_aspect_square;
  // The shape of the shown picture times 256: 4:3 is about 341 and 16:9 about 455. For 720 x 480
  // with aspect 59578 the width becomes 654 and d is 348, within 15 of 341, hence 4:3.
  const int64_t d = ((static_cast<int64_t>(aspect) * width) >> 16) * 256 / height;
  if (std::abs(d - 341) <= 15) return vs_compose_aspect_4_3;
  if (std::abs(d - 455) <= 15) return vs_compose_aspect_16_9;
  return 0;
}

vs_compose* vs_compose_create(int32_t id, int32_t width, int32_t height) {
  return create(id, width, height, 0, false);
}

vs_compose* vs_compose_create_ex(int32_t id, int32_t width, int32_t height, int32_t aspect) {
  return create(id, width, height, aspect, true);
}

void vs_compose_configure(vs_compose* compose, int32_t index, int32_t x, int32_t y,
                          int32_t width, int32_t height, uint32_t blend, int32_t layer,
                          int32_t flags) {
  if (!compose) return;
  if (index < 0 || index >= vs_compose_inputs) {
    vs_log(compose->header.id, 1, "Compose configure, bad input index %d", index);
    return;
  }
  // The rectangle is kept in the 16-bit range of picture coordinates, so that its sums
  // cannot overflow.
  x = std::clamp(x, -32768, 32767);
  y = std::clamp(y, -32768, 32767);
  width = std::clamp(width, -32768, 32767);
  height = std::clamp(height, -32768, 32767);
  if (x % 8 != 0) {
    vs_log(compose->header.id, 1, "Compose configure, xpos not divisible by 8 (xpos=%d)", x);
    // Masking rounds towards minus infinity, for negative positions too: 13 becomes 8 and -5
    // becomes -8.
    x &= ~7;
  }
  if (width % 8 != 0) {
    vs_log(compose->header.id, 1, "Compose configure, width not divisible by 8 (w=%d h=%d)",
           width, height);
    width &= ~7;
  }
  if (y % 2 != 0) {
    vs_log(compose->header.id, 1, "Compose y-position is odd (%d)", y);
    // Chroma has half as many lines, so an odd line would fall between two chroma lines.
    y &= ~1;
  }
  if (vs_debug_enabled())
    console_printf(0, "vs_compose_configure id %x %d %d %d %d %d", compose->header.id, index, x, y,
                   width, height);
  vs_lock_guard guard;
  sub_picture& sub = compose->subs[index];
  const auto blend_word = static_cast<uint16_t>(blend);
  // Flags are left out: changing only them redraws without withdrawing the current picture. A
  // running fade alters the stored blend, so repeating the call with the starting value counts as
  // a change.
  if (sub.x != x || sub.y != y || sub.width != width || sub.height != height ||
      sub.layer != layer || sub.blend != blend_word) {
    sub.changed = 1;
    // Outside split mode this withholds the picture until the new layout is announced, and the
    // line after it restarts the patience for slow sources.
    compose->out.frame_counter = 0;
    compose->composes_since_clear = 0;
  }
  sub.x = x;
  sub.y = y;
  sub.width = width;
  sub.height = height;
  sub.blend = blend_word;
  sub.layer = layer;
  sub.flags = flags;
  // Makes the next composition wait a full interval, so that several inputs configured in a row
  // land in one picture.
  compose->ticks_since_picture = 0;
  free_cache(&sub);
  compose->redraw = 1;
}

void vs_compose_reset(vs_compose* compose, int32_t width, int32_t height) {
  if (!compose) return;
  vs_lock_guard guard;
  reset(compose, width, height, 0);
}

void vs_compose_resize(vs_compose* compose, int32_t width, int32_t height, int32_t aspect) {
  if (!compose) return;
  vs_lock_guard guard;
  // The ratio is worked out from the rounded width, the same one that reset stores.
  reset(compose, width, height, vs_compose_aspect_code(aspect, width & ~7, height));
}

void vs_compose_set_aspect(vs_compose* compose, int32_t aspect) {
  if (!compose) return;
  vs_lock_guard guard;
  compose->aspect = vs_compose_aspect_code(aspect, compose->width, compose->height);
  // The run applies the aspect only when it makes a surface, so an existing one is updated here,
  // with its other flags kept.
  if (compose->output)
    compose->output->flags =
        static_cast<uint16_t>((compose->output->flags & ~surface_aspect_mask) | compose->aspect);
}

void vs_compose_freeze(vs_compose* compose, int32_t on) {
  if (!compose) return;
  vs_lock_guard guard;
  // Switching off is left to the run, which lifts the freeze just before it composes. A frozen
  // compose still sends its requests and still offers its last picture.
  if (on)
    compose->frozen = 1;
  else
    compose->unfreeze = 1;
}

void vs_compose_split_configure(vs_compose* compose, int32_t on, int32_t horizontal,
                                int32_t position, int32_t width, int32_t height) {
  if (!compose) return;
  // Only bands over the full width are supported; anything else ends the process, even when the
  // call switches the split off.
  if (horizontal || width != compose->width)
    os_exitf("compose_split_configure: horizontal split not allowed\n");
  // The band word holds the first line and the height in units of 4 lines, a byte each: a
  // band beyond that would wrap into other lines.
  if (on && (position < 0 || height <= 0 || position + height > compose->height ||
             position / 4 > 255 || height / 4 > 255)) {
    vs_log(compose->header.id, 1, "Compose split band outside the picture (position=%d height=%d)",
           position, height);
    // A refused band leaves the former split settings in force.
    return;
  }
  vs_lock_guard guard;
  compose->split_on = on != 0;
  compose->split_position = static_cast<int16_t>(position);
  compose->split_height = static_cast<int16_t>(height);
}

vs_frame_port::output* vs_compose_get_output(vs_compose* compose) {
  if (!compose) return nullptr;
  vs_lock_guard guard;
  // Forces a composition, so that a consumer about to connect gets a new frame even if the sources
  // are idle.
  compose->redraw = 1;
  return &compose->out;
}

vs_frame_port::input* vs_compose_release_input(vs_compose* compose, int32_t index) {
  if (!compose || index < 0 || index >= vs_compose_inputs) return nullptr;
  vs_lock_guard guard;
  sub_picture& sub = compose->subs[index];
  // Clears what the former source left behind, so its cached picture cannot appear under the next
  // one. The connection itself is not touched here.
  sub.runs_without_picture = 0;
  free_cache(&sub);
  return &compose->inputs[index];
}

vs_object* vs_compose_object(vs_compose* compose) {
  return compose ? &compose->header : nullptr;
}

int vs_compose_destroy(vs_compose* compose) {
  if (!compose) return 0;
  vs_lock_guard guard;
  // Refused before anything is freed: a refused compose goes on drawing its caches.
  bool connected = compose->out.fan_out != 0;
  // Connected inputs block the destroy as well as consumers do, because their `connected` state
  // lives inside the memory to be freed.
  for (const vs_frame_port::input& input : compose->inputs) connected |= input.connected != 0;
  if (connected) {
    vs_log(compose->header.id, 1, "Compose destroy failed");
    return 0;
  }
  vs_deregister(&compose->header);
  clear_subs(compose);
  free_output(compose);
  vs_crit_free(compose);
  return 1;
}

void vs_compose_request(void* owner, const vs_frame_request* request) {
  // Overwrites the previous value, so the latest request decides the pace.
  static_cast<vs_compose*>(owner)->interval = vs_frame_request_lowest_class(request);
}

bool vs_compose_get_frame(void* owner, surface** picture) {
  auto* compose = static_cast<vs_compose*>(owner);
  *picture = nullptr;
  surface* output = compose->output;
  if (!output) return false;
  if (!compose->split_on) {
    // Nothing has been announced since the last reset or change of layout. Split mode does not
    // wait for this and hands out the surface as soon as it exists.
    if (compose->out.frame_counter == 0) return false;
    output->band = 0;
  } else {
    // First line / 4 in the high byte, height / 4 in the low one: position 120 and height 240 give
    // 120 * 64 + 60 = 0x1E3C.
    output->band = static_cast<uint16_t>((compose->split_position & ~3) * 64 +
                                         compose->split_height / 4);
  }
  *picture = output;
  return true;
}

void vs_compose_run(vs_object* object, int) {
  auto* compose = reinterpret_cast<vs_compose*>(object);
  if (compose->header.broken) return;
  ++compose->runs;
  if (compose->out.fan_out == 0) return;
  // Sent before the skip, freeze and interval tests, so sources still hear the wanted size while
  // nothing is drawn.
  send_requests(compose);
  if (vs_skip_decision(&compose->header, 0, nullptr)) {
    ++compose->header.skipped;
    return;
  }
  if (compose->unfreeze) {
    compose->frozen = 0;
    compose->unfreeze = 0;
  } else if (compose->frozen) {
    return;
  }
  // The count restarts on an announcement, so interval 2 draws on every second run. An unannounced
  // composition leaves it running, and the next run tries again at once.
  if (++compose->ticks_since_picture < compose->interval) return;
  for (int index = 0; index < vs_compose_inputs; ++index) {
    const vs_frame_port::input& input = compose->inputs[index];
    // Tests for a difference and not for a larger value, because a source's counter can go back to
    // 0, as a compose's own does on reset.
    if (input.connected && input.peer &&
        input.peer->frame_counter != compose->subs[index].last_frame_counter)
      compose->redraw = 1;
  }
  if (!compose->redraw && !compose->clear) return;
  if (compose->width <= 0 || compose->height <= 0) return;
  if (!compose->output) {
    compose->output = vs_surface_create(compose->width, compose->height, "compose");
    // `redraw` or `clear` is still set, so a later run tries the creation again.
    if (!compose->output) return;
    compose->output->flags |= compose->aspect;
    // A new surface has undefined content where no sub-picture covers it.
    compose->clear = 1;
  }
  surface* output = compose->output;
  // Between clears a composition draws over the previous one.
  if (compose->clear) {
    surface_clear(output);
    compose->clear = 0;
    compose->composes_since_clear = 0;
  }
  int tried = 0, got = 0;
  uint16_t collected = 0;
  // Lower layers first, so that higher ones cover them; within a layer the higher index ends on
  // top.
  for (int layer = 0; layer < vs_compose_layers; ++layer) {
    for (int index = 0; index < vs_compose_inputs; ++index) {
      sub_picture& sub = compose->subs[index];
      const vs_frame_port::input& input = compose->inputs[index];
      const int alpha = sub.blend & vs_compose_alpha_mask;
      if (sub.layer != layer || !input.connected || !input.peer ||
          !(sub.flags & vs_compose_visible) || alpha == 0)
        continue;
      // Counted before the source is asked and set back to 0 once it has drawn.
      ++sub.runs_without_picture;
      ++tried;
      vs_frame_port::output* source = input.peer;
      surface* picture = nullptr;
      bool drawn = false;
      if (source->get_picture && source->get_picture(source->owner, &picture) && picture) {
        // A picture that fails the check is reported and not drawn: its planes may be
        // missing or shorter than its size says.
        if (!surface_validate(picture, "COMP")) {
          os_errorf("Compose surface validate failed\n");
        } else {
          ++got;
          if (sub.flags & vs_compose_grey)
            fill_rect(output, sub, false, 0, neutral_chroma, neutral_chroma);
          place(compose, sub, choose(compose, &sub, picture, &collected));
          sub.changed = 0;
          sub.runs_without_picture = 0;
          drawn = true;
        }
      }
      // Short gaps keep the old content. The fill comes on the 31st composing run without a
      // picture, or the 9th for an input configured since it last drew.
      if (!drawn && alpha == 255 &&
          sub.runs_without_picture >
              (sub.changed ? black_fill_runs_changed : black_fill_runs))
        fill_rect(output, sub, true, black_luma, neutral_chroma, neutral_chroma);
      // Drawn after its own picture and before the next input, so a sub-picture higher up can
      // cover the border.
      if (drawn && (sub.flags & vs_compose_border_mask)) draw_border(compose, sub);
    }
  }
  // Runs after the drawing, so the new alpha shows in the next composition. An input at alpha 0 is
  // skipped above but still gains alpha here and then appears.
  for (int index = 0; index < vs_compose_inputs; ++index) {
    sub_picture& sub = compose->subs[index];
    if (!compose->inputs[index].connected || !(sub.flags & vs_compose_fade_in)) continue;
    const int alpha = std::min((sub.blend & vs_compose_alpha_mask) + fade_step, 255);
    sub.blend = static_cast<uint16_t>((sub.blend & ~vs_compose_alpha_mask) | alpha);
  }
  // Replaces the state bits of the previous composition, so the output loses a state as soon as no
  // large source reports it.
  output->flags = static_cast<uint16_t>((output->flags & ~state_bits) | collected);
  ++compose->composes_since_clear;
  // Needs at least one picture, and all of those wanted during the first 8 compositions after a
  // clear or layout change. From the 9th on, a silent source no longer holds up the others.
  if (got > 0 && (got == tried || compose->composes_since_clear > announce_patience)) {
    ++compose->out.frame_counter;
    compose->ticks_since_picture = 0;
    // Cleared only on an announcement, so an incomplete composition is repeated by the next run
    // even without new frames.
    compose->redraw = 0;
    for (int index = 0; index < vs_compose_inputs; ++index) {
      const vs_frame_port::input& input = compose->inputs[index];
      // Recorded for hidden and silent inputs too; otherwise their differing counters would force
      // a redraw on every run.
      if (input.connected && input.peer)
        compose->subs[index].last_frame_counter = input.peer->frame_counter;
    }
  }
}
