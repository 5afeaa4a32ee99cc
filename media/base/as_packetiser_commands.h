// media/base/as_packetiser_commands.h: the contract between the audio encoder object and its
// RTP packetiser algorithm (`as_packetiser_alg`): the creation record and the records of its
// ALG_control commands. A record whose first word is its own size starts with `size`, which
// holds the typed record's sizeof (set by default); records carry native pointers. Every
// command returns 0.
// Threads: the audio engine thread only, between ALG_activate and ALG_deactivate (alg.h);
// `deliver` runs on that thread inside command 3.
// Ownership: frames are copied into the packetiser; a delivered packet is the packetiser's and
// valid only during the call.
#pragma once
#include <cstdint>

#include "media/base/rtp_param_words.h"

struct as_object;  // the common header of audio objects

enum as_packetiser_command : int32_t {
  as_packetiser_cmd_add = 1,      // as_packetiser_frame
  as_packetiser_cmd_close = 2,    // no record: the next flush sends what is held
  as_packetiser_cmd_flush = 3,    // as_packetiser_flush
  as_packetiser_cmd_advance = 4,  // no record: 10 ms of timestamp
  as_packetiser_cmd_rtp = 5,      // as_packetiser_rtp_params
};

// Creation record (as_packetisation_buf_create sets the size word).
struct as_packetiser_params {
  uint32_t size = sizeof(as_packetiser_params);
  as_object* owner;  // the encoder object
  int32_t payload_type;
  uint32_t codec_flags;    // the RTP clock rate follows from them
  int32_t timestamp_step;  // 0: 10 ms per tick; else per packet
  uint8_t mpeg;            // refused when set
  int32_t reserved;        // 60; not read
  int32_t packet_ms;       // a packet is due when it holds this much
  uint8_t option;          // not read
};

// Command 1: one coded frame.
struct as_packetiser_frame {
  uint32_t size = sizeof(as_packetiser_frame);
  const uint8_t* data;
  int32_t bytes;
  int32_t milliseconds;
  uint8_t close;  // makes the packet held due; the frame itself is not stored
  uint8_t end;    // makes the packet due after this frame
};

// Receives a finished packet; `headroom` bytes before it may be written.
using as_packet_deliver_fn = void (*)(void* user, uint8_t* packet, int32_t length,
                                      int32_t headroom);

// Command 3: sends the packet held when it is due.
struct as_packetiser_flush {
  uint32_t size = sizeof(as_packetiser_flush);
  void* user;
  as_packet_deliver_fn deliver;
  uint8_t reserved;  // not read
  uint8_t suppress;  // drop the due packet instead of delivering it
  int32_t next_target_ms;
  int32_t emitted;            // out: 1 when a packet went out
  int32_t fill;               // out: its bytes, header included
  int32_t payload_bytes;      // out
  uint16_t sequence;          // out
  uint32_t packet_timestamp;  // out
  uint8_t prefix;             // put prefix_value, big-endian, in the 4 bytes before the packet
  uint32_t prefix_value;
};

// Command 5: each value whose present word is exactly 1 replaces the packetiser's.
using as_packetiser_rtp_params = rtp_param_words;
