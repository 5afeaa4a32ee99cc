// tests/support/message_pump.h: runs the calling thread's window messages as a program's
// message loop would (peek, translate, dispatch), for tests that drive windows from the
// thread that made them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/window.h"

// Whether a typed key also posts its WM_CHAR (a program's loop does), or every message is
// dispatched just as it was queued.
enum class message_pump_keys { translate, as_queued };

// Runs the queued messages (sends to this thread meanwhile too) until none is left; how many
// ran.
inline size_t message_pump_drain(message_pump_keys keys = message_pump_keys::translate) {
  size_t ran = 0;
  platform_message message;
  while (platform_peek_message(&message)) {
    if (keys == message_pump_keys::translate) platform_translate_message(&message);
    platform_dispatch_message(&message);
    ++ran;
  }
  return ran;
}

// Runs the queue dry, then asks `done`; until it holds, pauses briefly for what other threads
// or the display server have still to bring and runs the queue again. True once `done` holds
// (the queue was run just before); false when it still does not after `guard`, which only
// ends a broken run: no test depends on it.
inline bool message_pump_until(const std::function<bool()>& done,
                               std::chrono::milliseconds guard = std::chrono::seconds(30),
                               message_pump_keys keys = message_pump_keys::translate) {
  constexpr auto kPause = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    message_pump_drain(keys);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPause);
  }
}
