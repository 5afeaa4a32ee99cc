// The packet streamer object.
#include "media/engine/vs_packet_streamer.h"

#include <cstdio>
#include <cstring>

#include "media/base/media_random.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream.h"
#include "video/codec/h263_packetiser.h"
#include "video/codec/rtp_header.h"

namespace {

// One slot of the stream table. A slot without data has size 0, which
// vs_packet_streamer_alloc_stream keeps true even when its allocation fails.
struct stored_stream {
  uint8_t* data;
  size_t size;
};

// Guarded by vsm.
stored_stream streams[vs_packet_streamer_streams];
// Records of H.264 RTP streams read since the engine started, across streamers.
uint32_t h264_records;

// Added to the play clock on each run. It is just under two H.264 record steps (30030), so about
// two such records fall due per run.
constexpr uint32_t play_clock_step = 29970;
constexpr uint32_t h264_record_play_step = 15015;
constexpr size_t work_area_bytes = 102400;
constexpr size_t record_packet_bytes = 2048;
constexpr uint32_t raw_ssrc = 0xbeefbeef;
// Bits between start codes beyond which a group cannot fit one packet.
constexpr uint32_t group_warning_bits = 12000;

// Holds vsm for a scope. The pointer is fetched once, so the destructor releases exactly what the
// constructor took, even if vsm comes into being meanwhile.
class vsm_guard {
 public:
  // Before the engine has started there is no vsm and no engine thread to keep out.
  vsm_guard() : mutex_(vs_mutex()) {
    if (mutex_) os_mutex_lock2(mutex_);
  }
  ~vsm_guard() {
    if (mutex_) os_mutex_unlock_nocheck(mutex_);
  }
  vsm_guard(const vsm_guard&) = delete;
  vsm_guard& operator=(const vsm_guard&) = delete;

 private:
  os_mutex* mutex_;
};

// A block of the memory manager's internal pool, held under its lock for one run.
class internal_block {
 public:
  // The pool lock is taken even if the allocation fails and is held until destruction. Callers
  // must test data() before use, and packets sent while the block lives go out under that lock.
  explicit internal_block(size_t bytes) : mmgr_(vs_mem_allocator()) {
    mmgr_->int_lock(1);
    data_ = static_cast<uint8_t*>(mmgr_->int_alloc(bytes));
  }
  ~internal_block() {
    if (data_) mmgr_->int_free(data_);
    mmgr_->int_lock(0);
  }
  internal_block(const internal_block&) = delete;
  internal_block& operator=(const internal_block&) = delete;
  uint8_t* data() const { return data_; }

