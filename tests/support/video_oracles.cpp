/*
 * Compares raw video in memory and puts streams and clips through ffmpeg, ffprobe and x264, whose
 * answers serve as the reference. The helpers that run a tool build a shell command, run it
 * through run_shell, then read back the file it wrote or parse the text it printed. Their files
 * have fixed names inside the caller's directory, so a later call of the same helper overwrites
 * the earlier files, and calls running at the same time need separate directories.
 */
#include "tests/support/video_oracles.h"

#include <cmath>
#include <sstream>

#include "tests/support/oracle_tool.h"

namespace {

// Goes through sh so that callers can use redirections such as 2>&1 and quoting in one string.
std::string run_shell(const std::string& command, int* status) {
  std::string output;
  *status = oracle_tool_run({"sh", "-c", command}, &output);
  return output;
}

// Turns a short source name into a lavfi graph of the wanted size: "testsrc2" at 64x48 becomes
// "testsrc2=size=64x48". Names not handled here pass through unchanged, so a caller can give a
// whole graph, which the -s option in video_lavfi_clip then scales.
std::string source_graph(const std::string& source, int width, int height) {
  const std::string size = "size=" + std::to_string(width) + "x" + std::to_string(height);
  if (source == "noise") return "testsrc2=" + size + ",noise=alls=40:allf=t";
  if (source == "testsrc2" || source == "mandelbrot" || source == "smptehdbars" ||
      source == "cellauto")
    return source + "=" + size;
  return source;
}

}  // namespace

std::string video_yuv_compare(const video_bytes& a, const video_bytes& b, int width, int height) {
  const size_t frame = video_frame_bytes(width, height);
  // Equal sizes also keep b[i] in range in the loop below. Two empty buffers pass and compare as
  // equal.
  if (a.size() != b.size() || a.size() % frame != 0)
    return "sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const size_t f = i / frame;
    size_t at = i % frame;
    const char* plane = "Y";
    int plane_width = width, block = 16;
    const size_t luma = size_t(width) * size_t(height);
    // Past the luma samples come U and then V, a quarter of the luma size each. In a 32x32 frame,
    // byte 1420 is 396 past the 1024 luma samples, so it lies in V (396 >= 256) at offset 140.
    // With rows of 16 that is x 12, y 8, in macroblock 1 * 2 + 1 = 3. The plane must be chosen
    // before the remainder is taken, which drops that distinction.
    if (at >= luma) {
      at -= luma;
      plane = at >= luma / 4 ? "V" : "U";
      at %= luma / 4;
      plane_width = width / 2;
      block = 8;
    }
    const int x = int(at % size_t(plane_width)), y = int(at / size_t(plane_width));
    std::ostringstream text;
    text << "frame " << f << " plane " << plane << " macroblock "
         << (y / block) * (width / 16) + x / block << " (x " << x << ", y " << y
         << "): " << int(a[i]) << " vs " << int(b[i]);
    return text.str();
  }
  return "";
}

