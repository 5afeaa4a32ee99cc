// Fuzzes the multipart form reader: the first byte splits the body into
// pieces of that size (1 to 256); the item data delivered never exceeds the
// body, and item and form ends are called at most once each per begin.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "shared/http_stack/http_server.h"

namespace {

struct Counts {
  size_t data = 0;
  int items_open = 0;
  int forms_ended = 0;
};

const MultipartFormCallbacks kCallbacks = {
    [](void* user, HTTP_SERVER_OPERATION*, uint32_t) -> void* { return user; },
    [](void* form, HTTP_SERVER_OPERATION*, const char*) -> void* {
      auto* counts = static_cast<Counts*>(form);
      if (++counts->items_open != 1) std::abort();
      return form;
    },
    [](void* form, HTTP_SERVER_OPERATION*, void*, const char*, uint32_t length) {
      static_cast<Counts*>(form)->data += length;
    },
    [](void* form, HTTP_SERVER_OPERATION*, void*, uint32_t) {
      if (--static_cast<Counts*>(form)->items_open != 0) std::abort();
    },
    [](void* form, HTTP_SERVER_OPERATION*, uint32_t) {
      if (++static_cast<Counts*>(form)->forms_ended != 1) std::abort();
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  static MultipartReader reader;
  Counts counts;
  multipart_reader_reset(&reader);
  multipart_reader_begin(&reader, &kCallbacks, &counts, static_cast<uint32_t>(length));
  if (!multipart_reader_set_boundary(&reader, "B")) std::abort();
  for (size_t at = 0; at < length; at += piece)
    multipart_reader_feed(&reader, body + at, static_cast<uint32_t>(std::min(piece, length - at)));
  multipart_reader_finalise(&reader);
  if (counts.data > length || counts.forms_ended != 1 || counts.items_open != 0) std::abort();
  return 0;
}