 private:
  mmgr_fxns* mmgr_;
  uint8_t* data_;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// H.264 records store their length low byte first, unlike RMP records, which are big-endian.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
void put_be32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void end_stream(vs_packet_streamer_record* streamer, const char* why) {
  os_errorf("vs_packet_streamer : %s\n", why);
  // From here on the run operation returns at once for this streamer.
  streamer->ended = 1;
}

// One recorded packet as the record formats lay it out.
struct record_layout {
  size_t start_offset;     // where the stream starts again after its end
  size_t header_bytes;     // in front of the packet
  const char* wrap_text;   // printed on standard output at a wrap
  bool h264;
};

// An RMP record header holds the length at byte 0, the time at 8 and the record kind at 12. Of the
// H.264 header, just the length at byte 0 is read.
constexpr record_layout rmp_layout{vs_streamer_rmp_prefix, 16, "RMP wrap\n", false};
constexpr record_layout h264_layout{0, 8, "H264 RTP stream wrap\n", true};

// Sends the records that are due. A record that does not fit its stream ends the stream.
void run_records(vs_packet_streamer_record* streamer, const record_layout& layout) {
  const stored_stream& stream = streams[streamer->stream];
  // Advances before the block is obtained, so a run that fails to get one does not hold the clock
  // back; the next run sends what has become due.
  streamer->play_clock += play_clock_step;
  internal_block packet(record_packet_bytes);
  if (!packet.data()) return;
  bool wrapped = false;
  for (;;) {
    size_t offset = static_cast<size_t>(streamer->read_offset);
    if (offset >= stream.size) {
      // One wrap per run: a stream without a record that is ever due must not spin here.
      if (wrapped || stream.size <= layout.start_offset) {
        // Ends the stream only if it is too short to hold a record. After a wrap in this run the
        // offset simply stays at the end, and the next run wraps again.
        if (!wrapped) end_stream(streamer, "stream holds no record");
        return;
      }
      std::fputs(layout.wrap_text, stdout);
      wrapped = true;
      // The recorded times start over at a wrap, so the play clock must be set again from the
      // first record.
      streamer->clock_synchronised = 0;
      streamer->read_offset = static_cast<int32_t>(layout.start_offset);
      continue;
    }
    // The offset is below the size here, so the subtraction cannot wrap; comparing the remainder
    // also avoids overflow in a sum.
    if (stream.size - offset < layout.header_bytes) {
      end_stream(streamer, "record runs past the stream's end");
      return;
    }
    const uint8_t* record = stream.data + offset;
    const uint32_t length = layout.h264 ? le32(record) : be32(record);
    // Must precede the size sum and the copy: a length of at most 1500 cannot overflow the sum and
    // fits the 2048-byte block.
    if (length > static_cast<uint32_t>(vs_streamer_record_max)) {
      os_errorf("RMP packet too big (%d)\n", static_cast<int32_t>(length));
      streamer->ended = 1;
      return;
    }
    const size_t record_bytes = layout.header_bytes + length;
    if (stream.size - offset < record_bytes) {
      end_stream(streamer, "record runs past the stream's end");
      return;
    }
    // Skipped: records that are not packet records, and ones too short to be RTP packets.
    if ((!layout.h264 && be32(record + 12) != 1) || length < rtp_fixed_header_bytes) {
      // Moves on by at least the header size, so even records of length 0 cannot stall the loop.
      streamer->read_offset = static_cast<int32_t>(offset + record_bytes);
      continue;
    }
    // Works on a copy because the header is rewritten below, while the stored bytes must stay as
    // recorded for the next pass.
    std::memcpy(packet.data(), record + layout.header_bytes, length);
    // H.264 records carry no time that is used here, so one is made from the shared record count:
    // 15015 for the first, 30030 for the second.
    const uint32_t timestamp =
        layout.h264 ? (h264_records + 1) * h264_record_play_step : be32(record + 8);
    // The first record sets the clock to its own time and is due at once. A time of 0 leaves the
    // clock unsynchronised, so the following record sets it again.
    if (!streamer->clock_synchronised) {
      streamer->play_clock = timestamp;
      streamer->clock_synchronised = timestamp != 0;
    }
    // Not due yet: neither the offset nor the record count has moved, so the next run tries this
    // same record. The signed difference copes with the clock wrapping.
    if (static_cast<int32_t>(timestamp - streamer->play_clock) > 0) return;
    if (layout.h264) {
      put_be32(packet.data() + 4, (h264_records + 1) * 3003);
      ++h264_records;
    }
    // Replaces the recorded sequence number, so numbering runs on without gaps across skipped
    // records and wraps. Just the low 16 bits are written, so 65535 is followed by 0.
    packet.data()[2] = static_cast<uint8_t>(streamer->next_sequence >> 8);
    packet.data()[3] = static_cast<uint8_t>(streamer->next_sequence);
    ++streamer->next_sequence;
    vs_packet_streamer_emit(streamer, packet.data(), static_cast<int32_t>(length));
    streamer->read_offset = static_cast<int32_t>(offset + record_bytes);
  }
}

// The packetiser's send call-up; the user pointer is the streamer that run_raw put in the target.
void send_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  vs_packet_streamer_emit(static_cast<vs_packet_streamer_record*>(user), packet, length);
}

// Cuts the next picture of a raw H.263 stream into RFC 2190 packets. The picture runs from
// its picture start code to the next one, or to the stream's end, which also ends the stream.
void run_raw(vs_packet_streamer_record* streamer) {
  const stored_stream& stream = streams[streamer->stream];
  const size_t from = static_cast<size_t>(streamer->read_offset);
  if (from >= stream.size) {
    streamer->ended = 1;
    return;
  }
  // Each way out after this point must free the block.
  auto* info = static_cast<h263_packet_info*>(
      vs_instrumented_malloc(&streamer->header, work_area_bytes));
  if (!info) return;
  const uint8_t* data = stream.data + from;
  const size_t available = std::min(stream.size - from, size_t{vs_streamer_scan_bytes});
  // Tells whether the scan window contains the stream's end. Without that, a missing next start
  // code means the picture was not found, not that it ended.
  const bool reaches_end = stream.size - from <= size_t{vs_streamer_scan_bytes};
  rtp_timing_init(info, work_area_bytes, 2, data);
  // Counted from the pictures sent, not read from the bitstream.
  info->header.timestamp = static_cast<uint32_t>(streamer->pictures) * h263_ticks_per_tr;
  info->header.ssrc = raw_ssrc;
  info->header.sequence = streamer->next_sequence;

  bool opened = false;
  bool closed = false;
  bool full = false;
  size_t close_at = 0;
  uint32_t previous = 0;
  int zeros = 0;
  for (size_t i = 0; i < available && !closed && !full; ++i) {
    const uint8_t byte = data[i];
    if (byte == 0) {
      ++zeros;
      continue;
    }
    // An aligned H.263 start code is two zero bytes followed by a byte with its top bit set. The
    // five bits after that bit are the group number, and 0 marks a picture: 0x80 opens a picture,
    // 0x84 group 1.
    const bool start_code = zeros >= 2;
    zeros = 0;
    if (!start_code) continue;
    // The start code's two zero bytes; zero bytes before them belong to the data in front.
    const size_t at = i - 2;
    const bool picture = (byte & 0x7c) == 0;
    if (!opened) {
      // Groups before the first picture start code have no picture header to belong to and are
      // passed over.
      if (!picture) continue;
      opened = true;
      info->header.coded_data = data + at;
      info->header.picture_info = h263_picture_info_of(data + at, available - at);
    }
    const uint32_t position = static_cast<uint32_t>(at - (info->header.coded_data - data)) * 8;
    // The position shares a word with the entry flags, so one that exceeds the mask cannot be
    // stored. The picture then stays unclosed and is reported as not found.
    if (position > h263_entry_position_mask) break;
    if (position - previous > group_warning_bits) {
      std::fputs("vs_packet_streamer warning : gob too big?\n", stdout);
    }
    previous = position;
    // The opening start code finds no entries and is stored as a start; the next picture's code
    // closes the list. With groups at bytes 100 and 250 and the next picture at 400, the entries
    // are 0, 800, 2000 and the end 3200, in bits.
    const bool closing = picture && info->header.entry_count > 0;
    if (!h263_packet_info_append(info, position | (closing ? h263_entry_end : h263_entry_start),
                                 0)) {
      full = true;
      break;
    }
    if (closing) {
      closed = true;
      close_at = at;
    }
  }
  if (opened && !closed && !full && reaches_end) {
    // The last picture ends with the stream.
    const uint32_t position =
        static_cast<uint32_t>(available - size_t(info->header.coded_data - data)) * 8;
    if (position <= h263_entry_position_mask &&
        h263_packet_info_append(info, position | h263_entry_end, 0)) {
      closed = true;
      close_at = available;
    }
  }
  if (!closed) {
    os_errorf("vs_packet_streamer : didn't find frame!\n");
    streamer->read_offset = 0;
    streamer->ended = 1;
    vs_instrumented_free(info);
    return;
  }
  {
    internal_block packet(vs_streamer_raw_packet_bytes);
    // Without a block the picture is passed over: the offset below still advances, but the picture
    // count and sequence number do not.
    if (packet.data()) {
      const h263_packet_target target{streamer, packet.data(), vs_streamer_raw_packet_limit,
                                      send_packet};
      if (h263_packetise_streamer(info, target, h263_payload_format::rfc2190) != 0)
        streamer->dropped_packets += info->header.dropped_packets;
      // Takes back the number the packetiser reached, so the next picture's packets follow on.
      streamer->next_sequence = info->header.sequence;
      ++streamer->pictures;
    }
  }
  // The closing start code is where the next picture begins, so it is left to be read again: from
  // 1000 with a close at 400, the next run starts at 1400.
  streamer->read_offset = static_cast<int32_t>(from + close_at);
  if (from + close_at >= stream.size) streamer->ended = 1;
  vs_instrumented_free(info);
}

}  // namespace

