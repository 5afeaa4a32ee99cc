// The client's string table and the pictures' lookup and decoding.
#include "client/base/klav_resources.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/base/klav_log.h"
#include "platform/gfx.h"

namespace {

struct string_entry {
  uint32_t id;
  const char* text;
};

// klav_resource_string searches this from the top, so the first entry with an id wins; an id
// without an entry gives null.
constexpr string_entry kStrings[] = {
    {klav_string_full_screen, "Full screen"},
    {klav_string_always_on_top, "Always on top"},
    {klav_string_mute_audio, "Mute outgoing audio"},
    {klav_string_mute_video, "Mute outgoing video"},
    {klav_string_send_desktop, "Send desktop"},
    {klav_string_next_layout, "Next local layout"},
    {klav_string_next_participant, "Next participant"},
    {klav_string_next_mcu_layout, "Next MCU layout"},
    {klav_string_disconnect, "Disconnect"},
    {klav_string_help, "Help"},
    {klav_string_diagnostics, "Diagnostics"},
    {klav_string_unmute_audio, "Stop muting outgoing audio"},
    {klav_string_unmute_video, "Stop muting outgoing video"},
    {klav_string_close, "Close"},
    {klav_string_minimise, "Minimise"},
    {klav_string_x, "X"},
};

}  // namespace

// Walks the table linearly. When the id is not found neither output is written, so callers must
// test the result first.
bool klav_resource_png(uint32_t id, const uint8_t** bytes, size_t* length) {
  const klav_resource* end = klav_resource_table + klav_resource_count;
  const klav_resource* found =
      std::find_if(klav_resource_table, end, [id](const klav_resource& r) { return r.id == id; });
  if (found == end) return false;
  *bytes = found->bytes;
  *length = found->length;
  return true;
}

// The pointer is to a string literal: valid for the whole run, not to be freed or written through.
const char* klav_resource_string(uint32_t id) {
  for (const string_entry& entry : kStrings)
    if (entry.id == id) return entry.text;
  return nullptr;
}

// Returns the length copied without the NUL. With capacity 8, "Full screen" (11 characters) is cut
// to min(11, 7) = 7: "Full sc", with the NUL at buffer[7].
int32_t klav_load_string(uint32_t id, char* buffer, int32_t capacity) {
  const char* text = klav_resource_string(id);
  // Capacity is tested before the subtraction below, where 0 - 1 as a size_t would be huge and
  // lift the limit on the copy.
  if (text == nullptr || capacity <= 0) {
    if (capacity > 0) buffer[0] = 0;
    return 0;
  }
  size_t length = std::min(std::strlen(text), size_t(capacity - 1));
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  return static_cast<int32_t>(length);
}

// Null both for an id outside the table and for a picture that fails to decode; the log line tells
// them apart.
platform_bitmap* load_png_bitmap(uint32_t resource_id) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!klav_resource_png(resource_id, &bytes, &length)) {
    app_log_error("load_png_bitmap: no picture %u", resource_id);
    return nullptr;
  }
  std::string error;
  platform_bitmap* bitmap = platform_gfx_png_decode(bytes, length, &error);
  if (bitmap == nullptr)
    app_log_error("load_png_bitmap: picture %u: %s", resource_id, error.c_str());
  return bitmap;
}

platform_bitmap* load_png_bitmap_file(const char* path) {
  std::string error;
  platform_bitmap* bitmap = platform_gfx_png_load_file(path, &error);
  if (bitmap == nullptr) app_log_error("load_png_bitmap: %s", error.c_str());
  return bitmap;
}
