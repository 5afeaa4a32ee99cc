// media/engine/vstream_request.h: frame requests, the record in which consumers tell
// producers which picture sizes they need. A consumer keeps its own record and hands it to the
// request function of the output its input is connected to; an object between a consumer and a
// producer merges it into its own record, replaces the sizes by its own picture size
// (vs_frame_request_fill) and passes its record upstream the same way; a producer settles its
// record once per run and uses the current sizes.
// Requests come in five classes by how often the consumer wants a picture: classes 0 and 1
// every tick, 2 and 3 every other tick, 4 one tick in four. A larger request takes effect at
// once; a smaller one only when the record settles, every ninth settle, so that a consumer
// that stops asking for a size releases it slowly and briefly fluctuating consumers do not
// make the producer resize back and forth.
// Threads: records belong to their objects and are used on the engine thread under "vsm".
#pragma once
#include <cstdint>

constexpr int vs_frame_class_count = 5;

// A size word: the width in the high 16 bits, the height in the low 16 bits, both signed;
// 0 means no request.
constexpr uint32_t vs_frame_size(int32_t width, int32_t height) {
  return (static_cast<uint32_t>(width) << 16) | (static_cast<uint32_t>(height) & 0xFFFFu);
}
constexpr int16_t vs_frame_size_width(uint32_t size) {
  return static_cast<int16_t>(size >> 16);
}
constexpr int16_t vs_frame_size_height(uint32_t size) {
  return static_cast<int16_t>(size & 0xFFFFu);
}

struct vs_frame_request_class {
  uint32_t current;
  uint32_t accumulated;  // the largest size asked for since the last settle
};

struct vs_frame_request {
  int16_t age;      // settles since the last effective one (0 to 8)
  int16_t changed;  // set when the sizes move; the kinds read and clear it
  vs_frame_request_class classes[vs_frame_class_count];
};

// Per class, bit (tick phase & 15) set: the class skips that tick.
inline constexpr uint16_t frame_class_masks[vs_frame_class_count] = {0x0000, 0x0000, 0x5555, 0x5555,
                                                                     0x7777};

// The limit vs_frame_request_merge clips requests to.
constexpr uint32_t vs_frame_request_limit = vs_frame_size(1600, 1200);
// Settles 1 to this many only age the record; the next one takes effect.
constexpr int16_t vs_frame_request_hold = 8;

// Cleared, then `size` as both the current and the accumulated size of `frame_class`
// (clamped to 0..4).
void vs_frame_request_init(vs_frame_request* record, uint32_t size, int frame_class);
// All sizes 0, age 0, changed 1.
void vs_frame_request_clear(vs_frame_request* record);
// Per class with a request in `from` (its current size, each half clipped to 1600 x 1200):
// the per-half maximum of that and `into`'s accumulated size becomes both of `into`'s sizes.
void vs_frame_request_merge(const vs_frame_request* from, vs_frame_request* into);
void vs_frame_request_merge_limit(const vs_frame_request* from, vs_frame_request* into,
                                  uint32_t limit);
// Ages the record; every ninth call the accumulated sizes become the current ones and the
// accumulation starts again.
void vs_frame_request_settle(vs_frame_request* record);
// Every nonzero size word becomes `size`.
void vs_frame_request_fill(vs_frame_request* record, uint32_t size);
// The lowest class with a current size; 5 when none; 1 for a null record.
int vs_frame_request_lowest_class(const vs_frame_request* record);
// The per-half maximum of the current sizes of the classes that do not skip at `phase`.
uint32_t vs_frame_request_peak(uint32_t phase, const vs_frame_request* record);
// Whether `frame_class` skips the tick of `phase`.
bool vs_frame_class_skips(uint32_t phase, int frame_class);
// Prints "BC dump <label> <age>" and one line per class with both sizes.
void vs_frame_request_dump(const char* label, const vs_frame_request* record);
