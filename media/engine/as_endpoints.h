// media/engine/as_endpoints.h: the audio objects at the edges of the engine's chains. The
// receiver (kind 508) starts a receive chain: the application pushes each received packet into
// it and it hands the packet to the connected consumer (the decoder). The transmitter (507)
// ends a send chain: its packet input hands every packet of the encoder to the application's
// send function. The streamer (513) plays stored sample slots (as_samples.h) one 10 ms tick
// per run; the microphone (512) offers the sound device's latest capture block each run; the
// speaker (514) hands its source's tick, or 10 ms of silence, to the device's playback.
// Receiver and transmitter are never registered and never run. Two thin calls list and choose
// the sound devices.
//
// Threads: creates, destroys, play and stop take "as_mutex". The runs and the get-tick
// functions run on as_thread with as_mutex held (astream.h); the transmitter's send function
// runs there too, inside the encoder's run. as_receiver_deliver takes no lock: the
// application calls it from its packet thread under its own media lock, under which it also
// disconnects and destroys the receiver; the consumer's intake serialises itself.
// Ownership: each object is the creator's until its destroy returns 1. The microphone and the
// streamer hold one reference to their current tick from one run to the next; every consumer
// takes its own.
#pragma once
#include <cstdint>

#include "media/base/as_object.h"

struct as_receiver;
struct as_transmitter;
struct as_streamer;
struct as_microphone;
struct as_speaker;
struct audio_device_info;

// --- Receiver ---

[[nodiscard]] as_receiver* as_receiver_create(int32_t id);
// Hands the packet to the connected input's data callback (its user value, packet, length,
// value); an unconnected receiver, or an input without callback, drops it silently.
void as_receiver_deliver(as_receiver* receiver, const uint8_t* packet, int32_t length,
                         uint32_t value);
as_packet_port::output* as_receiver_get_output(as_receiver* receiver);
// 1 when destroyed; 0 (logged at level 3, event 0x1010) while the output is connected.
[[nodiscard]] int as_receiver_destroy(as_receiver* receiver);

// --- Transmitter ---

// `send` gets (user, packet, length, value) for every packet of the connected encoder.
[[nodiscard]] as_transmitter* as_transmitter_create(int32_t id, void* user,
                                                    as_packet_port::deliver_fn send);
as_packet_port::input* as_transmitter_get_input(as_transmitter* transmitter);
// 1 when destroyed; 0 (logged, event 0x1010) while the input is connected.
[[nodiscard]] int as_transmitter_destroy(as_transmitter* transmitter);

// --- Streamer ---

// One for all streamers: (object id, play flags, play value), in the run that played a slot's
// last tick.
using as_streamer_done_fn = void (*)(int32_t id, uint32_t play_flags, uint32_t play_value);

// Null when the object table is full (nothing stays allocated).
[[nodiscard]] as_streamer* as_streamer_create(int32_t id);
// Starts slot `index` from its beginning (bit 0 of `play_flags` loops it).
void as_streamer_play(as_streamer* streamer, uint32_t index, uint32_t play_flags,
                      uint32_t play_value);
void as_streamer_stop(as_streamer* streamer);
void as_set_streamer_done_callback(as_streamer_done_fn callback);
as_audio_port::output* as_streamer_get_output(as_streamer* streamer);
// 1 when destroyed; 0 (logged, event 0x1010) while an input is connected to the output.
[[nodiscard]] int as_streamer_destroy(as_streamer* streamer);

// --- Microphone ---

// Starts the sound device layer first. Null when the object table is full; broken (and
// reported once by the run loop) when no capture path is open.
[[nodiscard]] as_microphone* as_microphone_create(int32_t id);
as_audio_port::output* as_microphone_get_output(as_microphone* microphone);
// True for a null object or a broken one.
bool as_microphone_is_broken(as_microphone* microphone);
[[nodiscard]] int as_microphone_destroy(as_microphone* microphone);

// --- Speaker ---

// As the microphone, for the playback path.
[[nodiscard]] as_speaker* as_speaker_create(int32_t id);
as_audio_port::input* as_speaker_get_input(as_speaker* speaker);
bool as_speaker_is_broken(as_speaker* speaker);
[[nodiscard]] int as_speaker_destroy(as_speaker* speaker);

// --- Sound devices ---

// True and `info` filled while `index` lies in the device layer's combined list (capture
// devices first, then playback devices).
[[nodiscard]] bool as_audio_device_get(int32_t index, audio_device_info* info);
// Chooses the devices by their combined indexes; a negative index leaves its side unchanged.
void as_audio_device_select(int32_t input_index, int32_t output_index);

// --- Headers, for the run loop's figures and for tests ---

as_object* as_receiver_object(as_receiver* receiver);
as_object* as_transmitter_object(as_transmitter* transmitter);
as_object* as_streamer_object(as_streamer* streamer);
as_object* as_microphone_object(as_microphone* microphone);
as_object* as_speaker_object(as_speaker* speaker);
