// h264_encode: the H.264 encoder's command-line driver.
// Usage: h264_encode -i IN.yuv --size WxH --frames N (--quantiser q | --rate BPS)
//                    [--slice-limit L | --large-slices] [--idr-only] [--aspect C]
//                    [--features F] [--load P] [--key-every N] [--split WORD] [--corvane]
//                    -o OUT.264 [--recon RECON.yuv] [--lists OUT.lists] [--modes MODES]
// codes N planar 4:2:0 frames through the frame level (an IDR picture, then P pictures with
// motion search and the loop filter; key requests every N frames with --key-every, the host
// load P of 0..100 choosing the feature flags, the split word of split input, mode word 11
// with --corvane, whose packets go through a direct sink: STAP-A and FU-A packets in the
// lists, their NAL units without the check values in the Annex B output; no parameter sets
// travel in band) and writes the NAL units as Annex B (each behind a start code); with
// --recon the reconstruction of every coded frame as planar 4:2:0 (a dropped frame writes
// nothing), with --lists each frame's packet list (packets framed as below, each list ended by
// FF FF BE EF), with --modes the mode each macroblock was coded with (one byte each). Every
// file is written as each frame finishes, so the tool holds one frame of each at a time.
// --quantiser switches the rate control off (QP = q x 51 / 31), --rate runs it at that bit
// rate; --features replaces the frame's feature flags (default 0x3f).
//        h264_encode --alg -i IN.yuv --size WxH --frames N (--quantiser q | --rate BPS)
//                    [--slice-limit L] [--idr-only] [--load P] [--key-every N] [--corvane]
//                    [--psnr] -o OUT.264 [--recon RECON.yuv] [--lists OUT.lists]
// drives the encoder's algorithm instance as the video encoder object does (ALG_create with
// {20, W, H, 30, 0}, command 4 for the rate, 17 for --corvane, per frame ALG_activate,
// commands 2, 6, 8, 11, then 12 and 7 when bits came, ALG_deactivate; command 16 and
// ALG_delete at the end). The packets are those command 12 sent (the direct sink with
// --corvane, whose STAP-A / FU-A packets go to the lists only); --psnr prints command 13's
// values as "psnr Y U V" per coded frame.
//        h264_encode --parameter-sets --size WxH [--rate BPS] [--interval N]
//                    [--packed-interval W] [--aspect CODE] [--poc-type 0|2] [--band WORD]
//                    [--corvane] -o FILE
// Writes the SPS and PPS through the packet list and stores the list's used bytes (per packet:
// 16-bit big-endian length, 0xBE, 0xEF, the RTP packet, zero padding to 4 bytes) in FILE.
// --aspect is the display-aspect code of the input picture (0 none, 1 4:3, 2 16:9, 3 square
// samples), --band the input picture's band word (split input), --corvane the compatible mode.
//        h264_encode --help prints the options.
// Exit 0 on success, 2 on bad arguments, 1 when a file cannot be read or written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "media/base/venc_commands.h"
#include "media/engine/vs_encoder.h"
#include "platform/cpu.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_enc_alg.h"
#include "video/h264/h264_enc_frame.h"
#include "video/h264/h264_enc_slice.h"
#include "video/vutil/surface.h"

