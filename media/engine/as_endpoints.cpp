// media/engine/as_endpoints.cpp: receiver, transmitter, streamer, microphone and speaker.
#include "media/engine/as_endpoints.h"

#include <cstring>

#include "devices/audio_device.h"
#include "media/engine/as_samples.h"
#include "media/engine/astream_internal.h"
#include "media/base/tick_buffer.h"
#include "media/base/vs_mem.h"

// Defines five endpoints where audio or packets enter and leave the engine. Two are packet
// passages without a run function: one pushes what it is given into its connected input, the other
// exposes the application's send function as an input. The other three work tick by tick: two
// sources replace their current tick in each working run and lend it to whoever pulls, while the
// sink pulls from its connected source and plays the result. Creation, destruction and play
// control take the lock, and a destroy is refused while a port is connected.
struct as_receiver {
  as_object header;
  as_packet_port::output out;
};

struct as_transmitter {
  as_object header;
  as_packet_port::input in;  // user = the application's value, deliver = its send function
};

// The header must stay the first member, because the run and get-tick functions cast the as_object
// pointer straight back to this record.
struct as_streamer {
  as_object header;
  as_audio_port::output out;
  as_sample_player player;
  tick_record* current;
};

struct as_microphone {
  as_object header;
  as_audio_port::output out;
  tick_record* current;
};

struct as_speaker {
  as_object header;
  as_audio_port::input in;
};

namespace {

// One callback serves all streamers, which are told apart by the id passed to it; null means
// nobody is told.
as_streamer_done_fn streamer_done = nullptr;

// A record from as_crit_malloc (zero-filled, never null) with its header set.
template <typename Record>
Record* new_record(int32_t id, as_run_fn run) {
  auto* record = static_cast<Record*>(as_crit_malloc(sizeof(Record)));
  media_object_header_init(&record->header, id, run);
  record->header.memory = static_cast<int32_t>(sizeof(Record));
  return record;
}

// Registers a new record; a full table gives the record back and answers null.
template <typename Record>
Record* registered_or_null(Record* record, int32_t kind) {
  // Creators call this last, with the ports and run function already set. On failure only the
  // record's memory is given back, so it must not yet own a tick or anything else that needs
  // releasing.
  if (as_register(&record->header, kind)) return record;
  as_crit_free(record);
  return nullptr;
}

// The get-tick of an output that keeps a current tick: one more reference and the data
// loaded for the caller, or null.
tick_record* offer_current(tick_record* current) {
  // Null here means the source had nothing this tick, and consumers must expect it. Otherwise the
  // data is attached again, since the run let it go after filling the tick. The added reference
  // belongs to the caller: two consumers pulling the same tick add two references beside the
  // endpoint's own, and each must release its own.
  if (!current) return nullptr;
  tick_buffer_attach_data(current);
  return tick_buffer_add_ref(current);
}

// Clearing the pointer makes a second drop harmless and lets get-tick answer null until a new tick
// is stored.
void drop_current(tick_record** current) {
  if (*current) tick_buffer_release(*current);
  *current = nullptr;
}

tick_record* as_streamer_get_tick(as_object* owner) {
  return offer_current(reinterpret_cast<as_streamer*>(owner)->current);
}

tick_record* as_microphone_get_tick(as_object* owner) {
  return offer_current(reinterpret_cast<as_microphone*>(owner)->current);
}

void as_streamer_run(as_object* object, uint32_t) {
  auto* streamer = reinterpret_cast<as_streamer*>(object);
  if (object->broken) return;
  // Only the streamer's own reference goes here; a consumer still holding the old tick keeps it
  // through the reference it was given.
  drop_current(&streamer->current);
  bool done = false;
  streamer->current = as_samples_next_tick(&streamer->player, &done);
  // The callback is called from inside the run, before the new tick's data is let go, so it should
  // return quickly.
  if (done && streamer_done)
    streamer_done(object->id, streamer->player.play_flags, streamer->player.play_value);
  // The record stays as the current tick but its data is let go until a consumer pulls;
  // offer_current attaches it again.
  if (streamer->current) tick_buffer_free_data(streamer->current);
}

void as_microphone_run(as_object* object, uint32_t) {
  auto* microphone = reinterpret_cast<as_microphone*>(object);
  if (object->broken) return;
  // Dropped before a new record is requested, so a failed request leaves null rather than
  // replaying the previous block.
  drop_current(&microphone->current);
  tick_record* tick = tick_buffer_get_free();
  if (!tick) return;  // consumers get null until the next run
  tick_buffer_map_data(tick);
  audio_capture_block_get(reinterpret_cast<uint8_t*>(tick_buffer_get_data(tick, 0)));
  tick_buffer_free_data(tick);
  microphone->current = tick;
}

void as_speaker_run(as_object* object, uint32_t) {
  auto* speaker = reinterpret_cast<as_speaker*>(object);
  // Without a connection nothing is sent to the device, not even silence; silence is only for a
  // connected source that has no tick.
  if (object->broken || !speaker->in.connected || !speaker->in.peer) return;
  as_audio_port::output* source = speaker->in.peer;
  tick_record* tick = source->get_tick ? source->get_tick(source->owner) : nullptr;
  if (!tick) {
    tick = tick_buffer_get_free();
    if (!tick) return;  // no record: nothing is played this tick
    tick_buffer_map_data(tick);
    // A record from the pool is not assumed to be blank, so the whole block is zeroed before it is
    // played.
    std::memset(tick_buffer_get_data(tick, 0), 0, tick_buffer_bytes);
  }
  audio_playback_block_put(reinterpret_cast<const uint8_t*>(tick_buffer_get_data(tick, 0)));
  // Both paths arrive here with loaded data and one reference owned by the speaker, whether the
  // tick was lent by the source or taken as silence, so one unmap and one release settle either.
  tick_buffer_unmap_data(tick);
  tick_buffer_release(tick);
}

}  // namespace

