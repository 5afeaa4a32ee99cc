// media/engine/vs_scaleto.cpp: the scale-to object.
#include "media/engine/vs_scaleto.h"

#include <cstdint>

#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "video/vutil/vs_surface.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

struct vs_scaleto {
  vs_object header;
  vs_frame_port::output out;  // its counter: the source's counter of the last picture used
  vs_frame_port::input in;
  surface* scaled;  // null while passing through or before the first scaling
  uint32_t countdown;
  int32_t width, height;  // the target size
  uint32_t runs;          // since create, configure or the last vs_scaleto_get_input
  uint32_t flags;
  vs_frame_request request;
};

namespace {

// The request class of the object's own record until consumers ask.
constexpr int scaleto_frame_class = 1;
// A countdown that never reaches 0 while the never-pass flag is set.
constexpr uint32_t never_pass_countdown = 128;
// After a picture flagged 512 (or one flagged 256), new pictures scaled before pass-through.
constexpr uint32_t rearmed_countdown = 6;
constexpr uint16_t picture_hold = 256;
constexpr uint16_t picture_rearm = 512;
static_assert((picture_hold | picture_rearm) == surface_scaleto_bits);

void free_scaled(vs_scaleto* scaleto) {
  vs_free(scaleto->scaled);
  scaleto->scaled = nullptr;
}

bool aligned(const surface* picture) {
  const auto address = [](const uint8_t* plane) { return reinterpret_cast<uintptr_t>(plane); };
  return address(picture->y) % 8 == 0 && address(picture->u) % 8 == 0 && picture->width % 8 == 0;
}

}  // namespace

vs_scaleto* vs_scaleto_create(int32_t id, int32_t width, int32_t height, uint32_t flags) {
  if (width % 8 != 0) {
    vs_log(id, 1, "Scaleto create, width not divisible by 8 (w=%d h=%d)", width, height);
    width &= ~7;
  }
  if (width > surface_width_max || height > surface_height_max)
    vs_log(id, 1, "Scaleto create, size too big (w=%d h=%d)", width, height);
  if (vs_debug_enabled()) console_printf(0, "vs_scaleto_create %d x %d, id=%x", width, height, id);
  vs_lock_guard guard;
  auto* scaleto = static_cast<vs_scaleto*>(vs_crit_malloc(sizeof(vs_scaleto)));
  scaleto->header.id = id;
  scaleto->header.run = vs_scaleto_run;
  scaleto->out = {vs_frame_output_disconnected_marker, scaleto, vs_scaleto_get_frame,
                  vs_scaleto_request, 0, 0};
  scaleto->in = {vs_frame_input_disconnected_marker, scaleto, 0, nullptr};
  scaleto->countdown = vs_scaleto_countdown_start;
  if (width == 0 || height == 0) os_exitf("Bad scaleto size %dx%d\n", width, height);
  scaleto->width = width;
  scaleto->height = height;
  scaleto->flags = flags;
  vs_frame_request_init(&scaleto->request, vs_frame_size(width, height), scaleto_frame_class);
  vs_register(&scaleto->header, vs_type_scaleto);
  return scaleto;
}

void vs_scaleto_configure(vs_scaleto* scaleto, int32_t width, int32_t height, uint32_t flags) {
  if (!scaleto) return;
  vs_lock_guard guard;
  scaleto->width = width;
  scaleto->height = height;
  free_scaled(scaleto);
  scaleto->countdown = vs_scaleto_countdown_start;
  scaleto->runs = 0;
  scaleto->flags = flags;
}

vs_frame_port::input* vs_scaleto_get_input(vs_scaleto* scaleto) {
  if (!scaleto) return nullptr;
  vs_lock_guard guard;
  scaleto->runs = 0;
  return &scaleto->in;
}

vs_frame_port::output* vs_scaleto_get_output(vs_scaleto* scaleto) {
  return scaleto ? &scaleto->out : nullptr;
}

