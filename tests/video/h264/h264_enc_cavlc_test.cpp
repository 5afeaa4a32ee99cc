// H.264 CAVLC residual writer: a published worked example bit for bit, and round trips of
// blocks built to reach every coeff_token, total_zeros and run_before code, every
// suffixLength and both level_prefix escapes through a reader that follows the decoding
// process of ITU-T H.264 9.2 (written here, decoder side, apart from the writer).
#include "video/h264/h264_enc_cavlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "media/base/h264_enc_tables.h"
#include "tests/support/oracle_tool.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_enc_slice_header.h"

namespace {

const h264_enc_table& table() {
  return h264_enc_default_table;
}

// The entries' bits through the real code buffer flush, as a '0'/'1' string.
std::string bits_of(const uint32_t* entries, const uint32_t* end) {
  auto bits = std::make_unique<h264_enc_bits>();
  h264_enc_bits_init(bits.get());
  uint32_t* write = h264_enc_code_start(bits.get());
  for (const uint32_t* e = entries; e != end; ++e) *write++ = *e;
  h264_enc_flush_code_buffer(bits.get(), write);
  EXPECT_FALSE(bits->overflow);
  std::string out;
  for (int i = 0; i < bits->at.length; ++i)
    for (int b = 7; b >= 0; --b) out += (bits->buffer[1 + i] >> b & 1) ? '1' : '0';
  for (int b = 7 - bits->at.free_bits; b >= 0; --b) out += (bits->at.pending >> b & 1) ? '1' : '0';
  return out;
}

struct written {
  std::string bits;
  bool ok = false;
};

// The entries of one block by both paths: the run-level words (the reference) and straight
// from the levels, a 15-level block behind a DC slot holding `dc` (which must be ignored).
struct entries_of_block {
  std::vector<uint32_t> reference;
  std::vector<uint32_t> direct;
  bool reference_ok = false;
  bool direct_ok = false;
};

entries_of_block both_paths(const std::vector<int16_t>& scan, int nc, int16_t dc) {
  entries_of_block out;
  int32_t words[16];
  const int total = h264_enc_run_levels(scan.data(), int(scan.size()), words);
  uint32_t entries[40];
  const uint32_t* end =
      h264_enc_write_residual_block(&table(), entries, words, total, int(scan.size()), nc);
  out.reference_ok = end != nullptr;
  if (end) out.reference.assign(entries, entries + (end - entries));
  int16_t block[16] = {};
  const int first = scan.size() == 15 ? 1 : 0;
  block[0] = dc;
  std::copy(scan.begin(), scan.end(), block + first);
  uint32_t direct[40];
  end = h264_enc_write_levels(direct, block + first, int(scan.size()), nc);
  out.direct_ok = end != nullptr;
  if (end) out.direct.assign(direct, direct + (end - direct));
  return out;
}

written write_block(const std::vector<int16_t>& scan, int nc) {
  const entries_of_block paths = both_paths(scan, nc, -7);
  EXPECT_EQ(paths.direct_ok, paths.reference_ok);
  EXPECT_EQ(paths.direct, paths.reference);
  if (!paths.reference_ok) return {};
  const int total = int(std::count_if(scan.begin(), scan.end(), [](int16_t v) { return v != 0; }));
  EXPECT_LE(int(paths.reference.size()), 2 * total + 2);
  return {bits_of(paths.reference.data(), paths.reference.data() + paths.reference.size()), true};
}

// --- decoder side of 9.2 ---

struct reader {
  const std::string& bits;
  size_t at = 0;
  bool failed = false;
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (at >= bits.size()) {
        failed = true;
        return 0;
      }
      v = v << 1 | uint32_t(bits[at++] - '0');
    }
    return v;
  }
  bool match(int length, uint32_t code) {
    if (length == 0 || at + size_t(length) > bits.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < length; ++i) v = v << 1 | uint32_t(bits[at + size_t(i)] - '0');
    if (v != code) return false;
    at += size_t(length);
    return true;
  }
};

