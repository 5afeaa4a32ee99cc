// Audio and packet port connections.
#include "media/engine/astream_port.h"

#include "media/engine/astream.h"
#include "media/engine/astream_internal.h"
#include "media/base/media_event.h"

namespace {

// Tests only the pointer and reads nothing behind it, so it works for audio and packet ports
// alike.
const char* validity(const void* side) {
  return side ? "valid" : "NULL";
}

// A port without an owner is logged and reported under id 0, the same id a null side gets.
int32_t owner_id(const as_object* owner) {
  return owner ? owner->id : 0;
}

// Logs a refusal at level 3 for the owner's id and reports its event.
void refuse(const as_object* owner, int32_t code, const char* text) {
  as_log_text(owner_id(owner), 3, text);
  as_report_error(owner_id(owner), code);
}

// A null side: logs "<operation>: <port> input <valid|NULL>; output <valid|NULL>".
void refuse_null(const char* operation, const char* port, const void* input, const void* output) {
  // The input comes before the output here, the reverse of the connect functions' own order. Both
  // are untyped pointers, so swapped arguments would compile and merely name the wrong side in the
  // log.
  as_log(0, 3, "%s: %s input %s; output %s", operation, port, validity(input), validity(output));
  as_report_error(0, media_event_port_null);
}

// What a disconnect checks on both sides of one port kind.
struct disconnect_sides {
  const char* port;  // "audio" or "packet"
  const as_object* input_owner;
  bool input_connected;
  const as_object* output_owner;
  bool output_connected;  // an audio output: its fan-out is above 0
  bool same_peer;         // the input's peer is this output
};

// Logs and reports every reason a disconnect is refused; true when there is none.
bool disconnect_allowed(const disconnect_sides& sides) {
  // Collected rather than returned at once, so that one call can report both unconnected sides.
  bool refused = false;
  if (!sides.input_connected) {
    as_log(owner_id(sides.input_owner), 3, "as_disconnect: %s input not connected", sides.port);
    as_report_error(owner_id(sides.input_owner), media_event_not_connected);
    refused = true;
  }
  if (!sides.output_connected) {
    as_log(owner_id(sides.output_owner), 3, "as_disconnect: %s output not connected", sides.port);
    as_report_error(owner_id(sides.output_owner), media_event_not_connected);
    refused = true;
  }
  if (refused) return false;
  // Two connected sides need not belong together: with input A on output X and input B on output
  // Y, disconnecting X from B passes both checks above and is stopped only here.
  if (!sides.same_peer) {
    as_log(owner_id(sides.input_owner), 3, "as_disconnect: %s input connected, but not to output",
           sides.port);
    as_report_error(owner_id(sides.input_owner), media_event_wrong_peer);
    return false;
  }
  return true;
}

}  // namespace

int as_connect_audio(as_audio_port::output* output, as_audio_port::input* input) {
  // Taken before any port field is read, so the checks and the changes below form one step for
  // other threads. Refusals are therefore also logged and reported with the mutex held.
  as_lock_guard guard;
  if (!output || !input) {
    refuse_null("as_connect", "audio", input, output);
    return 0;
  }
  // Only the input can be occupied; an output that already feeds other inputs is accepted.
  if (input->connected) {
    refuse(input->owner, media_event_already_connected,
           "as_connect: audio input is already connected");
    return 0;
  }
  input->connected = 1;
  input->peer = output;
  // The output keeps a count, not a list: after three connects it holds 3, and only each input's
  // peer tells who is attached.
  ++output->fan_out;
  return 1;
}

int as_connect_packet(as_packet_port::output* output, as_packet_port::input* input) {
  as_lock_guard guard;
  if (!output || !input) {
    refuse_null("as_connect", "packet", input, output);
    return 0;
  }
  bool refused = false;
  if (input->connected) {
    refuse(input->owner, media_event_already_connected,
           "as_connect: packet input is already connected");
    refused = true;
  }
  if (output->connected) {
    refuse(output->owner, media_event_already_connected,
           "as_connect: packet output is already connected");
    refused = true;
  }
  if (refused) return 0;
  // Reached only when both sides were free, so no earlier peer is overwritten.
  input->connected = 1;
  output->connected = 1;
  input->peer = output;
  output->peer = input;
  return 1;
}

int as_disconnect_audio(as_audio_port::output* output, as_audio_port::input* input) {
  as_lock_guard guard;
  if (!output || !input) {
    refuse_null("as_disconnect", "audio", input, output);
    return 0;
  }
  if (!disconnect_allowed({"audio", input->owner, input->connected != 0, output->owner,
                           output->fan_out > 0, input->peer == output}))
    return 0;
  input->connected = 0;
  input->peer = nullptr;
  // Cannot drop below 0, since the check above required a fan-out above 0. Going from 2 to 1
  // leaves the other input connected.
  --output->fan_out;
  return 1;
}

int as_disconnect_packet(as_packet_port::output* output, as_packet_port::input* input) {
  as_lock_guard guard;
  if (!output || !input) {
    refuse_null("as_disconnect", "packet", input, output);
    return 0;
  }
  // Comparing the input's peer is enough, because connecting sets both peers together.
  if (!disconnect_allowed({"packet", input->owner, input->connected != 0, output->owner,
                           output->connected != 0, input->peer == output}))
    return 0;
  // Both ends are cleared under the same hold, leaving each free for a new connection.
  input->connected = 0;
  output->connected = 0;
  input->peer = nullptr;
  output->peer = nullptr;
  return 1;
}
