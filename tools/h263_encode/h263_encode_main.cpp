// h263_encode: codes a raw I420 file with the product's H.263 encoder.
// Usage: h263_encode IN.yuv WxH OUT.263 [--recon R.yuv] [--qp Q | --rate BITS] [--variant 0|1|2]
//                    [--options HEX] [--frame-options HEX] [--frames N] [--rtp PORT --sdp FILE]
//                    [--band HEX | --split LINE]
// Codes every picture of IN at a fixed quantiser (default 10) or under rate control at BITS per
// second (30 pictures a second), appends the coded pictures to OUT and the encoder's
// reconstruction of each coded picture to R, and prints one line per picture,
// "<number> <result> <bits>". With --rtp the packets of the variant's packetiser (0: RFC 2190,
// 1: RFC 4629, at most 1400 bytes) also go to 127.0.0.1:PORT, 5 ms apart per picture, and
// --sdp writes the SDP file a receiver opens. --band hands every picture to the encoder with
// that band word (high byte the first line, low byte the height, both in units of 4 lines).
// --split codes every picture as two bands, lines 0 to LINE - 1 and LINE to the bottom, with
// an encoder each, as a picture split between two encoders is sent: the lower band's bytes
// follow the upper band's in one picture, whose line carries the result of the first band
// that failed (else 0) and the bits of both; LINE must start a group of the picture (not with
// variant 2, which has no groups, nor with --rtp). Exit status 0 when every result was 0,
// else 1 (2 for usage or file errors).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/base/venc_commands.h"
#include "platform/cpu.h"
#include "tools/yuv_size_arg.h"
#include "video/codec/h263_encoder.h"
#include "video/codec/h263_packetiser.h"
#include "video/vutil/surface.h"

namespace {

bool write_plane(std::FILE* out, const uint8_t* plane, int stride, int width, int height) {
  for (int y = 0; y < height; ++y)
    if (std::fwrite(plane + y * stride, 1, size_t(width), out) != size_t(width)) return false;
  return true;
}

struct udp_sender {
  int socket_fd;
  sockaddr_in to;
};

void send_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  auto* sender = static_cast<udp_sender*>(user);
  (void)sendto(sender->socket_fd, packet, size_t(length), 0, reinterpret_cast<const sockaddr*>(&sender->to),
               sizeof sender->to);
}