struct used_codes {
  std::set<std::tuple<int, int, int>> coeff_token;  // nC range (0..3, 4 chroma DC), total, ones
  std::set<std::pair<int, int>> total_zeros;        // total (-total for chroma DC), zeros
  std::set<std::pair<int, int>> run_before;         // zerosLeft row, run
  std::set<int> suffix_lengths;
  std::set<int> escapes;  // level_prefix 14 and 15
};

// Decodes one block into `max_coeff` scan-order levels; false on a code that matches nothing.
bool read_block(const std::string& bits, int nc, int max_coeff, std::vector<int>* out,
                used_codes* used) {
  reader r{bits};
  const auto& t = table();
  int total = -1;
  int ones = 0;
  const int range = nc == -1 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  // TotalCoeff 0 codes of Table 9-5.
  const int zero_length[5] = {1, 2, 4, 6, 2};
  const uint32_t zero_code[5] = {1, 3, 15, 3, 1};
  if (r.match(zero_length[range], zero_code[range])) total = 0;
  for (int tc = 1; tc <= (range == 4 ? 4 : 16) && total < 0; ++tc)
    for (int t1 = 0; t1 < 4 && t1 <= tc && total < 0; ++t1) {
      const uint8_t* pair = range == 4   ? t.chroma_dc_coeff_token[t1][tc - 1]
                            : range == 3 ? t.coeff_token_nc8[t1][tc - 1]
                                         : t.coeff_token[range][t1][tc - 1];
      if (r.match(pair[0], pair[1])) total = tc, ones = t1;
    }
  if (total < 0) return false;
  used->coeff_token.insert({range, total, ones});
  out->assign(size_t(max_coeff), 0);
  if (total == 0) return r.at == bits.size();
  int level[16];
  for (int i = 0; i < ones; ++i) level[i] = r.read(1) ? -1 : 1;
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; ++i) {
    int prefix = 0;
    while (r.read(1) == 0 && !r.failed) ++prefix;
    if (r.failed || prefix > 15) return false;
    int suffix_size = suffix_length;
    if (prefix == 14 && suffix_length == 0) suffix_size = 4;
    if (prefix == 15) suffix_size = 12;
    if (prefix >= 14 && suffix_size >= 4) used->escapes.insert(prefix);
    used->suffix_lengths.insert(suffix_length);
    int code = (prefix << suffix_length) + int(suffix_size ? r.read(suffix_size) : 0);
    if (prefix == 15 && suffix_length == 0) code += 15;
    if (i == ones && ones < 3) code += 2;
    level[i] = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
    if (suffix_length == 0) suffix_length = 1;
    if ((level[i] < 0 ? -level[i] : level[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
      ++suffix_length;
  }
  int zeros = 0;
  if (total < max_coeff) {
    const uint8_t* row =
        max_coeff == 4 ? t.chroma_dc_total_zeros + (total - 1) * 4 : t.total_zeros[total - 1];
    zeros = -1;
    for (int z = 0; z <= max_coeff - total && zeros < 0; ++z)
      if (r.match(row[z] & 15, row[z] >> 4)) zeros = z;
    if (zeros < 0) return false;
    used->total_zeros.insert({max_coeff == 4 ? -total : total, zeros});
  }
  int run[16] = {};
  int left = zeros;
  for (int i = 0; i < total - 1 && left > 0; ++i) {
    const uint8_t* row = t.run_before[(left < 7 ? left : 7) - 1];
    int found = -1;
    for (int k = 0; k <= left && found < 0; ++k)
      if (r.match(row[k] & 15, row[k] >> 4)) found = k;
    if (found < 0) return false;
    used->run_before.insert({(left < 7 ? left : 7), found});
    run[i] = found;
    left -= found;
  }
  run[total - 1] = left;
  int position = total + zeros - 1;
  for (int i = 0; i < total; ++i) {
    (*out)[size_t(position)] = level[i];
    position -= 1 + run[i];
  }
  return !r.failed && r.at == bits.size();
}

// --- tests ---

TEST(H264EncCavlc, published_example_block) {
  // The worked 4x4 example of the CAVLC literature: scan 0,3,0,1,-1,-1,0,1 and zeros, nC 0.
  std::vector<int16_t> scan(16, 0);
  const int16_t head[] = {0, 3, 0, 1, -1, -1, 0, 1};
  for (int i = 0; i < 8; ++i) scan[size_t(i)] = head[i];
  const written w = write_block(scan, 0);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.bits, "000010001110010111101101");
}

TEST(H264EncCavlc, empty_blocks_by_nc) {
  const struct {
    int nc;
    int max_coeff;
    const char* bits;
  } cases[] = {{0, 16, "1"},      {1, 15, "1"},       {2, 16, "11"}, {5, 16, "1111"},
               {8, 16, "000011"}, {16, 15, "000011"}, {-1, 4, "01"}};
  for (const auto& c : cases) {
    const written w = write_block(std::vector<int16_t>(size_t(c.max_coeff), 0), c.nc);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.bits, c.bits) << "nC " << c.nc;
  }
}

