// h263_decode: decodes a raw H.263 file with the product's decoder.
// Usage: h263_decode IN.263 OUT.yuv
// Cuts IN at picture start codes, decodes each piece as one picture, appends every output
// picture (concealed ones too) to OUT as I420 at its decoded size and prints one line per
// picture, "<number> <result>". Exit status 0 when every result was 0, else 1 (2 for usage or
// file errors).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/base/vdec_commands.h"
#include "platform/cpu.h"
#include "video/codec/h263_decoder.h"
#include "video/vutil/surface.h"

namespace {

// Offsets of the byte-aligned picture start codes (0000 0000 0000 0000 1000 00).
std::vector<size_t> picture_starts(const std::vector<uint8_t>& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && (data[i + 2] & 0xfc) == 0x80) starts.push_back(i);
  return starts;
}

bool write_plane(std::FILE* out, const uint8_t* plane, int stride, int width, int height) {
  for (int y = 0; y < height; ++y)
    if (std::fwrite(plane + y * stride, 1, size_t(width), out) != size_t(width)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: h263_decode IN.263 OUT.yuv\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "h263_decode: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "h263_decode: cannot write %s\n", argv[2]);
    return 2;
  }
  h263dec_params params{};
  params.width = 352;
  params.height = 288;
  params.reference_slots = 3;
  params.option_word = 0;
  h263_decoder* decoder = h263_decoder_create(&params, platform_cpu_flags());
  if (!decoder) {
    std::fprintf(stderr, "h263_decode: out of memory\n");
    return 2;
  }
  const std::vector<size_t> starts = picture_starts(data);
  bool clean = true;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : data.size();
    h263_decoder_start(decoder, data.data() + starts[n], static_cast<int32_t>(end - starts[n]));
    const int32_t result = h263_decode_picture(decoder);
    std::printf("%zu %d\n", n, result);
    if (result != 0) clean = false;
    surface picture{};
    if (result == h263_dec_bad_size || result == h263_dec_no_picture || !h263_decoder_output(decoder, &picture))
      continue;
    if (!write_plane(out, picture.y, picture.stride, picture.width, picture.height) ||
        !write_plane(out, picture.u, picture.chroma_stride, picture.width / 2, picture.height / 2) ||
        !write_plane(out, picture.v, picture.chroma_stride, picture.width / 2, picture.height / 2)) {
      std::fprintf(stderr, "h263_decode: write failed\n");
      clean = false;
      break;
    }
  }
  h263_decoder_destroy(decoder);
  if (std::fclose(out) != 0) return 2;
  return clean ? 0 : 1;
}