vs_object* vs_scaleto_object(vs_scaleto* scaleto) {
  return scaleto ? &scaleto->header : nullptr;
}

int vs_scaleto_destroy(vs_scaleto* scaleto) {
  if (!scaleto) return 0;
  vs_lock_guard guard;
  if (scaleto->out.fan_out != 0 || scaleto->in.connected) return 0;
  vs_deregister(&scaleto->header);
  free_scaled(scaleto);
  vs_crit_free(scaleto);
  return 1;
}

void vs_scaleto_request(void* owner, const vs_frame_request* request) {
  auto* scaleto = static_cast<vs_scaleto*>(owner);
  if (!request) return;
  vs_frame_request_merge(request, &scaleto->request);
  vs_frame_request_fill(&scaleto->request, vs_frame_size(scaleto->width, scaleto->height));
  vs_frame_port::output* source = scaleto->in.peer;
  if (scaleto->in.connected && source && source->request)
    source->request(source->owner, &scaleto->request);
}

bool vs_scaleto_get_frame(void* owner, surface** picture) {
  auto* scaleto = static_cast<vs_scaleto*>(owner);
  *picture = nullptr;
  vs_frame_port::output* source = scaleto->in.peer;
  if (!scaleto->in.connected || !source) return false;
  surface* offered = scaleto->scaled;
  if (!offered && !(source->get_picture && source->get_picture(source->owner, &offered)))
    return false;
  if (!offered || offered->width != scaleto->width || offered->height != scaleto->height)
    return false;
  *picture = offered;
  return true;
}

void vs_scaleto_run(vs_object* object, int) {
  auto* scaleto = reinterpret_cast<vs_scaleto*>(object);
  dbg_trace("scaleto run ");
  ++scaleto->runs;
  vs_frame_request_settle(&scaleto->request);
  vs_frame_port::output* source = scaleto->in.peer;
  if (!scaleto->in.connected || !source) {
    free_scaled(scaleto);
    return;
  }
  if (source->frame_counter == scaleto->out.frame_counter) return;
  surface* picture = nullptr;
  if (!source->get_picture || !source->get_picture(source->owner, &picture) || !picture) return;
  if ((picture->width < scaleto->width || picture->height < scaleto->height) &&
      scaleto->runs < vs_scaleto_follow_runs)
    return;
  // A held picture re-arms the countdown and, once something was scaled, leaves the scaled
  // picture as it is. No producer of this system sets either picture flag yet.
  if (picture->flags & picture_hold) {
    scaleto->countdown = rearmed_countdown;
    if (scaleto->scaled) return;
  }
  if (scaleto->flags & vs_scaleto_never_pass) scaleto->countdown = never_pass_countdown;
  if (picture->flags & picture_rearm) scaleto->countdown = rearmed_countdown;
  if (scaleto->countdown > 0) --scaleto->countdown;
  if (picture->width == 0 || picture->height == 0) {
    free_scaled(scaleto);
    return;
  }
  if (scaleto->countdown == 0 && aligned(picture) && picture->width == scaleto->width &&
      picture->height == scaleto->height) {
    free_scaled(scaleto);
    scaleto->out.frame_counter = source->frame_counter;
    return;
  }
  if (vs_skip_decision(&scaleto->header, 0, nullptr)) {
    ++scaleto->header.skipped;
    return;
  }
  // Configure takes any size; a target with no samples has nothing to scale into.
  if (scaleto->width <= 0 || scaleto->height <= 0) return;
  if (!scaleto->scaled) {
    scaleto->scaled = vs_surface_create(scaleto->width, scaleto->height, "scale");
    if (!scaleto->scaled) return;
    // The scaler refuses sources and targets it cannot handle (beyond 1984 x 1280, say)
    // and leaves the target as it was: it must then show black, not what the heap held.
    surface_clear(scaleto->scaled);
  }
  vutil_scale_surface(picture, scaleto->scaled);
  scaleto->out.frame_counter = source->frame_counter;
}