// Pools the samples of all planes and frames over the length both buffers share, so a size
// mismatch does not show here. If every sample is off by one, the result is 10 * log10(65025),
// about 48.1 dB.
double video_psnr(const video_bytes& a, const video_bytes& b) {
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Identical input would divide by zero, so it gets the finite value 99, as does empty input.
  if (n == 0 || sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

video_bytes video_ffmpeg_decode(const std::string& dir, const video_bytes& stream,
                                std::string* errors) {
  const std::string in = dir + "/decode.264", out = dir + "/decode.yuv";
  oracle_write_file(in, stream);
  int status = 0;
  const std::string messages =
      run_shell("ffmpeg -hide_banner -v error -threads 1 -i " + in +
                    " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + out + " 2>&1",
                &status);
  // Stored before the status check, so a caller gets the messages of a failed decode too, and
  // those ffmpeg prints while still ending with status 0.
  if (errors) *errors = messages;
  if (status != 0) return {};
  return oracle_read_file(out);
}

namespace {

// Keeps the last `count` entries in their order: five pictures with a count of 3 leave the third
// to the fifth. A shorter list comes back whole, so callers should check the size.
template <typename T>
std::vector<T> last_of(std::vector<T> all, size_t count) {
  if (all.size() > count) all.erase(all.begin(), all.end() - long(count));
  return all;
}

}  // namespace

// Returns one string per picture, with one character per macroblock in the order the log prints
// them, rows joined without separators. `character` (0 to 2) picks which column of the
// three-character cell is kept.
std::vector<std::string> video_ffmpeg_mb_types(const std::string& dir, const video_bytes& stream,
                                               size_t count, int character) {
  const std::string in = dir + "/types.264";
  oracle_write_file(in, stream);
  int status = 0;
  const std::string log = run_shell(
      "ffmpeg -hide_banner -threads 1 -v debug -debug mb_type -i " + in + " -f null - 2>&1",
      &status);
  std::vector<std::string> pictures;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // Each such line opens a new picture, and the map rows after it are appended to that one. Rows
    // seen before the first are dropped.
    if (line.find("New frame, type:") != std::string::npos) {
      pictures.emplace_back();
      continue;
    }
    // The bracketed prefix ends here. The rest is kept untrimmed, because the spaces are part of
    // the fixed-width cells.
    const size_t close = line.find("] ");
    if (pictures.empty() || line.rfind("[h264", 0) != 0 || close == std::string::npos) continue;
    const std::string cells = line.substr(close + 2);
    // A map row: cells of three characters, the first a type character.
    if (cells.size() < 3 || cells.size() % 3 != 0 || cells[1] == '=' ||
        cells.find(':') != std::string::npos)
      continue;
    bool row = true;
    // Each cell must start with a non-space and end with a space, which tells map rows from other
    // decoder messages whose length happens to divide by three. "I  P  S  " passes and adds "IPS"
    // when `character` is 0.
    for (size_t k = 0; k + 2 < cells.size(); k += 3) row &= cells[k] != ' ' && cells[k + 2] == ' ';
    if (!row) continue;
    for (size_t k = 0; k < cells.size(); k += 3) pictures.back() += cells[k + size_t(character)];
  }
  return last_of(std::move(pictures), count);
}

std::vector<std::vector<int>> video_ffmpeg_qp_map(const std::string& dir, const video_bytes& stream,
                                                  size_t count) {
  const std::string in = dir + "/qp.264";
  oracle_write_file(in, stream);
  int status = 0;
  const std::string log = run_shell(
      "ffmpeg -hide_banner -threads 1 -v debug -debug qp -i " + in + " -f null - 2>&1", &status);
  std::vector<std::vector<int>> pictures;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      pictures.emplace_back();
      continue;
    }
    const size_t close = line.find("] ");
    if (pictures.empty() || line.rfind("[h264", 0) != 0 || close == std::string::npos) continue;
    const std::string cells = line.substr(close + 2);
    // A row is taken only if it consists wholly of digits, two per macroblock: "262728" gives 26,
    // 27 and 28. This also means std::stoi below cannot throw on ordinary log text.
    if (cells.empty() || cells.size() % 2 != 0 ||
        cells.find_first_not_of("0123456789") != std::string::npos)
      continue;
    for (size_t k = 0; k < cells.size(); k += 2)
      pictures.back().push_back(std::stoi(cells.substr(k, 2)));
  }
  return last_of(std::move(pictures), count);
}

// The exit status is not passed on, so a failed probe shows only in the returned text lacking the
// expected fields.
std::string video_ffprobe_streams(const std::string& dir, const video_bytes& stream) {
  const std::string in = dir + "/probe.264";
  oracle_write_file(in, stream);
  int status = 0;
  return run_shell("ffprobe -v error -show_streams " + in, &status);
}

// Raw YUV carries no header, so the size must be given on the command line. A failed run yields an
// empty result, and the encoder's messages are discarded.
video_bytes video_x264_encode(const std::string& dir, const video_bytes& yuv, int width, int height,
                              int qp) {
  const std::string in = dir + "/x264_in.yuv", out = dir + "/x264.264";
  oracle_write_file(in, yuv);
  int status = 0;
  run_shell("x264 --quiet --input-res " + std::to_string(width) + "x" + std::to_string(height) +
                " --profile baseline --qp " + std::to_string(qp) + " -o " + out + " " + in +
                " 2>&1",
            &status);
  return status == 0 ? oracle_read_file(out) : video_bytes{};
}

video_bytes video_lavfi_clip(const std::string& dir, const std::string& source, int width,
                             int height, int frames) {
  const std::string out = dir + "/clip.yuv";
  int status = 0;
  run_shell("ffmpeg -hide_banner -v error -f lavfi -i \"" + source_graph(source, width, height) +
                "\" -frames:v " + std::to_string(frames) + " -s " + std::to_string(width) + "x" +
                std::to_string(height) + " -pix_fmt yuv420p -f rawvideo -y " + out,
            &status);
  video_bytes clip = status == 0 ? oracle_read_file(out) : video_bytes{};
  // A source that ends early can leave a short file with status 0, so the length is checked as
  // well. Three 64x48 frames must come to 3 * 4608 = 13824 bytes, and a clip of any other length
  // is returned as empty.
  if (clip.size() != video_frame_bytes(width, height) * size_t(frames)) return {};
  return clip;
}
