// media/base/capture_file.h: files that capture raw media data for later analysis. Each file
// is named "<directory>/<id in hexadecimal>_<name>.pca" and holds exactly the bytes written,
// without header or framing. The directory is the one set (the application's settings
// folder), else $XDG_RUNTIME_DIR, else a folder of this user's alone made with mkdtemp under
// $TMPDIR or /tmp. A file is created with mode 0600 and only where no file or link of its name
// exists: capture never overwrites, nor writes through a link planted at its name.
// Threads: one record belongs to one thread at a time; the directory may be set from any
// thread (an open takes the directory as it is at that moment).
// Ownership: a record comes from the audio heap (media/base/media_heap.h) and goes back to
// the heap it came from at capture_close.
#pragma once
#include <cstddef>
#include <cstdint>

struct capture_file;  // defined in capture_file.cpp

// A path (directory, name and terminator) must fit in this many bytes.
constexpr int capture_path_bytes = 128;

// Sets the directory of the files opened from now on; a directory too long for any path is
// refused (false). Null restores the default ($XDG_RUNTIME_DIR or the private folder).
[[nodiscard]] bool capture_set_directory(const char* directory);

// A record for "<directory>/<id>_<name>.pca", a new file opened for writing. The record is
// returned even when the file cannot be created (one of that name exists already, or the
// folder is missing), the path does not fit, or the name is not a plain file name (empty, or
// with a "/"): it is then closed, writes do nothing, and os_errorf said why. Null only when
// the heap has no room for the record.
[[nodiscard]] capture_file* capture_open(uint32_t id, const char* name);
// Writes `count` elements of `element_bytes` from `data` when the record is open; returns the
// elements written (0 for a null or closed record).
size_t capture_write(capture_file* record, size_t element_bytes, size_t count, const void* data);
// Closes the file when open and frees the record; null is ignored.
void capture_close(capture_file* record);

bool capture_is_open(const capture_file* record);
// The record's path ("" when the path did not fit).
const char* capture_path(const capture_file* record);