void vs_packet_streamer_init() {
  for (stored_stream& stream : streams) {
    mmgr_simple_free(stream.data);
    stream = {};
  }
  h264_records = 0;
}

uint8_t* vs_packet_streamer_alloc_stream(int n, size_t size) {
  if (n < 0 || n >= vs_packet_streamer_streams) return nullptr;
  vsm_guard guard;
  stored_stream& stream = streams[n];
  // The old data goes first, so earlier pointers to this stream are dead even if the new
  // allocation fails. A size of 0 just empties the slot.
  mmgr_simple_free(stream.data);
  stream.data = size ? static_cast<uint8_t*>(mmgr_simple_alloc(size)) : nullptr;
  stream.size = stream.data ? size : 0;
  return stream.data;
}

int vs_packet_streamer_write_stream(int n, size_t offset, const uint8_t* data, size_t length) {
  if (n < 0 || n >= vs_packet_streamer_streams) return 0;
  vsm_guard guard;
  stored_stream& stream = streams[n];
  // The offset is tested first so that the subtraction cannot wrap. With size 100 and offset 90, a
  // length of 20 is refused because 10 bytes remain.
  if (!stream.data || offset > stream.size || length > stream.size - offset) return 0;
  std::memcpy(stream.data + offset, data, length);
  return 1;
}

