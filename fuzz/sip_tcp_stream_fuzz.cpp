// Fuzzes the SIP TCP and TLS intake's reassembly: one input is the byte
// stream of one connection, fed to Rfc822State::feed in the pieces the
// receive thread's reads would give (as sip_tcp_rx.cpp's readOneMessage
// does), message after message. One input:
//   byte 0    seeds the read lengths (1 to 2048 bytes, the receive buffer's size)
//   the rest  the stream
// Each message that ends is read item by item as the main thread reads it,
// and the object is reset for the next, as the pool hands out a fresh one.
// A feed never takes more than it is given, a message that takes nothing
// has ended or failed (the reader then drops the connection), and what a
// complete message holds lies within the object's buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "shared/sip_stack/sip_rfc822_state.h"

namespace {

constexpr size_t kMaximumInputBytes = 128 * 1024;
constexpr uint32_t kReceiveBufferBytes = 2048;
constexpr uint32_t kMaximumMessages = 256;

void read_message(const Rfc822State& state) {
  if (state.itemCount() > Rfc822State::max_items) std::abort();
  const HeaderText* items = state.headerItems();
  size_t total = 0;
  for (uint32_t i = 0; i < state.itemCount(); ++i) {
    if (items[i].name == nullptr || items[i].value == nullptr) std::abort();
    total += std::strlen(items[i].name) + std::strlen(items[i].value);
  }
  if (total > Rfc822State::line_buffer_bytes) std::abort();
  if (state.isComplete()) {
    if (state.bodyReceived() > Rfc822State::body_bytes) std::abort();
    if (std::strlen(state.body()) > state.bodyReceived()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaximumInputBytes) return 0;
  // The stream in a buffer of its exact size, so that a read past it is caught.
  const size_t length = size - 1;
  std::unique_ptr<char[]> stream(new char[length > 0 ? length : 1]);
  std::memcpy(stream.get(), data + 1, length);
  std::mt19937 random(data[0]);
  static Rfc822State* state = new Rfc822State;
  state->reset();
  size_t at = 0;
  uint32_t messages = 0;
  while (at < length && messages < kMaximumMessages) {
    // One read of the receive thread, fed until it is used up.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length - at, 1 + random() % kReceiveBufferBytes));
    uint32_t position = 0;
    bool dropped = false;
    while (position < piece) {
      const uint32_t available = piece - position;
      const int32_t used = state->feed(stream.get() + at + position, available);
      if (used > static_cast<int32_t>(available)) std::abort();
      if (used < 0 || state->currentState() == Rfc822State::parse_failed ||
          (used == 0 && !state->messageEnded())) {
        dropped = true;  // the reader drops the connection
        break;
      }
      position += static_cast<uint32_t>(used);
      if (state->messageEnded()) {
        read_message(*state);
        state->reset();
        if (++messages >= kMaximumMessages) break;
      }
    }
    if (dropped) break;
    at += position;
    if (position < piece) break;
  }
  state->reset();
  return 0;
}
