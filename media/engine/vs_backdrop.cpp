// media/engine/vs_backdrop.cpp: the backdrop object.
#include "media/engine/vs_backdrop.h"

#include "media/base/console.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "video/vutil/vs_surface.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_run.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

// Offers one surface of flat colour on a frame output and repaints it at intervals. The run makes
// the surface on its first drawing pass, fills it and raises the output's frame counter, by which
// consumers notice a new picture. They then fetch the same surface through vs_backdrop_get_frame,
// without a copy. Create registers the object under vsm, and destroy refuses while the output's
// fan-out is not zero.
struct vs_backdrop {
  // Stays the first member, because vs_backdrop_run casts the vs_object pointer straight back to
  // the backdrop.
  vs_object header;
  vs_frame_port::output out;
  int32_t width, height;
  uint32_t run_count;
  surface* picture;  // made on the first drawing run, kept until destroy
  int32_t mode;
  uint32_t colour;
  uint8_t first_run;
};

vs_backdrop* vs_backdrop_create(int32_t id, int32_t width, int32_t height, int32_t mode,
                                uint32_t colour) {
  if (vs_debug_enabled()) console_printf(0, "vs_backdrop_create %d x %d, id=%x", width, height, id);
  vs_lock_guard guard;
  auto* backdrop = static_cast<vs_backdrop*>(vs_crit_malloc(sizeof(vs_backdrop)));
  backdrop->header.id = id;
  backdrop->header.run = vs_backdrop_run;
  // The null is the request slot: a backdrop takes no size or rate requests, and the compose
  // object tests for that before asking.
  backdrop->out = {vs_frame_output_disconnected_marker, backdrop, vs_backdrop_get_frame, nullptr,
                   0, 0};
  backdrop->first_run = 1;
  backdrop->width = width;
  backdrop->height = height;
  backdrop->mode = mode;
  backdrop->colour = colour;
  vs_register(&backdrop->header, vs_type_backdrop);
  return backdrop;
}

vs_frame_port::output* vs_backdrop_get_output(vs_backdrop* backdrop) {
  return backdrop ? &backdrop->out : nullptr;
}

vs_object* vs_backdrop_object(vs_backdrop* backdrop) {
  return backdrop ? &backdrop->header : nullptr;
}

int vs_backdrop_destroy(vs_backdrop* backdrop) {
  if (!backdrop) return 0;
  // The consumer check and the free form one vsm section: a connect on another thread
  // (connects change the fan-out under vsm) cannot slip in between them.
  vs_lock_guard guard;
  if (backdrop->out.fan_out != 0) return 0;
  // Taken off the register before the memory goes, so that the run loop cannot reach a freed
  // object.
  vs_deregister(&backdrop->header);
  vs_free(backdrop->picture);
  vs_crit_free(backdrop);
  return 1;
}

bool vs_backdrop_get_frame(void* owner, surface** picture) {
  auto* backdrop = static_cast<vs_backdrop*>(owner);
  *picture = backdrop->picture;
  // False until the first drawing run has made the surface. The caller borrows the picture; it
  // remains the backdrop's.
  return backdrop->picture != nullptr;
}

void vs_backdrop_run(vs_object* object, int) {
  auto* backdrop = reinterpret_cast<vs_backdrop*>(object);
  if (!vs_run_gate()) return;
  ++backdrop->run_count;
  // With an interval of 4, runs 1, 4, 8 and 12 draw: the first through first_run, the others
  // through the remainder.
  if (!backdrop->first_run && backdrop->run_count % vs_backdrop_draw_interval != 0 &&
      backdrop->mode != vs_backdrop_mode_every_run)
    return;
  if (!backdrop->picture) {
    backdrop->picture = vs_surface_create(backdrop->width, backdrop->height, "backdrop");
    // first_run is still set here, so after a failed first creation the next run tries again.
    if (!backdrop->picture) return;
    // Only the fill mode draws; any other mode would hand on what the heap held.
    surface_clear(backdrop->picture);
  }
  if (backdrop->mode == vs_backdrop_mode_fill) {
    surface* picture = backdrop->picture;
    const int chroma_width = picture->width / 2;
    const int chroma_height = picture->height / 2;
    // The shifted colour still carries the higher components, so the fill counts on the low byte
    // alone: 0x108080 gives 0x10 for luma and, from 0x1080, 0x80 for Cb.
    plane_fill(backdrop->colour >> 16, picture->y, picture->stride, picture->width,
               picture->height);
    plane_fill(backdrop->colour >> 8, picture->u, picture->chroma_stride, chroma_width,
               chroma_height);
    plane_fill(backdrop->colour, picture->v, picture->chroma_stride, chroma_width, chroma_height);
  }
  // Raised in the modes that paint nothing too, so consumers see a new frame at each drawing run.
  ++backdrop->out.frame_counter;
  backdrop->first_run = 0;
}
