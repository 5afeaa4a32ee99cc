// media/engine/vs_sink.cpp: the sink and receiver objects.
#include "media/engine/vs_sink.h"

#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream_internal.h"

// Bridges application callbacks and the engine's packet ports, one object for each end of a chain.
// The sink's port carries the application's own pointer and function, so a producer calling the
// port reaches the application with no code here in between. The receiver's port names the
// receiver itself as owner, and the user pointer is put in only when a value comes back. Traffic
// the other way goes through the port's peer pointer, which counts only while the port is
// connected. Destroy refuses a connected port, so callers must disconnect first.
struct vs_sink {
  vs_object header;
  vs_packet_port::input in;  // owner = the application's user value
  vs_packet_port::deliver_fn callback;
};

struct vs_receiver {
  vs_object header;
  void* user;
  vs_receiver_back_fn callback;
  vs_packet_port::output out;
};

namespace {

// A trace record's words are 32-bit: they hold the low half of an address.
uint32_t low_word(const void* address) {
  // Going through uintptr_t makes the narrowing legal on 64-bit builds: 0x7f0012345678 is recorded
  // as 0x12345678.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

// --- Sink ---

vs_sink* vs_sink_create(int32_t id, void* user, vs_packet_port::deliver_fn callback) {
  // vs_register takes the same lock again further down, which works because vsm is recursive.
  vs_lock_guard guard;
  auto* sink = static_cast<vs_sink*>(vs_crit_malloc(sizeof(vs_sink)));
  sink->header.id = id;
  sink->in = {user, 0, callback, nullptr};
  sink->callback = callback;
  vs_register(&sink->header, vs_type_sink);
  return sink;
}

void vs_sink_notify(vs_sink* sink, uint32_t value) {
  if (!sink) return;
  // Read and called under vsm: a disconnect on another thread cannot take the output away
  // between the check and the call.
  vs_lock_guard guard;
  vs_packet_port::output* output = sink->in.peer;
  if (!sink->in.connected || !output || !output->back_channel) return;
  output->back_channel(output->owner, value);
}

vs_packet_port::input* vs_sink_get_port(vs_sink* sink) {
  return sink ? &sink->in : nullptr;
}

int vs_sink_destroy(vs_sink* sink) {
  // Null gives 0, the same answer as a refusal, so 0 alone does not prove that a sink still
  // exists.
  if (!sink) return 0;
  vs_lock_guard guard;
  if (sink->in.connected) return 0;
  // The slot must be cleared before the record is freed, or the table would point at freed memory;
  // the guard spans both steps.
  vs_deregister(&sink->header);
  vs_crit_free(sink);
  return 1;
}

vs_object* vs_sink_object(vs_sink* sink) {
  return sink ? &sink->header : nullptr;
}

// --- Receiver ---

vs_receiver* vs_receiver_create(int32_t id, void* user, vs_receiver_back_fn callback) {
  vs_lock_guard guard;
  auto* receiver = static_cast<vs_receiver*>(vs_crit_malloc(sizeof(vs_receiver)));
  receiver->header.id = id;
  // The owner is the receiver and not `user`, because vs_receiver_back_channel casts the owner
  // back to a vs_receiver.
  receiver->out = {receiver, 0, nullptr, vs_receiver_back_channel};
  receiver->user = user;
  receiver->callback = callback;
  if (vs_debug_enabled()) console_printf(0, "vs_receiver_create id=%x p=%x", id, receiver);
  vs_register(&receiver->header, vs_type_receiver);
  return receiver;
}

void vs_receiver_deliver(vs_receiver* receiver, const uint8_t* packet, int32_t length,
                         uint32_t word) {
  if (!receiver) return;
  vs_packet_port::input* input = receiver->out.peer;
  if (!receiver->out.connected || !input) {
    dbg_trace2(low_word(receiver), static_cast<uint32_t>(length), "vrNC");
    return;
  }
  // This record is written before the consumer is called and "vrx ok" after it returns, so a trace
  // that ends here points to a call that has not come back.
  dbg_trace2(low_word(reinterpret_cast<const void*>(input->deliver)), static_cast<uint32_t>(length),
             "vrx ");
  if (input->deliver) input->deliver(input->owner, packet, length, word, 0);
  dbg_trace("vrx ok      ");
}

void vs_receiver_back_channel(void* owner, uint32_t value) {
  auto* receiver = static_cast<vs_receiver*>(owner);
  if (receiver && receiver->callback) receiver->callback(receiver->user, value);
}

vs_packet_port::output* vs_receiver_get_output(vs_receiver* receiver) {
  return receiver ? &receiver->out : nullptr;
}

int vs_receiver_destroy(vs_receiver* receiver) {
  if (!receiver) return 0;
  vs_lock_guard guard;
  if (receiver->out.connected) return 0;
  if (vs_debug_enabled())
    console_printf(0, "vs_receiver_destroy id=%x p=%x", receiver->header.id, receiver);
  vs_deregister(&receiver->header);
  vs_crit_free(receiver);
  return 1;
}

vs_object* vs_receiver_object(vs_receiver* receiver) {
  return receiver ? &receiver->header : nullptr;
}
