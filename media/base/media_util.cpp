// Whole-file loading.
#include "media/base/media_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "media/base/dbg.h"
#include "media/base/os.h"

namespace {

constexpr size_t kChunkBytes = 1024;

class open_file {
 public:
  explicit open_file(const char* path) : file_(std::fopen(path, "rb")) {}
  ~open_file() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same FILE a second time.
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

}  // namespace

// Sets *length to 0 first and to the size only once all bytes are read, so a failure never leaves
// a partial length.
uint8_t* media_load_file(const char* path, size_t* length) {
  *length = 0;
  if (!path) return nullptr;
  // The destructor closes the file on each return below, failures included.
  open_file file(path);
  if (!file.get()) {
    dbg_printf("fopen '%s' failed\n", path);
    return nullptr;
  }
  // The size from the file itself rather than from seeking: a directory or a device opens
  // but has no meaningful size.
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    dbg_printf("'%s' is not a regular file\n", path);
    return nullptr;
  }
  size_t size = static_cast<size_t>(status.st_size);
  if (size > media_file_bytes_max) size = media_file_bytes_max;
  // The size is rounded up to four bytes before the slack is added: 5 bytes give 8 + 8192 = 8200.
  // An empty file still gets a buffer, so a null result means failure and a length of 0 alone does
  // not.
  auto* buffer =
      static_cast<uint8_t*>(std::malloc(((size + 3) & ~size_t{3}) + media_file_slack_bytes));
  if (!buffer) {
    dbg_printf("buf alloc %d failed\n", static_cast<int32_t>(size));
    return nullptr;
  }
  os_hook_sync(buffer, size);
  uint8_t staging[kChunkBytes];
  for (size_t done = 0; done < size;) {
    size_t asked = size - done < kChunkBytes ? size - done : kChunkBytes;
    // fread returns fewer bytes than asked only at the end of the file or on an error, so a short
    // count ends the load instead of being retried.
    size_t got = std::fread(staging, 1, asked, file.get());
    for (size_t i = 0; i < got; ++i) buffer[done + i] = staging[i];
    done += got;
    if (got < asked) {  // the file shrank, or a read failed
      dbg_printf("lenr=%d len=%d\n", static_cast<int32_t>(done), static_cast<int32_t>(size));
      std::free(buffer);
      return nullptr;
    }
  }
  *length = size;
  os_hook_sync(buffer, size);
  return buffer;
}

void media_free_file(uint8_t* buffer) {
  std::free(buffer);
}
