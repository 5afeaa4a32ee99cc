// media/engine/astream_port.h: connecting audio objects. An audio output feeds any number of
// inputs; a packet output feeds exactly one input. The application connects output first.
// Threads: any thread; every operation runs under "as_mutex" (astream.h).
// A refused call changes nothing; each reason is logged at level 3 with the id of the port's
// owner (0 for a null side) and reported as its event (media_event.h), several reasons of one
// call each.
#pragma once
#include "media/base/as_object.h"

// 1 on success, 0 on refusal: a null side (0x1020), or an input already connected (0x1030).
[[nodiscard]] int as_connect_audio(as_audio_port::output* output, as_audio_port::input* input);
// Refused for a null side (0x1020); an input already connected and an output already
// connected are each logged and reported (0x1030).
[[nodiscard]] int as_connect_packet(as_packet_port::output* output, as_packet_port::input* input);
// Refused for a null side (0x1020), an input or output not connected (0x1040 each), or an
// input connected to another output (0x1050).
[[nodiscard]] int as_disconnect_audio(as_audio_port::output* output, as_audio_port::input* input);
[[nodiscard]] int as_disconnect_packet(as_packet_port::output* output,
                                       as_packet_port::input* input);
