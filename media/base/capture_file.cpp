// Capture files: records from the audio heap, plain binary files.
#include "media/base/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/base/custom_format.h"
#include "media/base/media_heap.h"
#include "media/base/os.h"
#include "platform/mutex.h"

struct capture_file {
  const char* path_pointer;  // points at `path`
  char path[capture_path_bytes];
  uint8_t open;
  FILE* file;
  const media_heap* heap;  // the heap to give the record back to
};

namespace {

// Capture files hold call audio and video: they go to a folder of the user's own and are
// created only where nothing of that name exists yet.
constexpr char kPrivateFolderPattern[] = "/tb_capture_XXXXXX";

platform_mutex directory_mutex;
// Guarded by directory_mutex. Empty: not chosen, or not made yet.
char chosen_directory[capture_path_bytes] = "";
char private_directory[capture_path_bytes] = "";

// A name that stays inside the directory.
bool is_plain_name(const char* name) {
  return name && *name && !std::strchr(name, '/');
}

// Room must remain for "/", at least a one-digit id, "_", a name and ".pca".
bool directory_fits(const char* directory) {
  return std::strlen(directory) + 8 < static_cast<size_t>(capture_path_bytes);
}

// An absolute folder from the environment that leaves room for a path, or null.
const char* usable_environment_folder(const char* variable) {
  const char* value = std::getenv(variable);
  return value && value[0] == '/' && directory_fits(value) ? value : nullptr;
}

bool is_own_private_folder(const char* folder) {
  struct stat status {};
  return folder[0] != '\0' && lstat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Caller holds directory_mutex. A folder only this user can enter, made with mkdtemp under
// $TMPDIR (else /tmp) on first use, and again should it have gone.
bool make_private_folder() {
  if (is_own_private_folder(private_directory)) return true;
  const char* parent = usable_environment_folder("TMPDIR");
  char pattern[capture_path_bytes];
  int length = custom_snprintf(pattern, sizeof pattern, "%s%s", parent ? parent : "/tmp",
                               kPrivateFolderPattern);
  private_directory[0] = '\0';
  if (length >= capture_path_bytes - 8 || !mkdtemp(pattern)) return false;
  custom_strlcpy(private_directory, sizeof private_directory, pattern);
  return true;
}

// The folder for the next file: the one chosen, else $XDG_RUNTIME_DIR, else the private one.
bool resolve_directory(char* directory, size_t size) {
  platform_lock_guard guard(directory_mutex);
  if (chosen_directory[0] != '\0') {
    custom_strlcpy(directory, size, chosen_directory);
    return true;
  }
  if (const char* runtime = usable_environment_folder("XDG_RUNTIME_DIR")) {
    custom_strlcpy(directory, size, runtime);
    return true;
  }
  if (!make_private_folder()) return false;
  custom_strlcpy(directory, size, private_directory);
  return true;
}

// Formats the path into `record`; false (and an empty path) when it does not fit.
bool build_path(capture_file* record, const char* directory, uint32_t id, const char* name) {
  // One byte more than the field, to tell a path that fits exactly from one that was cut.
  char full[capture_path_bytes + 1];
  int length = custom_snprintf(full, sizeof full, "%s/%x_%s.pca", directory, id, name);
  record->path[0] = '\0';
  if (length >= capture_path_bytes) return false;
  custom_strlcpy(record->path, sizeof record->path, full);
  return true;
}

// Creates the file, readable and writable by this user alone. A file or a link already
// there is refused, not followed or truncated: the folder may be one others can write to.
FILE* create_exclusively(const char* path) {
  int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return nullptr;
  FILE* file = fdopen(descriptor, "wb");
  if (!file) close(descriptor);
  return file;
}

}  // namespace

bool capture_set_directory(const char* chosen) {
  if (chosen && !directory_fits(chosen)) return false;
  platform_lock_guard guard(directory_mutex);
  custom_strlcpy(chosen_directory, sizeof chosen_directory, chosen ? chosen : "");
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
  char directory[capture_path_bytes];
  if (!resolve_directory(directory, sizeof directory)) {
    record->path[0] = '\0';
    os_errorf("capture_open: no private folder for %s\n", name);
    return record;
  }
  if (!build_path(record, directory, id, name)) {
    os_errorf("capture_open: path too long for %s\n", name);
    return record;
  }
  record->file = create_exclusively(record->path);
  if (!record->file) {
    os_errorf("capture_open: cannot create %s (errno %d)\n", record->path, errno);
    return record;
  }
  record->open = 1;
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
