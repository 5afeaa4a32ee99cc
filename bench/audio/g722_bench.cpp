// G.722 encode + decode of 60 s of speech (Debian's G.722 prompts, decoded, back to back)
// against libspandsp's g722_encode / g722_decode in the same process when spandsp is found,
// and against libavcodec's adpcm_g722 encoder and decoder (one-second frames and packets, so
// that its per-frame calls cost little) when libavcodec is found; encoding and decoding also
// alone. Compare the per-iteration times as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/g722.h"

#ifdef TB_HAVE_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}
#endif

#ifdef TB_HAVE_SPANDSP
// Times G.722 coding of one minute of 16 kHz speech, with other libraries run on the same material
// where the build has them. The speech and its codes are each produced once, on first use, and
// then shared, so that work falls outside the timed loops. Every timed pass starts from a fresh
// coder state and handles the whole minute, which makes the passes equal. Items are 16 kHz samples
// in encoding and decoding alike, so the item rates can be set side by side.
#define saturate16 spandsp_saturate16
#include <spandsp.h>
#undef saturate16
#endif

namespace {

// 60 seconds at 16 kHz is 960000 samples, which become 480000 codes because one code stands for
// two samples.
constexpr size_t speech_samples = 60 * 16000;
const char* const prompts[] = {"demo-instruct", "demo-congrats", "priv-callee-options",
                               "conf-onlyperson", "vm-intro"};

// A file that cannot be opened and an empty file both give an empty vector, and the caller treats
// the two alike.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

// 60 s of speech at 16 kHz (the prompts decoded, repeated as needed).
const std::vector<int16_t>& speech() {
  // The static is filled by the first call and returned by reference from then on. Callers fetch
  // it before their timed loop, so reading and decoding the prompts is not measured.
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out;
    while (out.size() < speech_samples) {
      // Guards against an endless loop: if no prompt can be read, nothing is appended and the size
      // would stay below the target. In that case the minute is filled with zeros and the
      // benchmarks run on silence.
      bool any = false;
      for (const char* prompt : prompts) {
        const std::vector<uint8_t> codes = read_file(
            std::string("/usr/share/asterisk/sounds/en_US_f_Allison/") + prompt + ".g722");
        if (codes.empty()) continue;
        any = true;
        // The codec takes one code per 16-bit element, so the file's bytes are widened first. Each
        // code decodes to two samples, hence the doubled output size.
        std::vector<int16_t> words(codes.begin(), codes.end());
        std::vector<int16_t> decoded(words.size() * 2);
        g722_decoder_state state;
        // Each prompt was encoded on its own, so the decoder starts afresh for each one.
        g722_decoder_reset(&state);
        g722_decode(words.data(), decoded.data(), 0, static_cast<int32_t>(words.size()), &state);
        out.insert(out.end(), decoded.begin(), decoded.end());
      }
      if (!any) out.resize(speech_samples, 0);  // asterisk-core-sounds-en-g722 missing
    }
    // The last round of prompts usually runs past the target; the surplus is cut so that the
    // length is exactly 960000.
    out.resize(speech_samples);
    return out;
  }();
  return samples;
}