namespace {

struct options {
  bool parameter_sets = false;
  const char* input = nullptr;
  const char* recon = nullptr;
  const char* lists = nullptr;
  const char* modes = nullptr;
  long frames = 0;
  long quantiser = -1;
  long rate = -1;
  long slice_limit = 1352;
  bool large_slices = false;
  bool idr_only = false;
  uint32_t features = 0;  // 0: from the load
  long load = 0;
  long key_every = 0;
  uint16_t split = 0;
  bool corvane = false;
  bool alg = false;
  bool psnr = false;
  bool help = false;
  bool call_rate = false;
  h264_enc_sequence sequence{0, 0, 0, 0, 384000, 1, 0, 0};
  const char* output = nullptr;
};

// --call-rate: the rate setting a call sends the encoder (one frame interval, the six-frame
// buffer), its quantiser ceiling lifted to the top of the scale as the codec benchmark's
// frame-level table lifts it.
constexpr int32_t h264_call_quantiser_ceiling = 31;

// Whether the last size parsed was a multiple of 16 (the encoder reads frames of that size).
bool size_exact = false;

bool parse_size(const char* text, int32_t* width, int32_t* height) {
  char* end = nullptr;
  const long w = std::strtol(text, &end, 10);
  if (!end || *end != 'x') return false;
  const long h = std::strtol(end + 1, &end, 10);
  if (*end || w <= 0 || h <= 0 || w > surface_width_max || h > surface_height_max) return false;
  *width = int32_t((w + 15) / 16 * 16);
  *height = int32_t((h + 15) / 16 * 16);
  size_exact = w % 16 == 0 && h % 16 == 0;
  return true;
}

bool parse(int argc, char** argv, options* out) {
  h264_enc_sequence& sequence = out->sequence;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    const auto number = [&] { return std::strtoul(argv[++i], nullptr, 0); };
    if (argument == "-i" && has_value) {
      out->input = argv[++i];
    } else if (argument == "--recon" && has_value) {
      out->recon = argv[++i];
    } else if (argument == "--lists" && has_value) {
      out->lists = argv[++i];
    } else if (argument == "--modes" && has_value) {
      out->modes = argv[++i];
    } else if (argument == "--frames" && has_value) {
      out->frames = long(number());
    } else if (argument == "--quantiser" && has_value) {
      out->quantiser = long(number());
      if (out->quantiser < 1 || out->quantiser > 31) return false;
    } else if (argument == "--slice-limit" && has_value) {
      out->slice_limit = long(number());
      if (out->slice_limit < 64 || out->slice_limit > 1952) return false;
    } else if (argument == "--large-slices") {
      out->large_slices = true;
    } else if (argument == "--idr-only") {
      out->idr_only = true;
    } else if (argument == "--features" && has_value) {
      out->features = uint32_t(number());
    } else if (argument == "--load" && has_value) {
      out->load = long(number());
      if (out->load < 0 || out->load > 100) return false;
    } else if (argument == "--key-every" && has_value) {
      out->key_every = long(number());
    } else if (argument == "--split" && has_value) {
      out->split = uint16_t(number());
    } else if (argument == "--alg") {
      out->alg = true;
    } else if (argument == "--psnr") {
      out->psnr = true;
    } else if (argument == "--call-rate") {
      out->call_rate = true;
    } else if (argument == "--help") {
      out->help = true;
    } else if (argument == "--parameter-sets") {
      out->parameter_sets = true;
    } else if (argument == "--size" && has_value) {
      if (!parse_size(argv[++i], &sequence.width, &sequence.height)) return false;
    } else if (argument == "--rate" && has_value) {
      sequence.bit_rate = uint32_t(number());
      out->rate = long(sequence.bit_rate);
    } else if (argument == "--interval" && has_value) {
      sequence.picture_interval = int32_t(number());
      if (sequence.picture_interval < 1) sequence.picture_interval = 1;
    } else if (argument == "--packed-interval" && has_value) {
      sequence.packed_interval = uint32_t(number());
    } else if (argument == "--aspect" && has_value) {
      sequence.picture_flags = uint16_t((number() & 7) << surface_aspect_shift);
    } else if (argument == "--poc-type" && has_value) {
      const unsigned long type = number();
      if (type != 0 && type != 2) return false;
      if (type == 0) sequence.features |= h264_feature_poc_type0;
    } else if (argument == "--band" && has_value) {
      sequence.band = uint16_t(number());
    } else if (argument == "--corvane") {
      sequence.features |= h264_feature_compatible;
      out->corvane = true;
    } else if (argument == "-o" && has_value) {
      out->output = argv[++i];
    } else {
      return false;
    }
  }
  if (out->help) return true;
  if (out->parameter_sets) return sequence.width > 0 && out->output;
  // The instance takes its features from the load and its slices from the sink.
  if (out->alg && (out->features || out->large_slices || out->split || out->modes)) return false;
  if (out->psnr && !out->alg) return false;
  if (out->call_rate && (out->alg || out->rate <= 0)) return false;
  return sequence.width > 0 && size_exact && out->output && out->input && out->frames > 0 &&
         (out->quantiser > 0) != (out->rate > 0);
}

