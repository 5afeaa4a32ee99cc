// jitter_replay: replays the UDP datagrams of a classic pcap file through the audio jitter
// buffer on the manual clock, as a receiving thread and the audio engine's extraction would
// have met them, and prints what came out.
//
//   jitter_replay FILE.pcap [--payload-type N] [--flags X] [--kind K] [--extract-ms M]
//
// Each datagram (any port; link type 1 Ethernet or 101 raw IP, IPv4) is added at its capture
// time: arrival in 8 kHz units from the first capture, the engine's 90 kHz time at the same
// instant. Every M ms of capture time from the first packet on, before the datagrams captured
// at or after that instant, one extraction runs with the offset as_packet_buf_count_stale
// gives; after the last datagram extraction goes on every M ms until the buffer is empty or
// 128 extractions in a row gave nothing. Output, one JSON object a line:
//   {"seq":S,"bytes":B} per delivered packet, then
//   {"received":R,"delivered":D,"discarded":X,"invalid":I,"buffered":P,"jitter_ms_mean":J}
// J is the mean of as_packet_buf_jitter_ms read after each add from the 100th packet on.
// Exit status 0, or 2 for a bad command line or an unreadable file.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/as_packet_buf.h"
#include "media/base/as_object.h"
#include "media/base/media_clock.h"
#include "platform/clock.h"

namespace {

struct datagram {
  uint64_t capture_us;
  std::vector<uint8_t> payload;
};

uint32_t read_le32(const uint8_t* bytes, bool swapped) {
  const uint32_t little = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                          uint32_t{bytes[3]} << 24;
  return swapped ? __builtin_bswap32(little) : little;
}

uint32_t read_be16(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 8 | bytes[1];
}

// The UDP payload of one captured frame, or false when it holds none.
bool udp_payload(const uint8_t* frame, size_t length, uint32_t link_type,
                 std::vector<uint8_t>* payload) {
  size_t at = 0;
  if (link_type == 1) {
    if (length < 14) return false;
    size_t type_at = 12;
    if (read_be16(frame + 12) == 0x8100) type_at = 16;  // one VLAN tag
    if (length < type_at + 2 || read_be16(frame + type_at) != 0x0800) return false;
    at = type_at + 2;
  }
  if (length - at < 20 || (frame[at] >> 4) != 4 || frame[at + 9] != 17) return false;
  const size_t header = size_t{frame[at] & 15u} * 4;
  const size_t total = read_be16(frame + at + 2);
  if (header < 20 || total < header + 8 || length - at < total) return false;
  const size_t udp = at + header;
  const size_t udp_length = read_be16(frame + udp + 4);
  if (udp_length < 8 || udp_length > total - header) return false;
  payload->assign(frame + udp + 8, frame + udp + udp_length);
  return true;
}

bool read_pcap(const char* path, std::vector<datagram>* datagrams) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) return false;
  uint8_t header[24];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
  const uint32_t magic = read_le32(header, false);
  bool swapped = false;
  bool nanoseconds = false;
  if (magic == 0xa1b2c3d4u || magic == 0xa1b23c4du) {
    nanoseconds = magic == 0xa1b23c4du;
  } else if (magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u) {
    swapped = true;
    nanoseconds = magic == 0x4d3cb2a1u;
  } else {
    return false;
  }
  const uint32_t link_type = read_le32(header + 20, swapped) & 0xffff;
  if (link_type != 1 && link_type != 101) return false;
  std::vector<uint8_t> frame;
  uint8_t record[16];
  while (std::fread(record, 1, sizeof record, file.get()) == sizeof record) {
    const uint64_t seconds = read_le32(record, swapped);
    const uint64_t fraction = read_le32(record + 4, swapped);
    const uint32_t captured = read_le32(record + 8, swapped);
    if (captured > 262144) return false;
    frame.resize(captured);
    if (std::fread(frame.data(), 1, captured, file.get()) != captured) return false;
    datagram item{seconds * 1'000'000 + (nanoseconds ? fraction / 1000 : fraction), {}};
    if (udp_payload(frame.data(), frame.size(), link_type, &item.payload))
      datagrams->push_back(std::move(item));
  }
  return true;
}

bool parse_number(const char* text, int base, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, base);
  return end != text && *end == '\0';
}

class replay {
 public:
  replay(const as_packet_buf_create_params& params, uint64_t extract_us) : extract_us_(extract_us) {
    as_packet_buf_create(&params, &buffer_);
  }
  ~replay() { as_packet_buf_destroy(&buffer_); }