void BM_G722EncodeDecode(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<int16_t> codes(input.size() / 2);
  std::vector<int16_t> output(input.size());
  for (auto _ : state) {
    // The states are created and reset inside the loop, so each pass codes the same minute from
    // the same start. The reset is timed too, but it is small beside 960000 samples.
    g722_encoder_state encoder;
    g722_encoder_reset(&encoder);
    g722_encode(input.data(), codes.data(), static_cast<int32_t>(input.size()), &encoder);
    g722_decoder_state decoder;
    g722_decoder_reset(&decoder);
    g722_decode(codes.data(), output.data(), 0, static_cast<int32_t>(codes.size()), &decoder);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722EncodeDecode)->Unit(benchmark::kMillisecond);

void BM_G722Encode(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<int16_t> codes(input.size() / 2);
  for (auto _ : state) {
    g722_encoder_state encoder;
    g722_encoder_reset(&encoder);
    g722_encode(input.data(), codes.data(), static_cast<int32_t>(input.size()), &encoder);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722Encode)->Unit(benchmark::kMillisecond);

// The codes of the speech, as the decoding rows' input.
const std::vector<int16_t>& speech_codes() {
  // Made once with this codec's own encoder. The libavcodec decoding row uses the same codes, so
  // both decoders work on identical input.
  static const std::vector<int16_t> codes = [] {
    const std::vector<int16_t>& input = speech();
    std::vector<int16_t> out(input.size() / 2);
    g722_encoder_state encoder;
    g722_encoder_reset(&encoder);
    g722_encode(input.data(), out.data(), static_cast<int32_t>(input.size()), &encoder);
    return out;
  }();
  return codes;
}

void BM_G722Decode(benchmark::State& state) {
  const std::vector<int16_t>& codes = speech_codes();
  std::vector<int16_t> output(codes.size() * 2);
  for (auto _ : state) {
    g722_decoder_state decoder;
    g722_decoder_reset(&decoder);
    g722_decode(codes.data(), output.data(), 0, static_cast<int32_t>(codes.size()), &decoder);
    benchmark::DoNotOptimize(output.data());
  }
  // Counts output samples, two per code, so the figure is in the same unit as the encoding rows.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(output.size()));
}
BENCHMARK(BM_G722Decode)->Unit(benchmark::kMillisecond);

#ifdef TB_HAVE_SPANDSP
// The library's functions share the names g722_encode and g722_decode with the codec under test.
// The compiler tells them apart by their parameters: these take the state first and codes as
// bytes, the others take the state last and codes as 16-bit elements.
void BM_G722EncodeDecodeSpandsp(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<uint8_t> codes(input.size() / 2);
  std::vector<int16_t> output(input.size());
  for (auto _ : state) {
    // Passing null makes the library allocate the state, so an allocation and a release for each
    // direction are part of the timed pass.
    g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
    g722_encode(encoder, codes.data(), input.data(), static_cast<int>(input.size()));
    g722_encode_free(encoder);
    g722_decode_state_t* decoder = g722_decode_init(nullptr, 64000, 0);
    g722_decode(decoder, output.data(), codes.data(), static_cast<int>(codes.size()));
    g722_decode_free(decoder);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722EncodeDecodeSpandsp)->Unit(benchmark::kMillisecond);
#endif

#ifdef TB_HAVE_AVCODEC
// One second at 16 kHz. The minute divides into exactly 60 such frames, so the whole-frame loop in
// ffmpeg_encode leaves no samples over.
constexpr int ffmpeg_frame_samples = 16000;

// Returns null when the codec is not in the library or does not open; otherwise the caller owns
// the context and must free it.
AVCodecContext* open_ffmpeg(bool encoder) {
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_ADPCM_G722)
                                 : avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
  if (codec == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_rate = 16000;
  av_channel_layout_default(&context->ch_layout, 1);
  if (encoder) {
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->bit_rate = 64000;
    context->frame_size = ffmpeg_frame_samples;
  }
  // avcodec_free_context also sets the pointer to null, so the return below reports the failure.
  if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
  return context;
}

// Encodes `input` into `codes` in frames of the context's size; the bytes written.
size_t ffmpeg_encode(AVCodecContext* context, AVFrame* frame, AVPacket* packet,
                     const std::vector<int16_t>& input, std::vector<uint8_t>* codes) {
  size_t written = 0;
  // The codes vector must have room for everything written: 16000 samples give 8000 bytes, and 60
  // frames fill the 480000 bytes the caller provides.
  for (size_t at = 0; at + ffmpeg_frame_samples <= input.size(); at += ffmpeg_frame_samples) {
    // The encoder may still hold a reference to the buffer sent before. This call gives the frame
    // a buffer of its own in that case, so the copy below cannot overwrite samples still in use.
    av_frame_make_writable(frame);
    std::memcpy(frame->data[0], input.data() + at, ffmpeg_frame_samples * sizeof(int16_t));
    avcodec_send_frame(context, frame);
    // One frame can yield no packet or several, so packets are taken until the encoder has none
    // ready, and their bytes are joined without gaps.
    while (avcodec_receive_packet(context, packet) == 0) {
      std::memcpy(codes->data() + written, packet->data, static_cast<size_t>(packet->size));
      written += static_cast<size_t>(packet->size);
      av_packet_unref(packet);
    }
  }
  return written;
}

AVFrame* ffmpeg_frame() {
  AVFrame* frame = av_frame_alloc();
  // Sample count, format and channel layout must be set before av_frame_get_buffer, which works
  // out the buffer size from them.
  frame->nb_samples = ffmpeg_frame_samples;
  frame->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&frame->ch_layout, 1);
  av_frame_get_buffer(frame, 0);
  return frame;
}

void BM_G722EncodeFfmpeg(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<uint8_t> codes(input.size() / 2);
  AVFrame* frame = ffmpeg_frame();
  AVPacket* packet = av_packet_alloc();
  for (auto _ : state) {
    // A new context for each pass resets the coder's history, so opening and closing it is timed
    // as well. The frame and packet are made once and reused.
    AVCodecContext* encoder = open_ffmpeg(true);
    if (encoder == nullptr) {
      state.SkipWithError("no adpcm_g722 encoder");
      // Leaves the loop instead of returning, so the packet and frame below are still freed.
      break;
    }
    benchmark::DoNotOptimize(ffmpeg_encode(encoder, frame, packet, input, &codes));
    avcodec_free_context(&encoder);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722EncodeFfmpeg)->Unit(benchmark::kMillisecond);

void BM_G722DecodeFfmpeg(benchmark::State& state) {
  const std::vector<int16_t>& codes = speech_codes();
  // The library reads one code per byte, so the 16-bit elements are narrowed before timing starts.
  std::vector<uint8_t> bytes(codes.begin(), codes.end());
  std::vector<int16_t> output(codes.size() * 2);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* decoder = open_ffmpeg(false);
    if (decoder == nullptr) {
      state.SkipWithError("no adpcm_g722 decoder");
      break;
    }
    size_t samples = 0;
    for (size_t at = 0; at < bytes.size(); at += ffmpeg_frame_samples / 2) {
      // The packet only points into the vector and holds no buffer reference, so the vector keeps
      // ownership and must outlive the call.
      packet->data = bytes.data() + at;
      // A packet holds 8000 codes, or one second. The minimum covers a short last packet; 480000
      // codes make exactly 60 full ones.
      packet->size = static_cast<int>(std::min<size_t>(ffmpeg_frame_samples / 2, bytes.size() - at));
      avcodec_send_packet(decoder, packet);
      while (avcodec_receive_frame(decoder, frame) == 0) {
        // Decoded frames are placed one after another, and samples is the next write position. The
        // output has two elements per code, enough for the whole minute.
        std::memcpy(output.data() + samples, frame->data[0],
                    static_cast<size_t>(frame->nb_samples) * sizeof(int16_t));
        samples += static_cast<size_t>(frame->nb_samples);
        av_frame_unref(frame);
      }
    }
    benchmark::DoNotOptimize(output.data());
    avcodec_free_context(&decoder);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(output.size()));
}
BENCHMARK(BM_G722DecodeFfmpeg)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