// The input frames: the file mapped when it can be (no copy through a read buffer), read
// frame by frame when it cannot (a pipe, say).
class input_frames {
 public:
  input_frames(const input_frames&) = delete;
  input_frames& operator=(const input_frames&) = delete;
  input_frames(const char* path, size_t frame_bytes, long frames) : frame_bytes_(frame_bytes) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return;
    mapped_frames_ = std::min(size_t(info.st_size) / frame_bytes, size_t(frames));
    if (mapped_frames_ == 0) return;
    // Populated at once: one walk over the page cache instead of a fault per few pages.
    void* area = mmap(nullptr, mapped_frames_ * frame_bytes, PROT_READ,
                      MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (area == MAP_FAILED) {
      mapped_frames_ = 0;
      return;
    }
    (void)madvise(area, mapped_frames_ * frame_bytes, MADV_SEQUENTIAL);
    area_ = static_cast<const uint8_t*>(area);
  }
  ~input_frames() {
    if (area_) munmap(const_cast<uint8_t*>(area_), mapped_frames_ * frame_bytes_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // Frame `n` (frames are taken in order), or null at the end of the input.
  const uint8_t* frame(long n) {
    if (area_) return size_t(n) < mapped_frames_ ? area_ + size_t(n) * frame_bytes_ : nullptr;
    buffer_.resize(frame_bytes_);
    size_t got = 0;
    while (got < frame_bytes_) {
      const ssize_t part = ::read(fd_, buffer_.data() + got, frame_bytes_ - got);
      if (part <= 0) return nullptr;
      got += size_t(part);
    }
    return buffer_.data();
  }

 private:
  size_t frame_bytes_;
  int fd_ = -1;
  const uint8_t* area_ = nullptr;
  size_t mapped_frames_ = 0;
  std::vector<uint8_t> buffer_;
};

// A file written as frames finish; without a path it takes nothing.
class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() {
    if (file_) std::fclose(file_);
  }
  bool open(const char* path) {
    if (!path) return true;
    file_ = std::fopen(path, "wb");
    return file_ != nullptr;
  }
  bool wanted() const { return file_ != nullptr; }
  void write(const uint8_t* data, size_t size) {
    if (file_ && size > 0 && std::fwrite(data, 1, size, file_) != size) failed_ = true;
  }
  void write(const std::vector<uint8_t>& data) { write(data.data(), data.size()); }
  // Closes the file; whether everything reached it.
  bool close() {
    if (!file_) return !failed_;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !failed_;
  }

 private:
  FILE* file_ = nullptr;
  bool failed_ = false;
};

// The files of a run: the stream always, the others when their paths were given.
struct run_files {
  output_file stream, recon, lists, modes;
  bool open(const options& chosen) {
    return stream.open(chosen.output) && recon.open(chosen.recon) && lists.open(chosen.lists) &&
           modes.open(chosen.modes);
  }
  bool close() {
    bool ok = stream.close();
    for (output_file* file : {&recon, &lists, &modes}) ok = file->close() && ok;
    return ok;
  }
};

// One planar 4:2:0 picture, `width` samples a row, copied into `out` (sized by the caller).
void pack_picture(const uint8_t* y, int32_t stride_y, const uint8_t* u, const uint8_t* v,
                  int32_t stride_c, int32_t width, int32_t height, uint8_t* out) {
  for (int32_t row = 0; row < height; ++row, out += width)
    std::memcpy(out, y + size_t(row) * size_t(stride_y), size_t(width));
  for (const uint8_t* plane : {u, v})
    for (int32_t row = 0; row < height / 2; ++row, out += width / 2)
      std::memcpy(out, plane + size_t(row) * size_t(stride_c), size_t(width / 2));
}

// The frame's packets, from its packet list: each a single NAL unit packet behind its framing
// word. None when the frame was dropped (the RTP sequence number stayed).
void take_frame(const h264_enc_output& output, uint16_t sequence_before,
                std::vector<uint8_t>* annex_b, std::vector<uint8_t>* lists, bool* coded) {
  const int32_t sent = uint16_t(output.rtp.sequence - sequence_before);
  *coded = sent > 0;
  if (!*coded) return;
  for (int32_t k = 0; k < sent; ++k) {
    int32_t length = 0;
    const uint8_t* packet = h264_enc_list_packet(&output.list, k, &length);
    if (!packet) break;
    annex_b->insert(annex_b->end(), {0, 0, 0, 1});
    annex_b->insert(annex_b->end(), packet + 12, packet + length);
  }
  lists->insert(lists->end(), output.list.area, output.list.area + output.list.used_bytes);
  const size_t at = lists->size();
  lists->resize(at + 4);
  h264_packet_list_put_header(lists->data() + at, h264_packet_list_end);
}

// The compatible mode's direct sink: each packet framed as in a packet list, and the NAL
// units its STAP-A, FU-A and single NAL unit packets carry, check values stripped.
struct direct_capture {
  static void send(void* user, uint8_t* packet, int32_t length, uint32_t*) {
    auto* c = static_cast<direct_capture*>(user);
    const size_t at = c->lists.size();
    c->lists.resize(at + 4);
    h264_packet_list_put_header(c->lists.data() + at, uint16_t(length));
    c->lists.insert(c->lists.end(), packet, packet + length);
    while (c->lists.size() % 4) c->lists.push_back(0);
    ++c->packets;
    const uint8_t* payload = packet + 12;
    const int32_t size = length - 12;
    if (size < 1) return;
    const int type = payload[0] & 0x1f;
    if (type == 24) {  // STAP-A: 16-bit sizes before each unit
      for (int32_t at_unit = 1; at_unit + 2 <= size;) {
        const int32_t n = payload[at_unit] << 8 | payload[at_unit + 1];
        c->unit(payload + at_unit + 2, std::min(n, size - at_unit - 2));
        at_unit += 2 + n;
      }
    } else if (type == 28 && size >= 2) {  // FU-A
      if (payload[1] & 0x80) c->fragment.assign(1, uint8_t((payload[0] & 0xe0) | (payload[1] & 0x1f)));
      c->fragment.insert(c->fragment.end(), payload + 2, payload + size);
      if (payload[1] & 0x40) c->unit(c->fragment.data(), int32_t(c->fragment.size()));
    } else {
      c->unit(payload, size);
    }
  }
  void unit(const uint8_t* nal, int32_t size) {
    if (size <= 4) return;
    annex_b.insert(annex_b.end(), {0, 0, 0, 1});
    annex_b.insert(annex_b.end(), nal, nal + size - 4);  // the check value stays behind
  }
  std::vector<uint8_t> lists, annex_b, fragment;
  int32_t packets = 0;
};

int run_encoder(const options& chosen) {
  const h264_enc_sequence& sequence = chosen.sequence;
  const int32_t width = sequence.width, height = sequence.height;
  const size_t frame_bytes = size_t(width) * size_t(height) * 3 / 2;
  input_frames input(chosen.input, frame_bytes, chosen.frames);
  if (!input.opened()) return 1;
  run_files files;
  if (!files.open(chosen)) return 1;
  auto ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), width, height, platform_cpu_flags());
  ctx->picture_flags = sequence.picture_flags;
  ctx->bit_rate = sequence.bit_rate;
  if (chosen.quantiser > 0) {
    ctx->rc.enabled = 0;
    ctx->rc.quantiser = int32_t(chosen.quantiser);
  } else {
    const rc_params params =
        chosen.call_rate ? vs_encoder_rate_params(int32_t(chosen.rate), 1, h264_call_quantiser_ceiling, 128, 128)
                         : rc_params{1, int32_t(chosen.rate / 30), 1, 20, 3, 2, 31, 0, 0, 0};
    rc_configure(&ctx->rc, &params);
  }
  // One frame's worth of each output, reused frame after frame.
  std::vector<uint8_t> stream, lists, recon(files.recon.wanted() ? frame_bytes : 0), modes;
  h264_enc_frame_level& level = ctx->frame;
  level.features_override = chosen.features;
  if (chosen.large_slices)
    level.features_override =
        (chosen.features ? chosen.features : 0x3f) | h264_feature_large_slices;
  level.load = uint8_t(chosen.load);
  level.slice_bytes = int32_t(chosen.slice_limit);
  // The compatible mode sends through a direct sink of 1400-byte packets.
  direct_capture direct;
  std::vector<uint8_t> sink_buffer(2048);
  const venc_packet_sink sink{1500, &direct, sink_buffer.data(), &direct_capture::send,
                              int32_t(sink_buffer.size())};
  if (chosen.corvane) {
    level.mode_word = h264_enc_compatible_mode;
    ctx->output.direct_sink = &sink;
  }
  bool encoded = true;
  for (long n = 0; n < chosen.frames; ++n) {
    const uint8_t* frame = input.frame(n);
    if (!frame) break;
    const h264_enc_frame_input in{{frame, frame + width * height, frame + width * height * 5 / 4,
                                   width, width / 2},
                                  width,
                                  height,
                                  chosen.split};
    const bool key =
        chosen.idr_only || (chosen.key_every > 0 && n > 0 && n % chosen.key_every == 0);
    level.options = key ? h264_enc_option_keyframe : 0;
    const uint16_t sequence = ctx->output.rtp.sequence;
    if (h264_encode_frame(ctx.get(), &in) != h264_enc_done) {
      encoded = false;
      break;
    }
    bool coded = false;
    stream.clear();
    lists.clear();
    if (chosen.corvane) {
      coded = ctx->output.rtp.sequence != sequence;
      stream.swap(direct.annex_b);
      if (coded) {
        lists.swap(direct.lists);
        const size_t at = lists.size();
        lists.resize(at + 4);
        h264_packet_list_put_header(lists.data() + at, h264_packet_list_end);
      }
      direct.annex_b.clear();
      direct.lists.clear();
    } else {
      take_frame(ctx->output, sequence, &stream, &lists, &coded);
    }
    files.stream.write(stream);
    if (!coded) continue;  // dropped
    files.lists.write(lists);
    if (files.recon.wanted()) {
      const h264_enc_picture& picture = h264_enc_reconstruction(ctx.get());
      pack_picture(picture.y, picture.stride_y, picture.u, picture.v, picture.stride_c, width,
                   height, recon.data());
      files.recon.write(recon);
    }
    if (files.modes.wanted()) {
      modes.resize(size_t(ctx->mb_count));
      for (int32_t mb = 0; mb < ctx->mb_count; ++mb)
        modes[size_t(mb)] = uint8_t(h264_enc_kind_of(ctx.get(), mb));
      files.modes.write(modes);
    }
  }
  const bool ok = files.close();
  if (!encoded) return 1;
  std::fprintf(stderr, "rollbacks %d lone %d requantised %d\n", ctx->counters.rollbacks,
               ctx->counters.lone_oversized, ctx->counters.requantised);
  return ok ? 0 : 1;
}