  void run(const std::vector<datagram>& datagrams) {
    if (datagrams.empty()) return print_summary();
    const uint64_t first = datagrams.front().capture_us;
    uint64_t next_extraction = 0;  // from the first capture
    for (const datagram& item : datagrams) {
      const uint64_t at = item.capture_us > first ? item.capture_us - first : 0;
      for (; next_extraction <= at; next_extraction += extract_us_) {
        move_to(next_extraction);
        (void)extract();
      }
      move_to(at);
      add(item.payload, at);
    }
    for (int idle = 0; buffer_.packets_in_buffer > 0 && idle < 128;
         next_extraction += extract_us_) {
      move_to(next_extraction);
      idle = extract() ? 0 : idle + 1;
    }
    print_summary();
  }

 private:
  void move_to(uint64_t since_first_us) {
    if (since_first_us > now_us_) platform_clock_advance_us(since_first_us - now_us_);
    if (since_first_us > now_us_) now_us_ = since_first_us;
  }

  void add(const std::vector<uint8_t>& payload, uint64_t since_first_us) {
    int32_t word = 0;
    const auto arrival = static_cast<uint32_t>(since_first_us * 8 / 1000);
    as_packet_buf_add(&buffer_, payload.data(),
                      payload.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(payload.size()),
                      arrival, &word, 0);
    (void)as_packet_buf_take_status(&buffer_);
    if (++added_ >= 100) {
      jitter_sum_ += as_packet_buf_jitter_ms(&buffer_);
      ++jitter_samples_;
    }
  }

  // True when a packet came out.
  bool extract() {
    int32_t length = 0;
    const int32_t offset = as_packet_buf_count_stale(&buffer_);
    (void)as_packet_buf_extract(&buffer_, out_, sizeof out_, &length, offset);
    (void)as_packet_buf_take_status(&buffer_);
    if (length <= 0) return false;
    ++delivered_;
    std::printf("{\"seq\":%u,\"bytes\":%d}\n", read_be16(out_ + 2), length);
    return true;
  }

  void print_summary() {
    as_packet_buf_stats stats{};
    as_packet_buf_get_stats(&buffer_, &stats, 0);
    const double mean = jitter_samples_ ? static_cast<double>(jitter_sum_) / jitter_samples_ : 0.0;
    std::printf("{\"received\":%u,\"delivered\":%" PRIu64
                ",\"discarded\":%u,\"invalid\":%u,\"buffered\":%d,\"jitter_ms_mean\":%.3f}\n",
                stats.packets_received, delivered_, stats.packets_discarded, stats.packets_invalid,
                buffer_.packets_in_buffer, mean);
  }

  as_packet_buf buffer_{};
  uint64_t extract_us_;
  uint64_t now_us_ = 0;
  uint64_t added_ = 0;
  uint64_t delivered_ = 0;
  int64_t jitter_sum_ = 0;
  uint64_t jitter_samples_ = 0;
  uint8_t out_[as_packet_buf_packet_bytes_max] = {};
};

int usage() {
  std::fprintf(stderr,
               "usage: jitter_replay FILE.pcap [--payload-type N] [--flags X] [--kind K] "
               "[--extract-ms M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  uint64_t payload_type = 255, flags = 2, kind = 0, extract_ms = 20;
  const struct {
    const char* name;
    uint64_t* value;
    int base;
  } options[] = {{"--payload-type", &payload_type, 10},
                 {"--flags", &flags, 0},
                 {"--kind", &kind, 10},
                 {"--extract-ms", &extract_ms, 10}};
  for (int i = 2; i < argc; i += 2) {
    bool known = false;
    for (const auto& option : options) {
      if (std::strcmp(argv[i], option.name) != 0) continue;
      if (i + 1 >= argc || !parse_number(argv[i + 1], option.base, option.value)) return usage();
      known = true;
    }
    if (!known) return usage();
  }
  if (payload_type > 255 || flags > UINT32_MAX || kind > 1000 || extract_ms == 0 ||
      extract_ms > 10000)
    return usage();
  std::vector<datagram> datagrams;
  if (!read_pcap(argv[1], &datagrams)) {
    std::fprintf(stderr, "jitter_replay: cannot read %s as a classic pcap file\n", argv[1]);
    return 2;
  }
  platform_clock_use_manual(1000);
  clock_origin_restart_for_tests();
  (void)clock_us_now();  // the media clocks count from here
  as_object object{};
  media_object_header_init(&object, 1, nullptr);
  as_packet_buf_owner owner{&object, nullptr};
  const as_packet_buf_create_params params{&owner, static_cast<int32_t>(kind),
                                           static_cast<int32_t>(payload_type),
                                           static_cast<uint32_t>(flags)};
  replay(params, extract_ms * 1000).run(datagrams);
  return 0;
}