bool write_sdp(const char* path, int port, int variant) {
  std::FILE* file = std::fopen(path, "w");
  if (!file) return false;
  std::fprintf(file, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=h263_encode\nc=IN IP4 127.0.0.1\nt=0 0\n");
  if (variant == 1)
    std::fprintf(file, "m=video %d RTP/AVP 96\na=rtpmap:96 H263-1998/90000\n", port);
  else
    std::fprintf(file, "m=video %d RTP/AVP 34\na=rtpmap:34 H263/90000\n", port);
  return std::fclose(file) == 0;
}

// One encoder, the band word it is given with every picture and the lines of the picture it
// codes (all of them without a split), with its packet-info buffer.
struct band_coder {
  h263_encoder* encoder = nullptr;
  uint16_t band = 0;
  int first_line = 0;
  int lines = 0;
  std::vector<uint64_t> info_memory;
};

h263_encoder* create_encoder(int width, int height, int variant, uint32_t options, int qp, long rate) {
  h263_create_words words{};
  words.width = std::max(352, width);
  words.height = std::max(288, height);
  words.reference_slots = 2;
  words.annex_word = options & 1;
  words.core_word = 132;
  words.bitstream_bytes = 147456 * 4;
  words.packetiser_variant = variant;
  h263_encoder* encoder = h263_encoder_create(&words, platform_cpu_flags());
  if (!encoder) return nullptr;
  rc_params params{};
  params.enabled = rate > 0;
  params.bits_per_frame = int32_t(rate / 30);
  params.max_picture_interval = 1;
  params.start_quantiser = rate > 0 ? 10 : qp;
  params.buffer_frames = 3;
  params.min_quantiser = rate > 0 ? 2 : qp;
  params.max_quantiser = rate > 0 ? 31 : qp;
  rc_configure(&encoder->rc, &params);
  h263_enc_set_options(encoder, 0xffffffff, options, 0, 0);
  return encoder;
}

void attach_packet_info(band_coder* coder, int variant) {
  const h263_create_words& words = coder->encoder->state.create;
  const size_t info_bytes = h263_packet_info_size(words.width, words.height);
  coder->info_memory.assign(info_bytes / 8 + 1, 0);
  h263_packet_info* info = reinterpret_cast<h263_packet_info*>(coder->info_memory.data());
  rtp_timing_init(info, info_bytes, 2, coder->encoder->state.output);
  if (variant == 1) info->header.payload_type = 96;  // H263-1998 has a dynamic payload type
  h263_enc_attach_packet_info(coder->encoder, info, int32_t(info_bytes));
}

// A split line the encoder places as a band: a multiple of 16 on a group's first row, inside
// the picture, in a syntax with groups.
bool split_placeable(int line, int height, int variant) {
  if (line <= 0 || line >= height || (line & 3) || variant == 2 || line > 1020 || height - line > 1020) return false;
  const int rows = (height + 15) / 16, group_rows = h263_enc_group_rows(height);
  int first = 0, count = 0;
  const uint16_t lower = uint16_t((line / 4) << 8 | (height - line) / 4);
  return h263_enc_band_rows(lower, rows, group_rows, false, &first, &count) && 16 * first == line;
}

int usage() {
  std::fprintf(stderr,
               "usage: h263_encode IN.yuv WxH OUT.263 [--recon R.yuv] [--qp Q | --rate BITS] [--variant 0|1|2] "
               "[--options HEX] [--frame-options HEX] [--frames N] [--rtp PORT --sdp FILE] "
               "[--band HEX | --split LINE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  int width = 0, height = 0;
  if (!yuv_parse_size(argv[2], &width, &height) || width < 16 || height < 16 || (width & 1) || (height & 1))
    return usage();
  const char* recon_path = nullptr;
  int qp = 10, variant = 1;
  long rate = 0, frames = -1, band = 0, split = 0;
  int port = 0;
  const char* sdp_path = nullptr;
  uint32_t options = 0, frame_options = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (argument == "--recon") recon_path = value;
    else if (argument == "--qp") qp = std::atoi(value);
    else if (argument == "--rate") rate = std::atol(value);
    else if (argument == "--variant") variant = std::atoi(value);
    else if (argument == "--options") options = uint32_t(std::strtoul(value, nullptr, 16));
    else if (argument == "--frame-options") frame_options = uint32_t(std::strtoul(value, nullptr, 16));
    else if (argument == "--frames") frames = std::atol(value);
    else if (argument == "--rtp") port = std::atoi(value);
    else if (argument == "--sdp") sdp_path = value;
    else if (argument == "--band") band = std::strtol(value, nullptr, 16);
    else if (argument == "--split") split = std::atol(value);
    else return usage();
  }
  if (qp < 1 || qp > 31 || variant < 0 || variant > 2 || rate < 0 || port < 0 || port > 65535 || band < 0 ||
      band > 0xffff || (band && split) || (split && (port || !split_placeable(int(split), height, variant))))
    return usage();
  if (sdp_path && !write_sdp(sdp_path, port, variant)) {
    std::fprintf(stderr, "h263_encode: cannot write %s\n", sdp_path);
    return 2;
  }
  udp_sender sender{-1, {}};
  std::vector<uint8_t> packet(2048);
  venc_packet_sink sink{1400, &sender, packet.data(), send_packet, int32_t(packet.size())};
  if (port) {
    sender.socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender.to.sin_family = AF_INET;
    sender.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sender.to.sin_port = htons(uint16_t(port));
    if (sender.socket_fd < 0) {
      std::perror("socket");
      return 2;
    }
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[3], "wb");
  std::FILE* recon = recon_path ? std::fopen(recon_path, "wb") : nullptr;
  if (!in || !out || (recon_path && !recon)) {
    std::fprintf(stderr, "h263_encode: cannot open a file\n");
    return 2;
  }
  std::vector<band_coder> coders(split ? 2 : 1);
  if (split) {
    coders[0].band = uint16_t(split / 4);
    coders[0].lines = int(split);
    coders[1].band = uint16_t((split / 4) << 8 | (height - split) / 4);
    coders[1].first_line = int(split);
    coders[1].lines = height - int(split);
  } else {
    coders[0].band = uint16_t(band);
    coders[0].lines = height;
  }
  for (band_coder& coder : coders) {
    coder.encoder = create_encoder(width, height, variant, options, qp, rate);
    if (!coder.encoder) {
      std::fprintf(stderr, "h263_encode: cannot create the encoder\n");
      return 2;
    }
    attach_packet_info(&coder, variant);
  }

  const size_t picture_bytes = size_t(width) * height * 3 / 2;
  std::vector<uint8_t> block(picture_bytes);
  surface input{};
  bool clean = true;
  for (long n = 0; frames < 0 || n < frames; ++n) {
    if (std::fread(block.data(), 1, picture_bytes, in) != picture_bytes) break;
    int32_t result = 0;
    uint32_t bits = 0;
    for (band_coder& coder : coders) {
      surface_init_i420(width, height, &input, block.data());
      input.band = coder.band;
      h263_encoder* encoder = coder.encoder;
      h263_enc_set_input(encoder, &input);
      if (frame_options) h263_enc_set_options(encoder, 0, 0, frame_options, frame_options);
      const int32_t band_result = h263_encode_picture(encoder);
      // A picture skipped by rate control advances the counter without writing bits.
      const uint32_t band_bits = bitstream_out_bit_count(&encoder->state.writer);
      if (result == 0) result = band_result;
      if (band_result != 0 || band_bits == 0) continue;
      bits += band_bits;
      if (std::fwrite(encoder->state.output, 1, (band_bits + 7) / 8, out) != (band_bits + 7) / 8) return 2;
      if (port) {
        const int sent = variant == 1 ? h263_packetise_last(&encoder->state, sink)
                                      : variant == 0 ? h263_packetise(&encoder->state, sink)
                                                     : h263_packetise_raw(&encoder->state, sink);
        if (sent != 0) std::fprintf(stderr, "h263_encode: packetiser result %d at picture %ld\n", sent, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::printf("%ld %d %u\n", n, result, bits);
    if (result != 0) clean = false;
    if (result != 0 || bits == 0 || !recon) continue;
    // The reconstruction: each band's lines from its own encoder.
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane ? 1 : 0;
      for (const band_coder& coder : coders) {
        surface picture{};
        if (!h263_enc_reconstruction(coder.encoder, &picture)) continue;
        const uint8_t* from = plane == 0 ? picture.y : plane == 1 ? picture.u : picture.v;
        const int stride = plane ? picture.chroma_stride : picture.stride;
        if (!write_plane(recon, from + (coder.first_line >> shift) * stride, stride, width >> shift,
                         coder.lines >> shift))
          return 2;
      }
    }
  }
  for (band_coder& coder : coders) h263_encoder_destroy(coder.encoder);
  if (sender.socket_fd >= 0) close(sender.socket_fd);
  std::fclose(in);
  if (recon && std::fclose(recon) != 0) return 2;
  if (std::fclose(out) != 0) return 2;
  return clean ? 0 : 1;
}