vs_packet_streamer_record* vs_packet_streamer_create(int32_t id, int stream_index,
                                              uint32_t format_flags) {
  // The run operation indexes the table without a check of its own and relies on this one. The
  // stream may still be empty here; that is noticed at run time.
  if (stream_index < 0 || stream_index >= vs_packet_streamer_streams) return nullptr;
  auto* streamer = static_cast<vs_packet_streamer_record*>(vs_crit_malloc(sizeof(vs_packet_streamer_record)));
  streamer->header.id = id;
  streamer->header.run = vs_packet_streamer;
  streamer->output.owner = streamer;
  streamer->format = format_flags;
  streamer->stream = stream_index;
  streamer->read_offset = (format_flags & vs_streamer_rmp) ? vs_streamer_rmp_prefix : 0;
  streamer->next_sequence = static_cast<int32_t>(media_random_bits(16));
  // Comes last, because the engine can run the object once it is registered and needs the fields
  // above.
  vs_register(&streamer->header, vs_type_streamer);
  return streamer;
}

vs_packet_port::output* vs_packet_streamer_output(vs_packet_streamer_record* streamer) {
  return &streamer->output;
}

void vs_packet_streamer_rewind(vs_packet_streamer_record* streamer) {
  vsm_guard guard;
  streamer->read_offset = 0;
}

int vs_packet_streamer_destroy(vs_packet_streamer_record* streamer) {
  vsm_guard guard;
  // A connected input still refers to the output inside this record, so freeing it now would leave
  // that reference dangling.
  if (streamer->output.connected) return 0;
  vs_deregister(&streamer->header);
  vs_crit_free(streamer);
  return 1;
}

void vs_packet_streamer_emit(vs_packet_streamer_record* streamer, const uint8_t* data, int32_t length) {
  const vs_packet_port::output& output = streamer->output;
  if (!output.connected || !output.peer || !output.peer->deliver) return;
  output.peer->deliver(output.peer->owner, data, length, 128, 0);
}

bool vs_packet_streamer_ended(vs_packet_streamer_record* streamer) {
  vsm_guard guard;
  return streamer->ended != 0;
}

void vs_packet_streamer(vs_object* object, int) {
  auto* streamer = reinterpret_cast<vs_packet_streamer_record*>(object);
  // While unconnected, neither the play clock nor the offset moves, so playback starts or resumes
  // where it stood.
  if (!streamer->output.connected || streamer->ended) return;
  if (streams[streamer->stream].data == nullptr) {
    end_stream(streamer, "no stored stream");
    return;
  }
  // The RMP flag wins if both format flags are set.
  if (streamer->format & vs_streamer_rmp)
    run_records(streamer, rmp_layout);
  else if (streamer->format & vs_streamer_h264_rtp)
    run_records(streamer, h264_layout);
  else
    run_raw(streamer);
}
