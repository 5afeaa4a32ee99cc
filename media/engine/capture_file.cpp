// Capture files: records from the audio heap, plain binary files.
#include "media/engine/capture_file.h"

#include <cstdio>
#include <cstring>

#include "media/engine/custom_format.h"
#include "media/engine/media_heap.h"
#include "media/engine/os.h"
#include "platform/mutex.h"

struct capture_file {
  const char* path_pointer;  // points at `path`
  char path[capture_path_bytes];
  uint8_t open;
  FILE* file;
  const media_heap* heap;  // the heap to give the record back to
};

namespace {

constexpr char kDefaultDirectory[] = "/tmp";

platform_mutex directory_mutex;
char directory[capture_path_bytes] = "/tmp";  // guarded by directory_mutex

// A name that stays inside the directory.
bool is_plain_name(const char* name) {
  return name && *name && !std::strchr(name, '/');
}

// Formats the path into `record`; false (and an empty path) when it does not fit.
bool build_path(capture_file* record, uint32_t id, const char* name) {
  char chosen[capture_path_bytes];
  {
    platform_lock_guard guard(directory_mutex);
    custom_strlcpy(chosen, sizeof chosen, directory);
  }
  // One byte more than the field, to tell a path that fits exactly from one that was cut.
  char full[capture_path_bytes + 1];
  int length = custom_snprintf(full, sizeof full, "%s/%x_%s.pca", chosen, id, name);
  record->path[0] = '\0';
  if (length >= capture_path_bytes) return false;
  custom_strlcpy(record->path, sizeof record->path, full);
  return true;
}

}  // namespace

bool capture_set_directory(const char* chosen) {
  if (!chosen) chosen = kDefaultDirectory;
  // Room must remain for "/", at least a one-digit id, "_", a name and ".pca".
  if (std::strlen(chosen) + 8 >= static_cast<size_t>(capture_path_bytes)) return false;
  platform_lock_guard guard(directory_mutex);
  custom_strlcpy(directory, sizeof directory, chosen);
  return true;
}

capture_file* capture_open(uint32_t id, const char* name) {
  const media_heap* heap = media_heap_audio();
  auto* record = static_cast<capture_file*>(media_heap_alloc(heap, sizeof(capture_file)));
  if (!record) return nullptr;
  record->path_pointer = record->path;
  record->heap = heap;
  record->open = 0;
  record->file = nullptr;
  if (!is_plain_name(name)) {
    record->path[0] = '\0';
    os_errorf("capture_open: bad file name\n");
    return record;
  }
  if (!build_path(record, id, name)) {
    os_errorf("capture_open: path too long for %s\n", name);
    return record;
  }
  record->file = std::fopen(record->path, "wb");
  record->open = record->file != nullptr;
  return record;
}

size_t capture_write(capture_file* record, size_t element_bytes, size_t count, const void* data) {
  if (!record || !record->open || !data) return 0;
  return std::fwrite(data, element_bytes, count, record->file);
}

void capture_close(capture_file* record) {
  if (!record) return;
  if (record->open) std::fclose(record->file);
  media_heap_free(record->heap, record);
}

bool capture_is_open(const capture_file* record) {
  return record && record->open;
}

const char* capture_path(const capture_file* record) {
  return record ? record->path_pointer : "";
}
