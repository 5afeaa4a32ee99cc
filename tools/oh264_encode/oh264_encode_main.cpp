// oh264_encode: a second H.264 encoder for the decoder tests, OpenH264 through its C++
// interface. Encodes an I420 file to an Annex B stream with chosen settings: camera real-time
// usage, CAVLC, bitrate rate control, one reference frame unless told otherwise.
// Usage: oh264_encode --size WxH [--bitrate BPS] [--fps N] [--temporal-layers N]
//                     [--slice-size BYTES] [--refs N] [--intra-period N] IN.yuv OUT.264
// --slice-size limits each slice to about that many bytes (size-limited slices); without it
// every picture is one slice. Exit 0 after the last frame, 2 on bad arguments, 1 on a file or
// encoder failure.
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns command-line settings into an OpenH264 configuration, then pushes raw pictures through the
// encoder one at a time and appends the coded bytes to the output. Arguments are checked before a
// file is opened, and both files are open before the encoder is created. The encoder takes its
// parameters once, in InitializeExt, before the first picture. A single frame buffer is refilled
// for each picture, and the plane pointers handed to the encoder point into it. A failed picture
// ends the loop but still goes through the common cleanup, which settles the exit status.
bool parse_int(const char* text, long low, long high, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "25x" leaves end at the x and is refused, as is an empty
  // string. A number too big for long comes back as LONG_MAX or LONG_MIN and fails the range
  // check.
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: oh264_encode --size WxH [--bitrate BPS] [--fps N] [--temporal-layers N]\n"
               "                    [--slice-size BYTES] [--refs N] [--intra-period N] IN.yuv OUT.264\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0, bitrate = 500000, fps = 25, layers = 1, slice_size = 0, refs = 1, intra_period = 0;
  const char* paths[2] = {nullptr, nullptr};
  int path_count = 0;
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its value, matches no branch below and ends in usage() because
    // it starts with a dash.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--size") == 0 && has_value) {
      // Both sides must be even because I420 chroma planes are half the width and half the height.
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0 || width % 2 ||
          height % 2)
        return usage();
    } else if (std::strcmp(argv[i], "--bitrate") == 0 && has_value) {
      if (!parse_int(argv[++i], 10000, 50000000, &bitrate)) return usage();
    } else if (std::strcmp(argv[i], "--fps") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 120, &fps)) return usage();
    } else if (std::strcmp(argv[i], "--temporal-layers") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 4, &layers)) return usage();
    } else if (std::strcmp(argv[i], "--slice-size") == 0 && has_value) {
      if (!parse_int(argv[++i], 100, 65000, &slice_size)) return usage();
    } else if (std::strcmp(argv[i], "--refs") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 16, &refs)) return usage();
    } else if (std::strcmp(argv[i], "--intra-period") == 0 && has_value) {
      if (!parse_int(argv[++i], 0, 10000, &intra_period)) return usage();
    } else if (argv[i][0] != '-' && path_count < 2) {
      paths[path_count++] = argv[i];
    } else {
      return usage();
    }
  }
  // Zero sizes were refused above, so a width of 0 here means --size was not given.
  if (width == 0 || path_count != 2) return usage();
  FILE* in = std::fopen(paths[0], "rb");
  // The output is opened only once the input is, so a mistyped input path does not truncate an
  // existing output file.
  FILE* out = in ? std::fopen(paths[1], "wb") : nullptr;
  if (in == nullptr || out == nullptr) {
    std::fprintf(stderr, "oh264_encode: cannot open %s\n", in == nullptr ? paths[0] : paths[1]);
    if (in) std::fclose(in);
    return 1;
  }
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    std::fprintf(stderr, "oh264_encode: no encoder\n");
    return 1;
  }
  SEncParamExt param;
  // Fills the whole structure, so it has to come before the individual settings.
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = bitrate;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(fps);
  param.iTemporalLayerNum = layers;
  param.iSpatialLayerNum = 1;
  param.iNumRefFrame = refs;
  param.uiIntraPeriod = static_cast<unsigned>(intra_period);
  param.iEntropyCodingModeFlag = 0;
  param.iMultipleThreadIdc = 1;
  // Otherwise rate control may drop pictures to hold the bitrate.
  param.bEnableFrameSkip = false;
  // A reference into param, so what is set here reaches InitializeExt.
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = bitrate;
  // The default 500000 gives a peak of 1000000; the largest accepted bitrate doubled, 100000000,
  // still fits an int.
  layer.iMaxSpatialBitrate = bitrate * 2;
  layer.uiProfileIdc = PRO_BASELINE;
  // Zero means the option was absent, since parsing accepts nothing below 100.
  if (slice_size > 0) {
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    layer.sSliceArgument.uiSliceSizeConstraint = static_cast<unsigned>(slice_size);
    param.uiMaxNalSize = static_cast<unsigned>(slice_size);
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  if (encoder->InitializeExt(&param) != 0) {
    std::fprintf(stderr, "oh264_encode: settings refused\n");
    WelsDestroySVCEncoder(encoder);
    return 1;
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  // Full-size luma plus two quarter-size chroma planes: 640x480 gives 460800 bytes.
  const size_t frame_bytes = size_t(width) * size_t(height) * 3 / 2;
  std::vector<uint8_t> frame(frame_bytes);
  int status = 0;
  long frames = 0;
  // An incomplete picture at the end of the input is not encoded.
  while (std::fread(frame.data(), 1, frame_bytes, in) == frame_bytes) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    picture.iStride[0] = width;
    picture.iStride[1] = picture.iStride[2] = width / 2;
    picture.pData[0] = frame.data();
    picture.pData[1] = frame.data() + size_t(width) * size_t(height);
    // For 640x480, U starts at byte 307200 and V at 384000.
    picture.pData[2] = picture.pData[1] + size_t(width / 2) * size_t(height / 2);
    // Milliseconds. Multiplying before dividing keeps rounding from adding up: at 30 fps the
    // stamps run 0, 33, 66, 100.
    picture.uiTimeStamp = frames * 1000 / fps;
    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
      std::fprintf(stderr, "oh264_encode: frame %ld failed\n", frames);
      status = 1;
      break;
    }
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& bs = info.sLayerInfo[l];
      size_t bytes = 0;
      // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths covers
      // them in one write.
      for (int n = 0; n < bs.iNalCount; ++n) bytes += size_t(bs.pNalLengthInByte[n]);
      std::fwrite(bs.pBsBuf, 1, bytes, out);
    }
    ++frames;
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  std::fclose(in);
  // Closing flushes buffered output, so a write error may first show here.
  if (std::fclose(out) != 0) status = 1;
  return status;
}
