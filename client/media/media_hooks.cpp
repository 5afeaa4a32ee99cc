// Where media control's packets, requests and decoder reports leave for the rooms above it.
#include "client/media/media_hooks.h"

#include <atomic>

namespace {

// Passes media control's calls straight on to whichever functions the program has installed. Each
// call looks up its own entry in the current table and runs it on the caller's thread, with no
// queue or lock between. Only the pointer is kept, so the table must outlive its installation.
std::atomic<const media_hooks*> installed{nullptr};

// The installed entry `member`, or null.
template <typename Entry>
Entry entry(Entry media_hooks::*member) {
  // Pairs with the release store in media_hooks_install: a thread that sees the pointer also sees
  // the entries filled in before it.
  const media_hooks* hooks = installed.load(std::memory_order_acquire);
  return hooks ? hooks->*member : nullptr;
}

}  // namespace

void media_hooks_install(const media_hooks* hooks) {
  installed.store(hooks, std::memory_order_release);
}

void media_hook_send_audio(const uint8_t* data, int32_t length) {
  if (auto send = entry(&media_hooks::audio)) send(data, length);
}

void media_hook_send_video(const uint8_t* data, int32_t length) {
  if (auto send = entry(&media_hooks::video)) send(data, length);
}

void media_hook_send_content(const uint8_t* data, int32_t length) {
  if (auto send = entry(&media_hooks::content)) send(data, length);
}

void media_hook_send_fast_update(bool content) {
  if (auto send = entry(&media_hooks::fast_update)) send(content);
}

void media_hook_decoder_report(int32_t id, const vs_decoder_report* report) {
  if (auto take = entry(&media_hooks::decoder_report)) take(id, report);
}

void media_hook_rx_rate_controller_init(uint32_t maximum, uint32_t start) {
  if (auto init = entry(&media_hooks::rx_rate_controller_init)) init(maximum, start);
}