void keep_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(packet, packet + length);
}

// The encoder through its algorithm instance, in the video encoder object's order.
int run_alg(const options& chosen) {
  const h264_enc_sequence& sequence = chosen.sequence;
  const int32_t width = sequence.width, height = sequence.height;
  const size_t frame_bytes = size_t(width) * size_t(height) * 3 / 2;
  input_frames input(chosen.input, frame_bytes, chosen.frames);
  if (!input.opened()) return 1;
  run_files files;
  if (!files.open(chosen)) return 1;
  ALG_init(get_default_mmgr());
  const video_enc_params params{sizeof(video_enc_params), width, height, 30, 0};
  const alg_handle handle = ALG_create(&h264enc_alg, 0, &params);
  if (handle == 0) return 1;
  ALG_activate(handle);
  rc_params rate{1, int32_t(chosen.rate / 30), 1, 20, 3, 2, 31, 0, 0, 0};
  if (chosen.quantiser > 0)
    rate = {0, 20000, 1, int32_t(chosen.quantiser), 3, 2, 31, 0, 0, 0};
  (void)ALG_control(handle, venc_cmd_rate, &rate);
  if (chosen.corvane) {
    uint32_t mode = h264_enc_compatible_mode;
    (void)ALG_control(handle, venc_cmd_codec_value, &mode);
  }
  ALG_deactivate(handle);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> packet_buffer(2048);
  // The slice limit follows the sink's maximum (maximum - 48, at most 1400).
  venc_packet_sink sink{int32_t(std::min(chosen.slice_limit + 48, 1448L)), &packets,
                        packet_buffer.data(), &keep_packet, int32_t(packet_buffer.size())};
  std::vector<uint8_t> frame(frame_bytes);  // the instance is given a picture of its own
  // One frame's worth of each output, reused frame after frame.
  std::vector<uint8_t> stream, lists, recon;
  bool clean = true;
  for (long n = 0; n < chosen.frames; ++n) {
    const uint8_t* source = input.frame(n);
    if (!source) break;
    std::memcpy(frame.data(), source, frame_bytes);
    surface picture{};
    surface_init_i420(width, height, &picture, frame.data());
    picture.flags = sequence.picture_flags;
    const bool key =
        chosen.idr_only || (chosen.key_every > 0 && n > 0 && n % chosen.key_every == 0);
    packets.clear();
    ALG_activate(handle);
    venc_options frame_options{0, 0, 0xFFFFFFFFu, key ? h264_enc_option_keyframe : 0u,
                               1, int32_t(chosen.load), &sink, uint8_t(chosen.corvane ? 1 : 0)};
    (void)ALG_control(handle, venc_cmd_options, &frame_options);
    venc_input in{0, &picture};
    (void)ALG_control(handle, venc_cmd_input, &in);
    if (ALG_control(handle, venc_cmd_encode, nullptr) != 0) clean = false;
    venc_output_info output{};
    (void)ALG_control(handle, venc_cmd_output, &output);
    venc_recon_info info{};
    venc_psnr psnr{};
    bool coded = false;
    if (output.bits > 0) {
      if (ALG_control(handle, venc_cmd_packetise, &sink) != 0) clean = false;
      coded = ALG_control(handle, venc_cmd_recon, &info) == 0;
      if (coded && chosen.psnr) (void)ALG_control(handle, venc_cmd_psnr, &psnr);
    }
    if (coded && files.recon.wanted()) {
      recon.resize(size_t(info.width) * size_t(info.height) * 3 / 2);
      pack_picture(info.y, info.luma_stride, info.u, info.v, info.chroma_stride, info.width,
                   info.height, recon.data());
      files.recon.write(recon);
    }
    ALG_deactivate(handle);
    if (!coded) continue;
    if (chosen.psnr) std::printf("psnr %.4f %.4f %.4f\n", psnr.y, psnr.u, psnr.v);
    stream.clear();
    lists.clear();
    for (const std::vector<uint8_t>& packet : packets) {
      if (!chosen.corvane) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), packet.begin() + 12, packet.end());
      }
      const size_t at = lists.size();
      lists.resize(at + 4);
      h264_packet_list_put_header(lists.data() + at, uint16_t(packet.size()));
      lists.insert(lists.end(), packet.begin(), packet.end());
      while (lists.size() % 4) lists.push_back(0);
    }
    const size_t at = lists.size();
    lists.resize(at + 4);
    h264_packet_list_put_header(lists.data() + at, h264_packet_list_end);
    files.stream.write(stream);
    files.lists.write(lists);
  }
  ALG_activate(handle);
  (void)ALG_control(handle, venc_cmd_before_delete, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  const bool ok = files.close();
  return ok && clean ? 0 : 1;
}