TEST(H264EncCavlc, neighbour_nc) {
  EXPECT_EQ(h264_enc_nc(h264_enc_nc_unavailable, h264_enc_nc_unavailable), 0);
  EXPECT_EQ(h264_enc_nc(3, h264_enc_nc_unavailable), 3);
  EXPECT_EQ(h264_enc_nc(h264_enc_nc_unavailable, 7), 7);
  EXPECT_EQ(h264_enc_nc(2, 3), 3);
  EXPECT_EQ(h264_enc_nc(0, 0), 0);
  EXPECT_EQ(h264_enc_nc(16, 15), 16);
  // Every pair of counts, each also missing, against the rule written out case by case.
  for (int left = -1; left <= 16; ++left) {
    for (int up = -1; up <= 16; ++up) {
      const int expected = left >= 0 && up >= 0 ? (left + up + 1) / 2
                           : left >= 0          ? left
                           : up >= 0            ? up
                                                : 0;
      ASSERT_EQ(h264_enc_nc(left, up), expected) << left << " " << up;
    }
  }
}

// The token callers write for a block they know is empty is the block writer's for every nC,
// in both block sizes.
TEST(H264EncCavlc, no_coefficients_tokens_equal_the_block_writers) {
  for (int nc = 0; nc <= h264_enc_nc_max; ++nc) {
    for (int count : {16, 15}) {
      // A 15-level block's DC slot is not read.
      const int16_t block[16] = {int16_t(count == 15 ? 5 : 0)};
      uint32_t entries[4];
      const uint32_t* end =
          h264_enc_write_levels(entries, block + (count == 15), count, nc);
      ASSERT_EQ(end - entries, 1) << nc;
      EXPECT_EQ(h264_enc_no_coefficients_tokens[nc], entries[0])
          << "nC " << nc << " count " << count;
    }
  }
}