// --- Receiver ---

as_receiver* as_receiver_create(int32_t id) {
  as_lock_guard guard;
  auto* receiver = new_record<as_receiver>(id, nullptr);
  receiver->out = {&receiver->header, 0, nullptr};
  return receiver;
}

// A packet arriving with no connected input is dropped. Otherwise the input's function is called
// directly, with no queue or copy here, so it runs on the caller's thread before this returns.
void as_receiver_deliver(as_receiver* receiver, const uint8_t* packet, int32_t length,
                         uint32_t value) {
  if (!receiver || !receiver->out.connected) return;
  as_packet_port::input* input = receiver->out.peer;
  if (input && input->deliver) input->deliver(input->user, packet, length, value);
}

as_packet_port::output* as_receiver_get_output(as_receiver* receiver) {
  return receiver ? &receiver->out : nullptr;
}

int as_receiver_destroy(as_receiver* receiver) {
  if (!receiver) return 0;
  as_lock_guard guard;
  if (receiver->out.connected)
    return as_destroy_refused(receiver->header.id,
                              "destroy: output is still connected - receiver not destroyed");
  as_crit_free(receiver);
  return 1;
}

// --- Transmitter ---

as_transmitter* as_transmitter_create(int32_t id, void* user, as_packet_port::deliver_fn send) {
  as_lock_guard guard;
  auto* transmitter = new_record<as_transmitter>(id, nullptr);
  // The send function and its user value sit in the port itself, so a connected packet output
  // calls the application directly and no transmitter code runs per packet.
  transmitter->in = {&transmitter->header, 0, nullptr, send, user};
  return transmitter;
}

as_packet_port::input* as_transmitter_get_input(as_transmitter* transmitter) {
  return transmitter ? &transmitter->in : nullptr;
}

int as_transmitter_destroy(as_transmitter* transmitter) {
  if (!transmitter) return 0;
  as_lock_guard guard;
  if (transmitter->in.connected)
    return as_destroy_refused(transmitter->header.id,
                              "destroy: input is still connected - transmitter not destroyed");
  as_crit_free(transmitter);
  return 1;
}

// --- Streamer ---

as_streamer* as_streamer_create(int32_t id) {
  as_lock_guard guard;
  auto* streamer = new_record<as_streamer>(id, as_streamer_run);
  streamer->out = {&streamer->header, 0, as_streamer_get_tick};
  streamer->player.owner = &streamer->header;
  as_samples_player_reset(&streamer->player);
  streamer->current = nullptr;
  return registered_or_null(streamer, as_type_streamer);
}

void as_streamer_play(as_streamer* streamer, uint32_t index, uint32_t play_flags,
                      uint32_t play_value) {
  if (!streamer) return;
  as_lock_guard guard;
  // Resetting first makes a new play replace the one in progress instead of joining it.
  as_samples_player_reset(&streamer->player);
  as_samples_play(&streamer->player, index, play_flags, play_value);
}