constexpr char kUsage[] =
    "usage: h264_encode -i IN.yuv --size WxH --frames N (--quantiser q | --rate BPS) "
    "[--slice-limit L | --large-slices] [--idr-only] [--aspect C] [--features F] "
    "[--load P] [--key-every N] [--split WORD] [--corvane] [--call-rate] "
    "-o OUT.264 [--recon RECON.yuv] [--lists OUT.lists] [--modes MODES]\n"
    "       h264_encode --alg -i IN.yuv --size WxH --frames N (--quantiser q | --rate BPS) "
    "[--slice-limit L] [--idr-only] [--load P] [--key-every N] [--corvane] [--psnr] "
    "-o OUT.264 [--recon RECON.yuv] [--lists OUT.lists]\n"
    "       h264_encode --parameter-sets --size WxH [--rate BPS] [--interval N] "
    "[--packed-interval W] [--aspect CODE] [--poc-type 0|2] [--band WORD] "
    "[--corvane] -o FILE\n"
    "       h264_encode --help\n";

constexpr char kHelp[] =
    "Codes planar 4:2:0 frames (W and H multiples of 16) to an Annex B H.264 stream.\n"
    "  -i IN.yuv            the frames to code\n"
    "  --size WxH           their size\n"
    "  --frames N           how many to code (fewer when the file ends first)\n"
    "  --quantiser q        rate control off, QP = q x 51 / 31 (q 1..31)\n"
    "  --rate BPS           rate control at BPS bit/s\n"
    "  --call-rate          with --rate: the rate setting a call gives the encoder (quantiser\n"
    "                       ceiling 31) instead of the tool's own\n"
    "  -o OUT.264           the stream: each NAL unit behind a start code\n"
    "  --recon RECON.yuv    also write the reconstruction of every coded frame (a dropped\n"
    "                       frame writes nothing), as planar 4:2:0, each as it finishes\n"
    "  --modes MODES        also write the mode each macroblock was coded with, one byte\n"
    "                       a macroblock, each coded frame as it finishes (frame level only)\n"
    "  --lists OUT.lists    also write each coded frame's packet list\n"
    "  --slice-limit L      slice size limit in bytes (64..1952, default 1352)\n"
    "  --large-slices       one slice per macroblock row\n"
    "  --idr-only           every frame an IDR picture\n"
    "  --key-every N        a key request every N frames\n"
    "  --load P             host load 0..100 (chooses the feature flags)\n"
    "  --features F         the feature flags instead (default 0x3f)\n"
    "  --aspect C           display-aspect code (0 none, 1 4:3, 2 16:9, 3 square samples)\n"
    "  --split WORD         the split word of split input\n"
    "  --corvane            the compatible mode, through a direct sink\n"
    "  --alg                through the encoder instance; --psnr prints its Y, U, V PSNR\n"
    "  --parameter-sets     only the SPS and PPS, as a packet list\n"
    "Without --recon, --modes and --lists only the stream is written.\n"
    "Exit 0 on success, 2 on bad arguments, 1 when a file cannot be read or written.\n";

}  // namespace

int main(int argc, char** argv) {
  options chosen;
  if (!parse(argc, argv, &chosen)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (chosen.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!chosen.parameter_sets && chosen.alg) return run_alg(chosen);
  if (!chosen.parameter_sets) return run_encoder(chosen);
  const int32_t capacity = int64_t{chosen.sequence.width} * chosen.sequence.height > 101376
                               ? h264_enc_packet_list_large
                               : h264_enc_packet_list_small;
  std::vector<uint8_t> list_memory(size_t(h264_enc_packet_list_bytes(capacity)));
  static h264_enc_output output;  // large: its bit buffer is embedded
  h264_enc_output_init(&output, list_memory.data(), capacity);
  h264_enc_output_frame_start(&output, chosen.sequence.features);
  (void)h264_enc_write_parameter_sets(&output, &chosen.sequence);

  FILE* file = std::fopen(chosen.output, "wb");
  if (!file) return 1;
  const size_t used = size_t(output.list.used_bytes);
  const bool written = std::fwrite(list_memory.data(), 1, used, file) == used;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