// Blocks of every shape: each (TotalCoeff, TrailingOnes) at every nC range and both sizes,
// zeros spread to reach each total_zeros and run_before code, levels from +-1 up to the
// escape range.
TEST(H264EncCavlc, round_trips_reach_every_code) {
  std::mt19937 random(20261212);
  used_codes used;
  const int ncs[] = {0, 1, 2, 3, 4, 7, 8, 12, -1};
  int blocks = 0;
  for (int nc : ncs)
    for (int max_coeff : nc == -1 ? std::vector<int>{4} : std::vector<int>{16, 15})
      for (int total = 0; total <= max_coeff; ++total)
        for (int ones = 0; ones <= 3 && ones <= total; ++ones)
          for (int zeros = 0; zeros <= max_coeff - total; ++zeros)
            for (int repeat = 0; repeat < 4; ++repeat) {
              // Positions: `total` of the first total + zeros, chosen at random.
              std::vector<int> positions(size_t(total + zeros));
              for (size_t i = 0; i < positions.size(); ++i) positions[i] = int(i);
              // The last position stays: it holds the highest-frequency level.
              if (positions.size() > 1)
                std::shuffle(positions.begin(), positions.end() - 1, random);
              std::vector<int> chosen(positions.end() - total, positions.end());
              std::sort(chosen.begin(), chosen.end());
              std::vector<int16_t> scan(size_t(max_coeff), 0);
              const int scales[] = {3, 8, 40, 300, 2048};
              const int scale = scales[(repeat + total) % 5];
              for (int i = 0; i < total; ++i) {
                int magnitude;
                if (i >= total - ones)
                  magnitude = 1;
                else if (i == total - ones - 1 && ones < 3)
                  magnitude = 2 + int(random() % uint32_t(scale));  // not a further trailing one
                else
                  magnitude = 1 + int(random() % uint32_t(scale));
                if (magnitude > h264_enc_level_always_codable)
                  magnitude = h264_enc_level_always_codable;
                scan[size_t(chosen[size_t(i)])] = int16_t(random() & 1 ? -magnitude : magnitude);
              }
              const written w = write_block(scan, nc);
              ASSERT_TRUE(w.ok);
              std::vector<int> back;
              ASSERT_TRUE(read_block(w.bits, nc, max_coeff, &back, &used))
                  << "nC " << nc << " total " << total << " ones " << ones << " zeros " << zeros;
              for (int i = 0; i < max_coeff; ++i)
                ASSERT_EQ(back[size_t(i)], scan[size_t(i)]) << "position " << i;
              ++blocks;
            }
  // Every (range, TotalCoeff, TrailingOnes) of Table 9-5.
  for (int range = 0; range < 5; ++range)
    for (int total = 0; total <= (range == 4 ? 4 : 16); ++total)
      for (int ones = 0; ones <= 3 && ones <= total; ++ones)
        if (total > 0 || ones == 0) {
          EXPECT_TRUE(used.coeff_token.count({range, total, ones}))
              << "range " << range << " total " << total << " ones " << ones;
        }
  for (int total = 1; total < 16; ++total)
    for (int zeros = 0; zeros <= 16 - total; ++zeros)
      EXPECT_TRUE(used.total_zeros.count({total, zeros})) << total << " " << zeros;
  for (int total = 1; total < 4; ++total)
    for (int zeros = 0; zeros <= 4 - total; ++zeros)
      EXPECT_TRUE(used.total_zeros.count({-total, zeros})) << total << " " << zeros;
  for (int left = 1; left <= 7; ++left)
    for (int run = 0; run <= (left < 7 ? left : 14); ++run)
      EXPECT_TRUE(used.run_before.count({left, run})) << left << " " << run;
  for (int s = 0; s <= 6; ++s) EXPECT_TRUE(used.suffix_lengths.count(s)) << s;
  EXPECT_TRUE(used.escapes.count(14));
  EXPECT_TRUE(used.escapes.count(15));
  EXPECT_GT(blocks, 1000);
}

TEST(H264EncCavlc, level_limits_at_suffix_length_zero) {
  // A lone level after no trailing ones: level code 2|l| - 4 (sign +), suffixLength 0. The
  // 12-bit escape ends at level code 4125, |level| 2064; one more does not fit.
  used_codes used;
  for (int magnitude : {2, 8, 9, 16, 17, 2048, 2064}) {
    std::vector<int16_t> scan(16, 0);
    scan[0] = int16_t(magnitude);
    const written w = write_block(scan, 0);
    ASSERT_TRUE(w.ok) << magnitude;
    std::vector<int> back;
    ASSERT_TRUE(read_block(w.bits, 0, 16, &back, &used)) << magnitude;
    EXPECT_EQ(back[0], magnitude);
  }
  std::vector<int16_t> scan(16, 0);
  scan[0] = 2065;
  EXPECT_FALSE(write_block(scan, 0).ok);
}

