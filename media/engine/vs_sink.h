// media/engine/vs_sink.h: the objects at the packet ends of the video engine. The sink
// (kind 5) ends a transmit chain: its packet input hands every coded packet of the connected
// encoder straight to an application call-up, and it carries the application's fast-update
// requests back to the encoder. The receiver (kind 6) starts a receive chain: the
// application pushes each received packet into it, it hands the packet to the connected
// consumer (the decoder), and it carries the consumer's key-picture requests back to an
// application call-up. Neither ever runs.
// Threads: creates, destroys and vs_sink_notify take "vsm". The sink's call-up runs on the
// engine thread inside the encoder's run, with vsm held (vstream.h). vs_receiver_deliver
// takes no lock: the application calls it from its packet thread under its media lock, the
// decoder's intake serialises itself, and the application disconnects and destroys the
// receiver only under that same media lock. The receiver's back-channel call-up runs on the
// thread of the consumer that asks (the engine thread, vsm held).
// Ownership: each object is the creator's until its destroy returns 1.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vs_sink;
struct vs_receiver;
struct vs_object;

// --- Sink ---

// The call-up gets (user, packet, length, the encoder's two words).
[[nodiscard]] vs_sink* vs_sink_create(int32_t id, void* user, vs_packet_port::deliver_fn callback);
// When the input is connected, calls the connected output's back channel with (its owner,
// value); 0 asks the encoder for a fast update.
void vs_sink_notify(vs_sink* sink, uint32_t value);
vs_packet_port::input* vs_sink_get_port(vs_sink* sink);
// 1 when destroyed; 0, changing nothing, while the input is connected.
[[nodiscard]] int vs_sink_destroy(vs_sink* sink);
vs_object* vs_sink_object(vs_sink* sink);

// --- Receiver ---

using vs_receiver_back_fn = void (*)(void* user, uint32_t value);

// `callback` may be null.
[[nodiscard]] vs_receiver* vs_receiver_create(int32_t id, void* user, vs_receiver_back_fn callback);
// Hands the packet to the connected consumer (owner, packet, length, word, 0); an
// unconnected receiver drops it, leaving the trace record "vrNC". A null receiver does
// nothing.
void vs_receiver_deliver(vs_receiver* receiver, const uint8_t* packet, int32_t length,
                         uint32_t word);
// The output's back channel: the application's call-up (user, value) when one is set.
void vs_receiver_back_channel(void* owner, uint32_t value);
vs_packet_port::output* vs_receiver_get_output(vs_receiver* receiver);
// 1 when destroyed; 0, changing nothing, while the output is connected.
[[nodiscard]] int vs_receiver_destroy(vs_receiver* receiver);
vs_object* vs_receiver_object(vs_receiver* receiver);