void as_streamer_stop(as_streamer* streamer) {
  if (!streamer) return;
  as_lock_guard guard;
  // Only the player is reset; a tick already made stays available to consumers until the next run
  // replaces it.
  as_samples_player_reset(&streamer->player);
}

void as_set_streamer_done_callback(as_streamer_done_fn callback) {
  streamer_done = callback;
}

as_audio_port::output* as_streamer_get_output(as_streamer* streamer) {
  return streamer ? &streamer->out : nullptr;
}

int as_streamer_destroy(as_streamer* streamer) {
  if (!streamer) return 0;
  as_lock_guard guard;
  // An audio output counts its consumers, so with two connected both must disconnect before the
  // destroy can succeed.
  if (streamer->out.fan_out > 0)
    return as_destroy_refused(streamer->header.id,
                              "destroy: output is still connected - streamer not destroyed");
  // Taken out of the object table before its parts are torn down. The current tick must be dropped
  // before the record is freed, as the record holds the pointer needed to release it.
  as_deregister(&streamer->header);
  as_samples_player_reset(&streamer->player);
  drop_current(&streamer->current);
  as_crit_free(streamer);
  return 1;
}

// --- Microphone ---

as_microphone* as_microphone_create(int32_t id) {
  // Done before the lock is taken, and ahead of the availability check below, which depends on the
  // sound layer being set up.
  sound_layer_init_once();
  as_lock_guard guard;
  auto* microphone = new_record<as_microphone>(id, as_microphone_run);
  microphone->out = {&microphone->header, 0, as_microphone_get_tick};
  microphone->current = nullptr;
  // A missing capture device does not fail the create: the object is registered but marked broken,
  // its run does nothing and its consumers get null. Callers should therefore test
  // as_microphone_is_broken as well as the pointer.
  microphone->header.broken = audio_capture_available() ? 0 : 1;
  return registered_or_null(microphone, as_type_microphone);
}

as_audio_port::output* as_microphone_get_output(as_microphone* microphone) {
  return microphone ? &microphone->out : nullptr;
}

bool as_microphone_is_broken(as_microphone* microphone) {
  return !microphone || microphone->header.broken;
}

int as_microphone_destroy(as_microphone* microphone) {
  if (!microphone) return 0;
  as_lock_guard guard;
  if (microphone->out.fan_out > 0)
    return as_destroy_refused(microphone->header.id,
                              "destroy: output still connected - microphone not destroyed");
  as_deregister(&microphone->header);
  drop_current(&microphone->current);
  as_crit_free(microphone);
  return 1;
}

// --- Speaker ---

as_speaker* as_speaker_create(int32_t id) {
  sound_layer_init_once();
  as_lock_guard guard;
  auto* speaker = new_record<as_speaker>(id, as_speaker_run);
  speaker->in = {&speaker->header, 0, nullptr};
  speaker->header.broken = audio_playback_available() ? 0 : 1;
  return registered_or_null(speaker, as_type_speaker);
}

as_audio_port::input* as_speaker_get_input(as_speaker* speaker) {
  return speaker ? &speaker->in : nullptr;
}

bool as_speaker_is_broken(as_speaker* speaker) {
  // Null counts as broken, so one call covers both a failed create and a missing playback device.
  return !speaker || speaker->header.broken;
}

int as_speaker_destroy(as_speaker* speaker) {
  if (!speaker) return 0;
  as_lock_guard guard;
  if (speaker->in.connected)
    return as_destroy_refused(speaker->header.id,
                              "destroy: input is still connected - speaker not destroyed");
  // No tick needs dropping here, because each run releases the tick it played and the speaker
  // keeps none between runs.
  as_deregister(&speaker->header);
  as_crit_free(speaker);
  return 1;
}

// --- Sound devices ---

bool as_audio_device_get(int32_t index, audio_device_info* info) {
  return audio_device_get_info(index, info);
}

void as_audio_device_select(int32_t input_index, int32_t output_index) {
  audio_choose_devices(input_index, output_index);
}

// --- Headers ---

as_object* as_receiver_object(as_receiver* receiver) {
  return receiver ? &receiver->header : nullptr;
}
as_object* as_transmitter_object(as_transmitter* transmitter) {
  return transmitter ? &transmitter->header : nullptr;
}
as_object* as_streamer_object(as_streamer* streamer) {
  return streamer ? &streamer->header : nullptr;
}
as_object* as_microphone_object(as_microphone* microphone) {
  return microphone ? &microphone->header : nullptr;
}
as_object* as_speaker_object(as_speaker* speaker) {
  return speaker ? &speaker->header : nullptr;
}