// The direct path against the run-level words on random blocks of every size and density,
// with levels from +-1 up to the int16_t extremes (which neither path can code) and DC slots
// of every kind in front of the 15-level blocks.
TEST(H264EncCavlc, direct_path_agrees_with_run_levels) {
  std::mt19937 random(20261214);
  std::printf("seed 20261214\n");
  const int ncs[] = {0, 1, 2, 3, 4, 7, 8, 12, 16};
  const int16_t extremes[] = {1, -1, 2, -2, 3, -3, 4, 2063, 2064, -2064, 2065, 32767, -32768};
  int failures = 0;
  for (int round = 0; round < 200000; ++round) {
    const int sizes[] = {16, 15, 4};
    const int count = sizes[round % 3];
    const int nc = count == 4 ? h264_enc_nc_chroma_dc : ncs[random() % 9];
    const uint32_t density = random() % 17;  // of 16
    const int scale = int(1u << (random() % 13));
    std::vector<int16_t> scan(size_t(count), 0);
    for (auto& level : scan) {
      if (random() % 16 >= density) continue;
      if (random() % 64 == 0)
        level = extremes[random() % 13];
      else
        level = int16_t((random() & 1 ? -1 : 1) * (1 + int(random() % uint32_t(scale))));
    }
    const int16_t dc = random() % 2 ? extremes[random() % 13] : 0;
    const entries_of_block paths = both_paths(scan, nc, dc);
    ASSERT_EQ(paths.direct_ok, paths.reference_ok) << "round " << round;
    ASSERT_EQ(paths.direct, paths.reference) << "round " << round;
    failures += !paths.reference_ok;
  }
  EXPECT_GT(failures, 100);  // the uncodable levels were reached
}

// Levels on both sides of the direct path's table edge (|level| 32 is looked up, 33 worked out),
// after levels that have moved suffixLength to each of its values, agree with the run-level
// words; the first level after fewer than three trailing ones (coded one step nearer 0) too.
TEST(H264EncCavlc, direct_path_agrees_at_the_level_table_edge) {
  std::mt19937 random(20261215);
  const int16_t levels[] = {1, 2, 3, 4, 6, 7, 12, 13, 24, 25, 31, 32, 33, 34, 48, 49, 64, 65};
  for (int round = 0; round < 50000; ++round) {
    const int sizes[] = {16, 15, 4};
    const int count = sizes[round % 3];
    const int nc = count == 4 ? h264_enc_nc_chroma_dc : int(random() % 17);
    std::vector<int16_t> scan(size_t(count), 0);
    for (auto& level : scan) {
      if (random() % 4 == 0) continue;
      const int16_t magnitude = levels[random() % std::size(levels)];
      level = int16_t(random() & 1 ? -magnitude : magnitude);
    }
    const entries_of_block paths = both_paths(scan, nc, 0);
    ASSERT_TRUE(paths.reference_ok) << "round " << round;
    ASSERT_EQ(paths.direct_ok, paths.reference_ok) << "round " << round;
    ASSERT_EQ(paths.direct, paths.reference) << "round " << round;
  }
}

// A 16x16 IDR picture of one Intra_16x16 macroblock (DC prediction, coded_block_pattern 0,
// chroma DC prediction) whose only residual is the luma DC block `scan` at `qp`. Without
// neighbours the prediction is 128, so each 4x4 block decodes to
// Clip1(128 + ((dcY + 32) >> 6)) with dcY from the inverse Hadamard transform and the DC
// scaling of 8.5.10; the chroma stays 128.
std::vector<uint8_t> expected_picture(const std::vector<int16_t>& scan, int qp) {
  int c[16] = {};
  for (int i = 0; i < 16; ++i) c[table().zigzag_4x4[i]] = scan[size_t(i)];
  const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  const int scale[6] = {10, 11, 13, 14, 16, 18};
  std::vector<uint8_t> picture(16 * 16 * 3 / 2, 128);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      long f = 0;
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) f += long(h[row][k]) * c[k * 4 + l] * h[l][col];
      const long level_scale = 16L * scale[qp % 6];
      const long dc = qp >= 36 ? (f * level_scale) << (qp / 6 - 6)
                               : (f * level_scale + (1L << (5 - qp / 6))) >> (6 - qp / 6);
      long value = 128 + ((dc + 32) >> 6);
      value = value < 0 ? 0 : value > 255 ? 255 : value;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          picture[size_t((row * 4 + y) * 16 + col * 4 + x)] = uint8_t(value);
    }
  return picture;
}

