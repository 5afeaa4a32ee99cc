// tests/support/shown_pictures.h: every picture the headless display paints while a
// shown_pictures lives, packed as Y, U, V, for tests that compare what was shown. The product
// keeps only a count and the last picture; a test's pictures are few, so it may keep them all.
// Threads: the display's window thread adds; the test reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "video/display_layer/display_layer.h"

class shown_pictures {
 public:
  shown_pictures() { display_headless_watch(&shown_pictures::add, this); }
  ~shown_pictures() { display_headless_watch(nullptr, nullptr); }
  shown_pictures(const shown_pictures&) = delete;
  shown_pictures& operator=(const shown_pictures&) = delete;

  std::vector<std::vector<uint8_t>> pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    pictures_.clear();
  }

 private:
  static void add(void* context, int32_t, int32_t, const std::vector<uint8_t>& picture) {
    auto* self = static_cast<shown_pictures*>(context);
    std::lock_guard lock(self->mutex_);
    self->pictures_.push_back(picture);
  }

  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> pictures_;
};
