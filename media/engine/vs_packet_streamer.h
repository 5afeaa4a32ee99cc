// media/engine/vs_packet_streamer.h: the packet streamer, a video engine object (kind 18) that
// plays recorded video into the engine as if it came from the network. It reads a stored
// stream (recorded RTP packets as RMP records or H.264 RTP records, or a raw H.263 bitstream
// that it cuts into RFC 2190 packets itself) and sends it on its packet output at the pace of
// the stream's timing. Stored streams sit in a table of 8 that the engine's start clears.
// Threads: the stream table, create, destroy and rewind are called from any thread before or
// between runs; they take "vsm" like every engine call. The run operation is the engine's
// (vs_thread, vsm held) and so is the output's call-up.
// Ownership: stored streams belong to the table (freed when replaced or when the engine
// starts again); a streamer belongs to its creator until destroyed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/base/vs_object.h"
#include "media/engine/vstream_port.h"

constexpr int vs_packet_streamer_streams = 8;

// Source format flags; neither means a raw H.263 bitstream.
constexpr uint32_t vs_streamer_rmp = 1;
constexpr uint32_t vs_streamer_h264_rtp = 2;

// Bytes in front of the first RMP record.
constexpr int32_t vs_streamer_rmp_prefix = 43;
// Largest recorded packet.
constexpr int32_t vs_streamer_record_max = 1500;
// A raw H.263 picture is looked for within this many bytes.
constexpr int32_t vs_streamer_scan_bytes = 131073;
// RFC 2190 size limit and packet buffer of the raw H.263 run.
constexpr int32_t vs_streamer_raw_packet_limit = 1500;
constexpr int32_t vs_streamer_raw_packet_bytes = 1756;

struct vs_packet_streamer {
  vs_object header;
  vs_packet_port::output output;
  uint32_t format;           // vs_streamer_rmp, vs_streamer_h264_rtp or 0
  int32_t stream;            // index into the stored-stream table
  int32_t read_offset;
  int32_t pictures;          // raw H.263 pictures sent
  int32_t next_sequence;     // RTP sequence number of the next packet
  uint32_t play_clock;       // 90 kHz
  uint8_t clock_synchronised;
  uint8_t ended;
  uint32_t dropped_packets;  // raw pictures' packets too big to send
};

// The record's name where the run operation's name hides it.
using vs_packet_streamer_record = vs_packet_streamer;

// Engine start (vs_init): frees the streams the table still holds and empties it.
void vs_packet_streamer_init();
// Frees stream n's data and gives it `size` fresh bytes; null (and size 0) on failure or for
// an index outside 0..7.
[[nodiscard]] uint8_t* vs_packet_streamer_alloc_stream(int n, size_t size);
// Copies `length` bytes to `offset` of stream n when they fit: 1, else 0.
[[nodiscard]] int vs_packet_streamer_write_stream(int n, size_t offset, const uint8_t* data,
                                                  size_t length);

// Registers a streamer of stored stream `stream_index` (0..7) reading `format_flags`; null for
// a bad index.
[[nodiscard]] vs_packet_streamer* vs_packet_streamer_create(int32_t id, int stream_index,
                                                            uint32_t format_flags);
vs_packet_port::output* vs_packet_streamer_output(vs_packet_streamer* streamer);
void vs_packet_streamer_rewind(vs_packet_streamer* streamer);
// 0 while the output is connected; else deregisters and frees the streamer: 1.
[[nodiscard]] int vs_packet_streamer_destroy(vs_packet_streamer* streamer);
// Hands one packet to the connected input (words 128, 0); nothing when unconnected.
void vs_packet_streamer_emit(vs_packet_streamer* streamer, const uint8_t* data, int32_t length);
// Whether the stream has ended (read under vsm).
bool vs_packet_streamer_ended(vs_packet_streamer* streamer);

// The run operation, once per engine tick.
void vs_packet_streamer(vs_object* object, int pass);
