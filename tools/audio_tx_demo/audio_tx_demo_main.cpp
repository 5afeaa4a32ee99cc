// audio_tx_demo: drives the audio transmit tick on the manual clock, for outside oracles.
//
//   audio_tx_demo --pcap FILE [--packets N]
//     The client's configuration (codec flags 0x103008, payload type 102, target 20 ms): every
//     10 ms tick adds a 60-byte 20 ms frame on every second tick (command 1 with 0 bytes on the
//     others), then flushes (command 3) and advances (command 4). Each delivered packet is
//     written to FILE as a UDP datagram to port 5004, captured at its tick's time; N packets
//     (default 500).
//   audio_tx_demo --dtmf KEYS --tone MS --gap MS --raw FILE
//     Queues the keys and writes the generator's ticks, made from silent ticks, to FILE as
//     16 kHz mono 16-bit little-endian samples until the queue is empty.
// Exit status 0, or 2 for a bad command line or an unwritable file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/as_packetiser.h"
#include "audio/audio_codec_flags.h"
#include "audio/dtmf_gen.h"
#include "media/engine/astream.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"
#include "platform/clock.h"
#include "tools/pcap_writer.h"

namespace {

constexpr uint16_t rtp_port = 5004;
constexpr int32_t client_payload_type = 102;
constexpr int32_t frame_bytes = 60;
constexpr int32_t frame_ms = 20;
constexpr uint64_t tick_ms = 10;

struct pcap_sink {
  PcapWriter* writer;
  uint64_t start_us;
  int written;
};

void deliver_to_pcap(void* user, uint8_t* packet, int32_t length, int32_t) {
  auto* sink = static_cast<pcap_sink*>(user);
  sink->writer->write_at(rtp_port, rtp_port, std::vector<uint8_t>(packet, packet + length),
                         sink->start_us + platform_clock_us());
  ++sink->written;
}

int run_pcap(const std::string& path, int packets) {
  PcapWriter writer(path);
  if (!writer.ok()) {
    std::fprintf(stderr, "audio_tx_demo: cannot write %s\n", path.c_str());
    return 2;
  }
  ALG_init(get_default_mmgr());
  as_packetiser_params params{};
  params.payload_type = client_payload_type;
  params.codec_flags = audio_codec_client_flags;
  params.reserved = 60;
  params.packet_ms = frame_ms;
  const alg_handle handle = as_packetisation_buf_create(&params, 0);
  if (handle == 0) return 2;
  pcap_sink sink{&writer, 1'700'000'000ull * 1'000'000 - platform_clock_us(), 0};
  const std::vector<uint8_t> frame_data(frame_bytes, 0x55);
  for (uint64_t tick = 0; sink.written < packets; ++tick) {
    as_alg_activate(handle);
    as_packetiser_frame frame{};
    frame.data = frame_data.data();
    frame.bytes = tick % 2 == 1 ? frame_bytes : 0;  // 0 bytes: ignored
    frame.milliseconds = frame_ms;
    as_packetiser_add_frame(handle, &frame);
    struct as_packetiser_flush flush {};
    flush.user = &sink;
    flush.deliver = deliver_to_pcap;
    flush.next_target_ms = frame_ms;
    as_packetiser_flush(handle, &flush);
    as_packetiser_advance(handle);
    as_alg_deactivate(handle);
    platform_clock_advance_ms(tick_ms);
  }
  (void)as_alg_delete(handle);
  return 0;
}

int run_dtmf(const std::string& keys, int32_t tone_ms, int32_t gap_ms, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "audio_tx_demo: cannot write %s\n", path.c_str());
    return 2;
  }
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  dtmf_queue queue;
  dtmf_queue_init(&queue, nullptr);
  for (char key : keys) (void)dtmf_queue_add(&queue, key, tone_ms, gap_ms);
  os_mutex_lock(as_mutex());
  while (dtmf_queue_count(&queue) > 0) {
    tick_record* tick = nullptr;  // the generator starts from a silent tick
    (void)dtmf_generate_tick(&queue, &tick);
    if (tick == nullptr) break;
    std::fwrite(tick->data[0], 1, tick_buffer_bytes, file);
    tick_buffer_free_data(tick);
    tick_buffer_release(tick);
    platform_clock_advance_ms(tick_ms);
  }
  os_mutex_unlock(as_mutex());
  dtmf_queue_release(&queue);
  std::fclose(file);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: audio_tx_demo --pcap FILE [--packets N]\n"
               "       audio_tx_demo --dtmf KEYS --tone MS --gap MS --raw FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pcap;
  std::string raw;
  std::string keys;
  bool dtmf = false;
  int packets = 500;
  int32_t tone_ms = 100;
  int32_t gap_ms = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--pcap") {
      pcap = value;
    } else if (option == "--packets") {
      packets = std::atoi(value.c_str());
    } else if (option == "--dtmf") {
      dtmf = true;
      keys = value;
    } else if (option == "--tone") {
      tone_ms = std::atoi(value.c_str());
    } else if (option == "--gap") {
      gap_ms = std::atoi(value.c_str());
    } else if (option == "--raw") {
      raw = value;
    } else {
      return usage();
    }
  }
  platform_clock_use_manual(1000);
  if (dtmf && !raw.empty()) return run_dtmf(keys, tone_ms, gap_ms, raw);
  if (!dtmf && !pcap.empty() && packets > 0) return run_pcap(pcap, packets);
  return usage();
}