TEST(H264EncCavlc, intra16_dc_blocks_decoded_by_ffmpeg) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::vector<uint8_t> list_memory(size_t(h264_enc_packet_list_bytes(h264_enc_packet_list_small)));
  auto output = std::make_unique<h264_enc_output>();
  h264_enc_output_init(output.get(), list_memory.data(), h264_enc_packet_list_small);
  std::vector<uint8_t> stream;
  auto append = [&](uint8_t header, int32_t rbsp_length) {
    uint8_t* buffer = output->bits.buffer;
    buffer[0] = header;
    const int32_t n = h264_enc_emulation_prevention(buffer, rbsp_length);
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), buffer, buffer + 1 + n);
  };
  h264_enc_sequence sequence{16, 16, 0, 0, 384000, 1, 0, 0};
  append(0x27, h264_enc_write_sps(output.get(), &sequence));
  append(0x28, h264_enc_write_pps(output.get(), &sequence));

  // Blocks: every TotalCoeff and total_zeros, runs spread, levels from +-1 to the escapes
  // (the sum of magnitudes held so that dcY stays in 16 bits at QP 0..5).
  std::mt19937 random(4512);
  std::vector<uint8_t> expected;
  int pictures = 0;
  for (int total = 0; total <= 16; ++total)
    for (int zeros = 0; zeros <= 16 - total; zeros += total == 0 ? 17 : 1 + (total > 8)) {
      std::vector<int> positions(size_t(total + zeros));
      for (size_t i = 0; i < positions.size(); ++i) positions[i] = int(i);
      if (positions.size() > 1) std::shuffle(positions.begin(), positions.end() - 1, random);
      std::vector<int16_t> scan(16, 0);
      int budget = 12000;
      for (int i = 0; i < total; ++i) {
        const int kind = int(random() % 4);
        int magnitude = kind == 0   ? 1
                        : kind == 1 ? 1 + int(random() % 20)
                        : kind == 2 ? 1 + int(random() % 200)
                                    : 1 + int(random() % 2048);
        magnitude = std::min(magnitude, std::max(1, budget - (total - i)));
        budget -= magnitude;
        scan[size_t(positions[positions.size() - 1 - size_t(i)])] =
            int16_t(random() & 1 ? -magnitude : magnitude);
      }
      const int qp = int(random() % 6);
      h264_enc_bits* bits = &output->bits;
      h264_enc_bits_reset(bits);
      const h264_enc_slice_params params{0, 16, 0, true, 0, 0, qp, false};
      uint32_t* write = h264_enc_write_slice_header(h264_enc_code_start(bits), &params);
      *write++ = h264_enc_code_ue(3);  // I_16x16, DC prediction, coded_block_pattern 0
      *write++ = h264_enc_code_ue(0);  // intra_chroma_pred_mode DC
      *write++ = h264_enc_code_se(0);  // mb_qp_delta
      int32_t words[16];
      const int count = h264_enc_run_levels(scan.data(), 16, words);
      write = h264_enc_write_residual_block(&table(), write, words, count, 16, 0);
      ASSERT_NE(write, nullptr);
      h264_enc_flush_code_buffer(bits, write);
      h264_enc_trailing_bits(bits);
      ASSERT_FALSE(bits->overflow);
      append(0x25, bits->at.length);
      const std::vector<uint8_t> picture = expected_picture(scan, qp);
      expected.insert(expected.end(), picture.begin(), picture.end());
      ++pictures;
    }
  const std::string in = scratch.path() + "/dc.264";
  const std::string out = scratch.path() + "/dc.yuv";
  oracle_write_file(in, stream);
  std::string errors;
  ASSERT_EQ(oracle_tool_run(
                {"sh", "-c",
                 "ffmpeg -hide_banner -v error -threads 1 -i " + in +
                     " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + out + " 2>&1"},
                &errors),
            0);
  EXPECT_EQ(errors, "");
  const std::vector<uint8_t> decoded = oracle_read_file(out);
  ASSERT_EQ(decoded.size(), expected.size()) << pictures << " pictures";
  for (size_t i = 0; i < decoded.size(); ++i)
    ASSERT_EQ(int(decoded[i]), int(expected[i])) << "picture " << i / 384 << " byte " << i % 384;
}

}  // namespace
