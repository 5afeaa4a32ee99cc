// media/base/media_util.h: loading a whole file into memory (the font loader reads font
// files with it) and two trivial helpers.
// Threads: any thread; nothing here keeps state.
// Ownership: a loaded buffer belongs to the caller, who frees it with media_free_file.
#pragma once
#include <cstddef>
#include <cstdint>

// Files are cut to their first this many bytes.
constexpr size_t media_file_bytes_max = 0x4000000;
// Room after the contents (not cleared), for readers that look a little past the end.
constexpr size_t media_file_slack_bytes = 8192;

// The file's contents from the general heap (not the media memory manager), or null with
// *length 0: a missing or unreadable file ("fopen '<path>' failed"), one that is not a regular
// file, no memory ("buf alloc <n> failed"), or fewer bytes than its size ("lenr=<read>
// len=<size>"), each reported on standard output.
[[nodiscard]] uint8_t* media_load_file(const char* path, size_t* length);
void media_free_file(uint8_t* buffer);

template <typename T>
T* media_identity(T* pointer) {
  return pointer;
}
inline int media_zero() {
  return 0;
}
