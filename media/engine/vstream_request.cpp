// Frame request records: merging, settling and reading the size requests of consumers.
#include "media/engine/vstream_request.h"

#include <algorithm>

#include "media/base/dbg.h"

namespace {

// Combines two size words half by half (each half a signed 16-bit number).
template <typename Pick>
uint32_t per_half(uint32_t a, uint32_t b, Pick pick) {
  return vs_frame_size(pick(vs_frame_size_width(a), vs_frame_size_width(b)),
                       pick(vs_frame_size_height(a), vs_frame_size_height(b)));
}

// The halves are compared separately, so the result can be a size nobody asked for: 640x480 and
// 320x600 give 640x600.
uint32_t half_max(uint32_t a, uint32_t b) {
  return per_half(a, b, [](int16_t x, int16_t y) { return std::max(x, y); });
}

uint32_t half_min(uint32_t a, uint32_t b) {
  return per_half(a, b, [](int16_t x, int16_t y) { return std::min(x, y); });
}

}  // namespace

void vs_frame_request_init(vs_frame_request* record, uint32_t size, int frame_class) {
  vs_frame_request_clear(record);
  vs_frame_request_class& chosen = record->classes[std::clamp(frame_class, 0, 4)];
  // Filling both sizes lets the request survive the first effective settle; with no merge after
  // that, the next effective one drops it to 0.
  chosen.current = size;
  chosen.accumulated = size;
}

void vs_frame_request_clear(vs_frame_request* record) {
  *record = {};
  record->changed = 1;
}

void vs_frame_request_merge(const vs_frame_request* from, vs_frame_request* into) {
  vs_frame_request_merge_limit(from, into, vs_frame_request_limit);
}

void vs_frame_request_merge_limit(const vs_frame_request* from, vs_frame_request* into,
                                  uint32_t limit) {
  for (int c = 0; c < vs_frame_class_count; ++c) {
    // A request of 1920x1080 against a limit of 1600x1200 becomes 1600x1080, so the aspect ratio
    // can change.
    uint32_t asked = half_min(from->classes[c].current, limit);
    // An empty class leaves the held sizes alone; withdrawing a request takes effect through
    // settling.
    if (asked == 0) continue;
    vs_frame_request_class& held = into->classes[c];
    uint32_t merged = half_max(held.accumulated, asked);
    if (merged != asked) into->changed = 1;
    held.current = merged;
    held.accumulated = merged;
  }
}

void vs_frame_request_settle(vs_frame_request* record) {
  // Calls one to eight leave age at 1 to 8 and return; the ninth makes it 9 and goes on.
  if (++record->age <= vs_frame_request_hold) return;
  for (vs_frame_request_class& held : record->classes) {
    // Compared before the copy below makes the two sizes equal.
    if (held.accumulated != held.current) record->changed = 1;
    held.current = held.accumulated;
    // Starts a new window: a class nobody merges into before the next effective settle ends at 0.
    held.accumulated = 0;
  }
  record->age = 0;
}

void vs_frame_request_fill(vs_frame_request* record, uint32_t size) {
  for (vs_frame_request_class& held : record->classes) {
    // Zero words stay 0, otherwise filling would create requests in classes nobody uses.
    if (held.current) held.current = size;
    if (held.accumulated) held.accumulated = size;
  }
}

int vs_frame_request_lowest_class(const vs_frame_request* record) {
  // Class 1 has an empty skip mask, so a null record skips no tick.
  if (!record) return 1;
  for (int c = 0; c < vs_frame_class_count; ++c)
    if (record->classes[c].current) return c;
  return vs_frame_class_count;
}

// At phase 0 only classes 0 and 1 count, at phase 1 classes 2 and 3 join, and at phase 3 all five
// do; 0 means no size is due.
uint32_t vs_frame_request_peak(uint32_t phase, const vs_frame_request* record) {
  uint32_t peak = 0;
  for (int c = 0; c < vs_frame_class_count; ++c)
    if (!vs_frame_class_skips(phase, c)) peak = half_max(peak, record->classes[c].current);
  return peak;
}

bool vs_frame_class_skips(uint32_t phase, int frame_class) {
  // Callers pass the lowest class, which is 5 when nothing is requested: nothing to skip.
  if (frame_class < 0 || frame_class >= vs_frame_class_count) return false;
  // The masks repeat every 16 ticks, so a raw tick count will do: tick 19 tests bit 3, which is
  // clear in 0x7777, and class 4 runs.
  return (frame_class_masks[frame_class] >> (phase & 15)) & 1;
}

// Sizes print as hexadecimal words, so 640x480 reads 28001e0.
void vs_frame_request_dump(const char* label, const vs_frame_request* record) {
  dbg_printf("BC dump %s %d\n", label, record->age);
  for (int c = 0; c < vs_frame_class_count; ++c)
    dbg_printf("i=%d) ms=%x msa=%x\n", c, record->classes[c].current,
               record->classes[c].accumulated);
}
