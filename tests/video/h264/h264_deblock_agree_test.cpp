// The deblocking family: every SIMD kernel against the kernel one level below (only the slots
// that changed), the queue with its reference kernels against the standard's edge filter
// (8.7.2) written out here and run edge by edge in the drivers' order, the queue's own rules,
// and kernels at the borders of exact-size planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/h264_agree.h"
#include "video/h264/h264_deblock.h"

namespace {

// A luma plane of 2 x 2 macroblocks and its two chroma planes; the macroblock under test is
// the bottom-right one, so its left and top edges have real neighbours.
struct picture {
  static constexpr int kLuma = 32, kChroma = 16;
  std::vector<uint8_t> luma, cb, cr;
  picture() : luma(kLuma * kLuma), cb(kChroma * kChroma), cr(kChroma * kChroma) {}
  uint8_t* luma_mb() { return luma.data() + 16 * kLuma + 16; }
  uint8_t* cb_mb() { return cb.data() + 8 * kChroma + 8; }
  uint8_t* cr_mb() { return cr.data() + 8 * kChroma + 8; }
  bool operator==(const picture&) const = default;
};

// Samples that pass the filter conditions often: a level per region plus small noise, with a
// step across some edges.
void fill_picture(picture& pic, h264_rng& rng, int case_index) {
  const int spread = case_index % 4 == 0 ? 255 : rng.range(0, 10);
  auto fill = [&](std::vector<uint8_t>& plane, int side, int block) {
    const int level = rng.range(0, 255), step = rng.range(-30, 30);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const int base = level + ((x / block + y / block) % 2 ? step : 0);
        plane[y * side + x] = static_cast<uint8_t>(std::clamp(base + rng.range(-spread, spread), 0, 255));
      }
  };
  fill(pic.luma, picture::kLuma, rng.range(2, 8));
  fill(pic.cb, picture::kChroma, rng.range(1, 4));
  fill(pic.cr, picture::kChroma, rng.range(1, 4));
}

// The edges of one macroblock as a driver queues them: bS per segment, one quantiser per edge.
struct mb_edges {
  uint32_t vertical_bs[4], horizontal_bs[4];
  int qp[4 + 4];  // luma edges, vertical first
  int chroma_qp[2 + 2];
  int offset_a, offset_b;
};

uint32_t random_bs_word(h264_rng& rng, bool allow_mixed) {
  if (rng.chance(25)) return 0x04040404;
  uint32_t word = 0;
  const int top = allow_mixed ? 4 : 3;
  for (int k = 0; k < 4; ++k) word |= static_cast<uint32_t>(rng.chance(20) ? 0 : rng.range(1, top)) << (8 * k);
  return word;
}

mb_edges random_edges(h264_rng& rng, bool allow_mixed) {
  mb_edges e;
  for (uint32_t& bs : e.vertical_bs) bs = random_bs_word(rng, allow_mixed);
  for (uint32_t& bs : e.horizontal_bs) bs = random_bs_word(rng, allow_mixed);
  const int qp = rng.range(0, 51);
  for (int& q : e.qp) q = rng.chance(70) ? qp : rng.range(0, 51);
  for (int& q : e.chroma_qp) q = rng.chance(70) ? qp : rng.range(0, 51);
  e.offset_a = 2 * rng.range(-6, 6);
  e.offset_b = 2 * rng.range(-6, 6);
  return e;
}

// Queues one macroblock's edges in the drivers' order and flushes.
void drive(h264_deblock* deblock, picture& pic, const mb_edges& e) {
  h264_deblock_set_strides(deblock, picture::kLuma, picture::kChroma);
  h264_deblock_set_offsets(deblock, e.offset_a, e.offset_b);
  for (int k = 0; k < 4; ++k)
    h264_deblock_queue_luma(deblock, pic.luma_mb() + 4 * k, e.vertical_bs[k], e.qp[k], h264_edge::vertical);
  for (int k = 0; k < 4; ++k)
    h264_deblock_queue_luma(deblock, pic.luma_mb() + 4 * k * picture::kLuma, e.horizontal_bs[k], e.qp[4 + k],
                            h264_edge::horizontal);
  for (int k = 0; k < 2; ++k)
    h264_deblock_queue_chroma(deblock, pic.cb_mb() + 4 * k, pic.cr_mb() + 4 * k, e.vertical_bs[2 * k], e.chroma_qp[k],
                              h264_edge::vertical);
  for (int k = 0; k < 2; ++k)
    h264_deblock_queue_chroma(deblock, pic.cb_mb() + 4 * k * picture::kChroma, pic.cr_mb() + 4 * k * picture::kChroma,
                              e.horizontal_bs[2 * k], e.chroma_qp[2 + k], h264_edge::horizontal);
  h264_deblock_flush(deblock);
}

// One macroblock's edges through the whole-edge bodies, in the decoders' order, at indexA and
// indexB of the decoder side (none skipped: alpha' or beta' 0 must change nothing).
void drive_edges(const h264_deblock_edge_table& table, picture& pic, const mb_edges& e) {
  auto index = [](int qp, int offset) { return std::clamp(qp + offset, 0, 51); };
  auto luma = [&](h264_edge edge, uint8_t* q0, uint32_t bs, int qp) {
    table.luma[int(edge)](q0, picture::kLuma, bs, index(qp, e.offset_a), index(qp, e.offset_b));
  };
  auto chroma = [&](h264_edge edge, ptrdiff_t offset, uint32_t bs, int qp) {
    table.chroma[int(edge)](pic.cb_mb() + offset, pic.cr_mb() + offset, picture::kChroma, bs, index(qp, e.offset_a),
                            index(qp, e.offset_b));
  };
  for (int k = 0; k < 4; ++k) luma(h264_edge::vertical, pic.luma_mb() + 4 * k, e.vertical_bs[k], e.qp[k]);
  for (int k = 0; k < 2; ++k) chroma(h264_edge::vertical, 4 * k, e.vertical_bs[2 * k], e.chroma_qp[k]);
  for (int k = 0; k < 4; ++k)
    luma(h264_edge::horizontal, pic.luma_mb() + 4 * k * picture::kLuma, e.horizontal_bs[k], e.qp[4 + k]);
  for (int k = 0; k < 2; ++k)
    chroma(h264_edge::horizontal, 4 * k * picture::kChroma, e.horizontal_bs[2 * k], e.chroma_qp[2 + k]);
}

constexpr int kAgreementCases = 20000;

class DeblockAgreement : public h264_agree_pair_test {};

TEST_P(DeblockAgreement, ChangedSlotsAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_deblock_table low, high;
  h264_deblock_init(&low, h264_agree_flags(lower));
  h264_deblock_init(&high, h264_agree_flags(upper));
  int changed = 0;
  for (int slot = 0; slot < h264_deblock_kernel_slots; ++slot)
    changed += (low.luma[slot] != high.luma[slot]) + (low.chroma[slot] != high.chroma[slot]);
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " bodies in this family";
  h264_rng rng(h264_agree_seed() + GetParam());
  for (h264_side side : {h264_side::encoder, h264_side::decoder}) {
    // Whole macroblocks through the queue, mixed bS words included (bS 4 in a normal batch).
    for (int i = 0; i < kAgreementCases; ++i) {
      h264_deblock a, b;
      h264_deblock_instance_init(&a, side, h264_agree_flags(lower));
      h264_deblock_instance_init(&b, side, h264_agree_flags(upper));
      picture pa;
      fill_picture(pa, rng, i);
      picture pb = pa;
      const mb_edges edges = random_edges(rng, true);
      drive(&a, pa, edges);
      drive(&b, pb, edges);
      ASSERT_TRUE(pa == pb) << upper.name << " case " << i << ", " << h264_agree_rerun_hint();
    }
  }
  // Batches straight into the kernels: entries in any order, neighbours along the edge or not.
  for (int i = 0; i < kAgreementCases; ++i) {
    picture pa;
    fill_picture(pa, rng, i);
    picture pb = pa;
    const bool vertical = rng.chance(50);
    const deblock_kind kind = h264_deblock_kind(!vertical, rng.chance(30), rng.range(0, 51), rng.range(0, 51));
    const int count = rng.range(1, h264_deblock_queue_entries);
    deblock_edge_entry ea[h264_deblock_queue_entries], eb[h264_deblock_queue_entries];
    for (int k = 0; k < count; ++k) {
      // q0 positions whose p3..q3 reach stays inside the plane.
      const int x = vertical ? 4 * rng.range(1, 7) : rng.range(0, 7) * 4, y = vertical ? 4 * rng.range(0, 7) : 4 * rng.range(1, 7);
      const int offset = y * picture::kLuma + x;
      const uint8_t bs = static_cast<uint8_t>(rng.range(1, 4));
      ea[k] = {pa.luma.data() + offset, pa.luma.data() + offset, bs};
      eb[k] = {pb.luma.data() + offset, pb.luma.data() + offset, bs};
      if (k + 1 < count && rng.chance(50)) {  // its neighbour along the edge next
        const int next = offset + (vertical ? 4 * picture::kLuma : 4);
        if ((vertical ? y + 4 : x + 4) < 32) {
          ++k;
          ea[k] = {pa.luma.data() + next, pa.luma.data() + next, bs};
          eb[k] = {pb.luma.data() + next, pb.luma.data() + next, bs};
        }
      }
    }
    const h264_deblock_kernel_slot slot = (kind & h264_deblock_kind_strong) ? h264_deblock_strong
                                          : vertical                         ? h264_deblock_normal_vertical
                                                                             : h264_deblock_normal_horizontal;
    low.luma[slot](ea, count, picture::kLuma, kind);
    high.luma[slot](eb, count, picture::kLuma, kind);
    ASSERT_TRUE(pa == pb) << upper.name << " batch case " << i << " slot " << slot << ", " << h264_agree_rerun_hint();
  }
  std::printf("%s over %s: %d slots changed\n", upper.name, lower.name, changed);
}

// ---- Whole edges straight into the kernels ----

// One queued segment: its plane (0 luma, 1 Cb, 2 Cr), the offset of its q0 and its bS.
struct queued_segment {
  int plane;
  int offset;
  uint8_t bs;
};

// A segment's bS in a batch of whole edges: any of 1..4 per segment in a normal batch (so
// that a lane given another segment's clip shows), 0 now and then (the queue leaves that
// segment out, a gap in the edge); 4 throughout a strong one.
uint8_t whole_edge_bs(h264_rng& rng, bool strong) {
  if (strong) return 4;
  return static_cast<uint8_t>(rng.chance(15) ? 0 : rng.range(1, 4));
}

// Luma edges of 16 lines and chroma edges of 8 lines in both planes, queued segment by segment
// as the drivers do, at random places (so that edges overlap and their order matters), with a
// single segment now and then between them; up to a full queue.
std::vector<queued_segment> random_whole_edges(h264_rng& rng, bool chroma, bool vertical, bool strong) {
  std::vector<queued_segment> segments;
  const int side = chroma ? picture::kChroma : picture::kLuma;
  const int lines = chroma ? 8 : 16, segment_lines = chroma ? 2 : 4, reach = chroma ? 2 : 4;
  const int line_step = vertical ? side : 1, cross_step = vertical ? 1 : side;
  const int entries_per_edge = chroma ? 8 : 4;
  while (static_cast<int>(segments.size()) + entries_per_edge <= h264_deblock_queue_entries) {
    const bool single = rng.chance(15);
    // The edge's first q0: across the edge far enough from the borders for p3 .. q3 (p1 .. q1).
    const int across = rng.range(reach, side - reach);
    const int along = single ? rng.range(0, side / segment_lines - 1) * segment_lines
                             : rng.range(0, side / lines - 1) * lines;
    const int first = across * cross_step + along * line_step;
    const int segment_count = single ? 1 : lines / segment_lines;
    for (int k = 0; k < segment_count; ++k) {
      const uint8_t bs = single ? static_cast<uint8_t>(strong ? 4 : rng.range(1, 4)) : whole_edge_bs(rng, strong);
      if (bs == 0) continue;
      const int offset = first + k * segment_lines * line_step;
      if (!chroma) {
        segments.push_back({0, offset, bs});
      } else {
        // The drivers give both planes the same bS; a Cr bS of its own shows a plane mixed up.
        segments.push_back({1, offset, bs});
        segments.push_back({2, offset, strong ? bs : static_cast<uint8_t>(rng.range(1, 4))});
      }
    }
  }
  return segments;
}

std::vector<deblock_edge_entry> entries_in(picture& pic, const std::vector<queued_segment>& segments) {
  std::vector<deblock_edge_entry> entries;
  uint8_t* planes[3] = {pic.luma.data(), pic.cb.data(), pic.cr.data()};
  for (const queued_segment& s : segments)
    entries.push_back({planes[s.plane] + s.offset, planes[s.plane] + s.offset, s.bs});
  return entries;
}

constexpr int kWholeEdgeCases = 20000;

TEST_P(DeblockAgreement, WholeEdgesAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_deblock_table low, high;
  h264_deblock_init(&low, h264_agree_flags(lower));
  h264_deblock_init(&high, h264_agree_flags(upper));
  h264_rng rng(h264_agree_seed() + 100 + GetParam());
  for (int i = 0; i < kWholeEdgeCases; ++i) {
    const bool chroma = i % 2 != 0, vertical = i / 2 % 2 != 0, strong = rng.chance(30);
    // Every indexA in turn, so that each clip0 column and alpha' meets each kernel.
    const deblock_kind kind = h264_deblock_kind(!vertical, strong, i / 4 % 52, rng.range(0, 51));
    const h264_deblock_kernel_slot slot = strong     ? h264_deblock_strong
                                          : vertical ? h264_deblock_normal_vertical
                                                     : h264_deblock_normal_horizontal;
    picture pa;
    fill_picture(pa, rng, i / 4);
    picture pb = pa;
    const std::vector<queued_segment> segments = random_whole_edges(rng, chroma, vertical, strong);
    std::vector<deblock_edge_entry> ea = entries_in(pa, segments), eb = entries_in(pb, segments);
    const ptrdiff_t stride = chroma ? picture::kChroma : picture::kLuma;
    h264_deblock_fn* const* low_kernels = chroma ? low.chroma : low.luma;
    h264_deblock_fn* const* high_kernels = chroma ? high.chroma : high.luma;
    low_kernels[slot](ea.data(), static_cast<int>(ea.size()), stride, kind);
    high_kernels[slot](eb.data(), static_cast<int>(eb.size()), stride, kind);
    ASSERT_TRUE(pa == pb) << upper.name << " whole-edge case " << i << (chroma ? " chroma" : " luma") << " slot "
                          << slot << ", " << h264_agree_rerun_hint();
  }
}

TEST_P(DeblockAgreement, EdgeBodiesAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_deblock_edge_table low, high;
  h264_deblock_edge_init(&low, h264_agree_flags(lower));
  h264_deblock_edge_init(&high, h264_agree_flags(upper));
  int changed = 0;
  for (int edge = 0; edge < 2; ++edge)
    changed += (low.luma[edge] != high.luma[edge]) + (low.chroma[edge] != high.chroma[edge]);
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " edge bodies";
  h264_rng rng(h264_agree_seed() + 200 + GetParam());
  for (int i = 0; i < kAgreementCases; ++i) {
    picture pa;
    fill_picture(pa, rng, i);
    picture pb = pa;
    const mb_edges edges = random_edges(rng, false);  // an edge's bS are all 4 or none 4
    drive_edges(low, pa, edges);
    drive_edges(high, pb, edges);
    ASSERT_TRUE(pa == pb) << upper.name << " edge case " << i << ", " << h264_agree_rerun_hint();
  }
}

H264_AGREE_INSTANTIATE(DeblockAgreement);

// ---- The standard's edge filter (8.7.2.2 - 8.7.2.4), one sample line at a time ----

int clip3(int low, int high, int v) { return std::min(high, std::max(low, v)); }

// `line` points at q0; `step` crosses the edge.
void clause_filter_line(uint8_t* line, ptrdiff_t step, int bs, bool chroma_edge, int index_a, int index_b) {
  int p[4], q[4];
  const int reach = chroma_edge ? 2 : 4;
  for (int i = 0; i < reach; ++i) p[i] = line[-(i + 1) * step], q[i] = line[i * step];
  const int alpha = h264_deblock_alpha[index_a], beta = h264_deblock_beta[index_b];
  const bool filter = bs != 0 && std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta &&
                      std::abs(q[1] - q[0]) < beta;
  if (!filter) return;
  const int ap = chroma_edge ? 0 : std::abs(p[2] - p[0]), aq = chroma_edge ? 0 : std::abs(q[2] - q[0]);
  int pf[3] = {p[0], p[1], chroma_edge ? 0 : p[2]}, qf[3] = {q[0], q[1], chroma_edge ? 0 : q[2]};
  if (bs < 4) {
    const int tc0 = h264_deblock_clip0[index_a * 5 + bs];
    const int tc = chroma_edge ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
    const int delta = clip3(-tc, tc, (((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3);
    pf[0] = clip3(0, 255, p[0] + delta);
    qf[0] = clip3(0, 255, q[0] - delta);
    if (!chroma_edge && ap < beta) pf[1] = p[1] + clip3(-tc0, tc0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1);
    if (!chroma_edge && aq < beta) qf[1] = q[1] + clip3(-tc0, tc0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1);
  } else {
    const bool small_gap = std::abs(p[0] - q[0]) < ((alpha >> 2) + 2);
    if (!chroma_edge && ap < beta && small_gap) {
      pf[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
      pf[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
      pf[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
    } else {
      pf[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
    }
    if (!chroma_edge && aq < beta && small_gap) {
      qf[0] = (p[1] + 2 * q[0] + 2 * p[0] + 2 * q[1] + q[2] + 4) >> 3;
      qf[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
      qf[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
    } else {
      qf[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
    }
  }
  for (int i = 0; i < (chroma_edge ? 1 : 3); ++i) {
    line[-(i + 1) * step] = static_cast<uint8_t>(pf[i]);
    line[i * step] = static_cast<uint8_t>(qf[i]);
  }
}

// One edge of `lines` sample lines; bS of line i is byte (i / lines_per_segment) of the word.
void clause_edge(uint8_t* q0, ptrdiff_t stride, bool vertical, uint32_t bs_word, int lines, bool chroma, int index_a,
                 int index_b) {
  const ptrdiff_t line_step = vertical ? stride : 1, cross = vertical ? 1 : stride;
  for (int i = 0; i < lines; ++i)
    clause_filter_line(q0 + i * line_step, cross, (bs_word >> (8 * (i / (lines / 4)))) & 0xFF, chroma, index_a,
                       index_b);
}

void clause_macroblock(picture& pic, const mb_edges& e, h264_side side) {
  auto indices = [&](int qp, int* a, int* b) {
    const bool decoder = side == h264_side::decoder;
    *a = decoder ? clip3(0, 51, qp + e.offset_a) : qp;
    *b = decoder ? clip3(0, 51, qp + e.offset_b) : qp;
  };
  int a, b;
  for (int k = 0; k < 4; ++k) {
    indices(e.qp[k], &a, &b);
    clause_edge(pic.luma_mb() + 4 * k, picture::kLuma, true, e.vertical_bs[k], 16, false, a, b);
  }
  for (int k = 0; k < 4; ++k) {
    indices(e.qp[4 + k], &a, &b);
    clause_edge(pic.luma_mb() + 4 * k * picture::kLuma, picture::kLuma, false, e.horizontal_bs[k], 16, false, a, b);
  }
  for (uint8_t* plane : {pic.cb_mb(), pic.cr_mb()}) {
    for (int k = 0; k < 2; ++k) {
      indices(e.chroma_qp[k], &a, &b);
      clause_edge(plane + 4 * k, picture::kChroma, true, e.vertical_bs[2 * k], 8, true, a, b);
    }
    for (int k = 0; k < 2; ++k) {
      indices(e.chroma_qp[2 + k], &a, &b);
      clause_edge(plane + 4 * k * picture::kChroma, picture::kChroma, false, e.horizontal_bs[2 * k], 8, true, a, b);
    }
  }
}

constexpr int kClauseCases = 100000;

TEST(DeblockClauseModel, QueueAndReferenceKernelsFollowTheStandard) {
  h264_rng rng(h264_agree_seed() + 700);
  for (int i = 0; i < kClauseCases; ++i) {
    const h264_side side = i % 2 ? h264_side::decoder : h264_side::encoder;
    h264_deblock deblock;
    h264_deblock_instance_init(&deblock, side, 0);
    picture queued;
    fill_picture(queued, rng, i);
    picture model = queued;
    const mb_edges edges = random_edges(rng, false);  // an edge's bS are all 4 or none 4
    drive(&deblock, queued, edges);
    clause_macroblock(model, edges, side);
    ASSERT_TRUE(queued == model) << "case " << i << ", " << h264_agree_rerun_hint();
  }
}

// The whole-edge bodies chosen for `cpu_flags` against the model, over random pictures and edges.
void expect_edge_bodies_follow_the_model(unsigned cpu_flags, uint32_t seed_offset) {
  h264_rng rng(h264_agree_seed() + seed_offset);
  h264_deblock_edge_table table;
  h264_deblock_edge_init(&table, cpu_flags);
  for (int i = 0; i < kClauseCases; ++i) {
    picture filtered;
    fill_picture(filtered, rng, i);
    picture model = filtered;
    const mb_edges edges = random_edges(rng, false);
    drive_edges(table, filtered, edges);
    clause_macroblock(model, edges, h264_side::decoder);
    ASSERT_TRUE(filtered == model) << "case " << i << ", " << h264_agree_rerun_hint();
  }
}

TEST(DeblockClauseModel, EdgeReferenceBodiesFollowTheStandard) {
  expect_edge_bodies_follow_the_model(0, 701);
}

// The machine's own whole-edge bodies against the standard, independently of the levels below:
// a bS-0 segment among filtered ones (one in five) must end as it was on pictures whose lines
// mostly pass the filter conditions, whether a body leaves it out or filters it with nothing
// to change.
TEST(DeblockClauseModel, MachineEdgeBodiesFollowTheStandard) {
  expect_edge_bodies_follow_the_model(platform_cpu_flags(), 702);
}

TEST(DeblockTables, SpotValuesOfTables816And817) {
  EXPECT_EQ(0, h264_deblock_alpha[15]);
  EXPECT_EQ(4, h264_deblock_alpha[16]);
  EXPECT_EQ(255, h264_deblock_alpha[51]);
  EXPECT_EQ(2, h264_deblock_beta[16]);
  EXPECT_EQ(18, h264_deblock_beta[51]);
  const uint8_t row51[5] = {0, 13, 17, 25, 25};
  EXPECT_EQ(0, std::memcmp(row51, h264_deblock_clip0 + 51 * 5, 5));
  const uint8_t row23[5] = {0, 1, 1, 1, 1};
  EXPECT_EQ(0, std::memcmp(row23, h264_deblock_clip0 + 23 * 5, 5));
}

// ---- The queue's rules ----

// Records the batches the queue hands to its kernels.
struct batch {
  bool chroma;
  int slot;
  deblock_kind kind;
  std::vector<deblock_edge_entry> entries;
};
std::vector<batch>* g_batches = nullptr;

template <bool Chroma, int Slot>
void recording_kernel(const deblock_edge_entry* entries, int count, ptrdiff_t, deblock_kind kind) {
  g_batches->push_back({Chroma, Slot, kind, std::vector<deblock_edge_entry>(entries, entries + count)});
}

class DeblockQueue : public ::testing::Test {
 protected:
  void start(h264_side side) {
    h264_deblock_instance_init(&deblock, side, 0);
    deblock.kernels = {{&recording_kernel<false, 0>, &recording_kernel<false, 1>, &recording_kernel<false, 2>},
                       {&recording_kernel<true, 0>, &recording_kernel<true, 1>, &recording_kernel<true, 2>}};
    h264_deblock_set_strides(&deblock, 64, 32);
    g_batches = &batches;
  }
  void TearDown() override { g_batches = nullptr; }
  h264_deblock deblock;
  std::vector<batch> batches;
  uint8_t luma[64 * 64] = {};
  uint8_t cb[32 * 32] = {}, cr[32 * 32] = {};
};

TEST_F(DeblockQueue, AllFourStrongTakesTheStrongKernelAndAMixedEdgeTheNormalOne) {
  start(h264_side::encoder);
  h264_deblock_queue_luma(&deblock, luma + 4, 0x04040404, 30, h264_edge::vertical);
  h264_deblock_flush(&deblock);
  h264_deblock_queue_luma(&deblock, luma + 8, 0x03040404, 30, h264_edge::vertical);
  h264_deblock_flush(&deblock);
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(h264_deblock_strong, batches[0].slot);
  EXPECT_EQ(h264_deblock_normal_vertical, batches[1].slot);
  EXPECT_EQ(4u, batches[1].entries.size());
  EXPECT_EQ(4, batches[1].entries[0].bs);  // filtered with bS 3's clip0, the table's column 4
  EXPECT_EQ(h264_deblock_clip0[30 * 5 + 3], h264_deblock_clip0[30 * 5 + 4]);
  EXPECT_EQ(luma + 8 + 3 * 4 * 64, batches[1].entries[3].read);
}

TEST_F(DeblockQueue, KindChangesFlushThePendingEdgesFirst) {
  start(h264_side::encoder);
  h264_deblock_queue_luma(&deblock, luma + 4, 0x01010101, 30, h264_edge::vertical);
  EXPECT_TRUE(batches.empty());
  h264_deblock_queue_luma(&deblock, luma + 4 * 64, 0x01010101, 30, h264_edge::horizontal);  // direction
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(h264_deblock_normal_vertical, batches[0].slot);
  h264_deblock_queue_luma(&deblock, luma + 8 * 64, 0x01010101, 31, h264_edge::horizontal);  // quantiser
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(30, h264_deblock_index_a(batches[1].kind));
  h264_deblock_flush(&deblock);
  ASSERT_EQ(3u, batches.size());
  EXPECT_EQ(31, h264_deblock_index_a(batches[2].kind));
  EXPECT_EQ(h264_deblock_normal_horizontal, batches[2].slot);
}

TEST_F(DeblockQueue, ZeroSegmentsAreSkippedAndAnAllZeroWordStillSetsTheKind) {
  start(h264_side::encoder);
  h264_deblock_queue_luma(&deblock, luma + 4, 0x02000100, 20, h264_edge::vertical);
  EXPECT_EQ(2u, deblock.luma.count);
  EXPECT_EQ(luma + 4 + 4 * 64, deblock.luma.entries[0].read);
  EXPECT_EQ(luma + 4 + 12 * 64, deblock.luma.entries[1].read);
  // All zero, another kind: the pending edge is filtered and the kind replaced.
  h264_deblock_queue_luma(&deblock, luma + 4 * 64, 0, 20, h264_edge::horizontal);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(0u, deblock.luma.count);
  EXPECT_EQ(h264_deblock_kind(true, false, 20, 20), deblock.luma.kind);
  // An empty flush keeps the kind.
  h264_deblock_flush(&deblock);
  EXPECT_EQ(1u, batches.size());
  EXPECT_EQ(h264_deblock_kind(true, false, 20, 20), deblock.luma.kind);
}

TEST_F(DeblockQueue, ChromaEntriesComeInPlanePairs) {
  start(h264_side::encoder);
  h264_deblock_queue_chroma(&deblock, cb + 4, cr + 4, 0x00030201, 25, h264_edge::horizontal);
  ASSERT_EQ(6u, deblock.chroma.count);
  EXPECT_EQ(cb + 4, deblock.chroma.entries[0].read);
  EXPECT_EQ(cr + 4, deblock.chroma.entries[1].read);
  EXPECT_EQ(cb + 6, deblock.chroma.entries[2].read);
  EXPECT_EQ(3, deblock.chroma.entries[5].bs);
  h264_deblock_flush(&deblock);
  ASSERT_EQ(1u, batches.size());
  EXPECT_TRUE(batches[0].chroma);
}

TEST_F(DeblockQueue, TheQueueFlushesBeforeItCouldOverflow) {
  start(h264_side::encoder);
  for (int edge = 0; edge < 9; ++edge)  // 36 segments of one kind
    h264_deblock_queue_luma(&deblock, luma + 4 + 4 * edge, 0x01010101, 30, h264_edge::horizontal);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(32u, batches[0].entries.size());
  EXPECT_EQ(4u, deblock.luma.count);
  for (int edge = 0; edge < 5; ++edge)  // 40 chroma entries
    h264_deblock_queue_chroma(&deblock, cb + 2 * edge, cr + 2 * edge, 0x01010101, 30, h264_edge::horizontal);
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(32u, batches[1].entries.size());
}

struct side_case {
  h264_side side;
  int qp, offset_a, offset_b;
  uint32_t bs_word;
  bool luma_queued, chroma_queued;
  int index_a, index_b;
};
constexpr side_case kSideCases[] = {
    {h264_side::decoder, 40, 12, 0, 0x01010101, true, true, 51, 40},
    {h264_side::decoder, 3, -12, -12, 0x01010101, false, false, 0, 0},
    {h264_side::decoder, 3, -12, -12, 0x04040404, true, true, 0, 0},
    {h264_side::decoder, 15, 0, 0, 0x02020202, false, false, 15, 15},
    {h264_side::decoder, 16, 0, 0, 0x02020202, true, true, 16, 16},
    {h264_side::decoder, 16, 0, -2, 0x02020202, true, false, 16, 14},
    {h264_side::encoder, 7, 12, 12, 0x01010101, true, true, 7, 7},  // offsets are the decoder's
};

TEST_F(DeblockQueue, IndexAAndIndexBAndTheDecodersSkips) {
  for (const side_case& c : kSideCases) {
    start(c.side);
    h264_deblock_set_offsets(&deblock, c.offset_a, c.offset_b);
    h264_deblock_queue_luma(&deblock, luma + 4, c.bs_word, c.qp, h264_edge::vertical);
    h264_deblock_queue_chroma(&deblock, cb + 4, cr + 4, c.bs_word, c.qp, h264_edge::vertical);
    EXPECT_EQ(c.luma_queued, deblock.luma.count != 0) << "qp " << c.qp << " offset " << c.offset_a;
    EXPECT_EQ(c.chroma_queued, deblock.chroma.count != 0) << "qp " << c.qp << " offset " << c.offset_a;
    if (c.luma_queued) {
      EXPECT_EQ(c.index_a, h264_deblock_index_a(deblock.luma.kind));
      EXPECT_EQ(c.index_b, h264_deblock_index_b(deblock.luma.kind));
    }
  }
}

// ---- Samples ----

TEST(DeblockSamples, IndexA15ChangesNothing) {
  h264_rng rng(h264_agree_seed() + 800);
  for (int level = 0; level < 2; ++level) {
    h264_deblock deblock;
    h264_deblock_instance_init(&deblock, h264_side::encoder, level ? platform_cpu_flags() : 0);
    picture pic;
    fill_picture(pic, rng, 1);
    for (uint8_t& s : pic.luma) s = static_cast<uint8_t>(100 + (s & 1));
    const picture before = pic;
    mb_edges edges = random_edges(rng, false);
    for (int& qp : edges.qp) qp = 15;
    for (uint32_t& bs : edges.vertical_bs) bs = 0x03030303;
    for (uint32_t& bs : edges.horizontal_bs) bs = 0x02020202;
    drive(&deblock, pic, edges);
    EXPECT_TRUE(pic.luma == before.luma);
  }
}

// Every kernel at every level on edges at the borders of exact-size planes: the filter reaches
// p3 .. q3 and no further (ASan reports any other access).
TEST(DeblockSamples, EdgesAtTheBordersOfExactPlanes) {
  h264_rng rng(h264_agree_seed() + 900);
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) continue;
    for (h264_edge edge : {h264_edge::vertical, h264_edge::horizontal})
      for (uint32_t bs : {0x04040404u, 0x03020104u}) {
        // Luma: 8 x 16 (vertical edge at x 4) or 16 x 8 (horizontal edge at y 4).
        const int width = edge == h264_edge::vertical ? 8 : 16, height = edge == h264_edge::vertical ? 16 : 8;
        std::unique_ptr<uint8_t[]> plane(new uint8_t[width * height]);
        for (int i = 0; i < width * height; ++i) plane[i] = static_cast<uint8_t>(100 + rng.range(-3, 3));
        // Chroma: 4 x 8 or 8 x 4, edge at 2.
        const int chroma_width = width / 2, chroma_height = height / 2;
        std::unique_ptr<uint8_t[]> cb(new uint8_t[chroma_width * chroma_height]);
        std::unique_ptr<uint8_t[]> cr(new uint8_t[chroma_width * chroma_height]);
        for (int i = 0; i < chroma_width * chroma_height; ++i) cb[i] = cr[i] = static_cast<uint8_t>(90 + rng.range(0, 3));
        h264_deblock deblock;
        h264_deblock_instance_init(&deblock, h264_side::encoder, h264_agree_flags(level));
        h264_deblock_set_strides(&deblock, width, chroma_width);
        uint8_t* luma_q0 = edge == h264_edge::vertical ? plane.get() + 4 : plane.get() + 4 * width;
        const ptrdiff_t chroma_offset = edge == h264_edge::vertical ? 2 : 2 * chroma_width;
        h264_deblock_queue_luma(&deblock, luma_q0, bs, 40, edge);
        h264_deblock_queue_chroma(&deblock, cb.get() + chroma_offset, cr.get() + chroma_offset, bs, 40, edge);
        h264_deblock_flush(&deblock);
        // The whole-edge bodies over the same planes (an edge's bS are all 4 or none 4).
        const uint32_t edge_bs = bs == 0x04040404u ? bs : 0x03020103u;
        deblock.edges.luma[int(edge)](luma_q0, width, edge_bs, 40, 40);
        deblock.edges.chroma[int(edge)](cb.get() + chroma_offset, cr.get() + chroma_offset, chroma_width, edge_bs, 40,
                                        40);
        // The filter did run: the edge's samples were pulled together.
        EXPECT_LE(std::abs(luma_q0[0] - luma_q0[edge == h264_edge::vertical ? -1 : -width]), 6) << level.name;
      }
  }
}

// An edge whose last two segments have bS 0 on a plane that ends after its first two: the
// kernels that filter a whole edge in one pass touch the segments present only.
TEST(DeblockSamples, AnEdgeCutShortByBs0StaysInsideItsPlane) {
  h264_rng rng(h264_agree_seed() + 901);
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) continue;
    for (h264_edge edge : {h264_edge::vertical, h264_edge::horizontal}) {
      // Luma: 8 samples along the edge, which lies at 4 across; the normal filter reaches
      // p2 .. q2, so a horizontal edge's plane ends with the q2 row (8 x 7). Chroma: 4 x 4,
      // edge at 2.
      const int side = 8, chroma_side = 4, rows = edge == h264_edge::vertical ? 8 : 7;
      std::unique_ptr<uint8_t[]> plane(new uint8_t[side * rows]);
      for (int i = 0; i < side * rows; ++i) plane[i] = static_cast<uint8_t>(100 + rng.range(-3, 3));
      std::unique_ptr<uint8_t[]> cb(new uint8_t[chroma_side * chroma_side]);
      std::unique_ptr<uint8_t[]> cr(new uint8_t[chroma_side * chroma_side]);
      for (int i = 0; i < chroma_side * chroma_side; ++i) cb[i] = cr[i] = static_cast<uint8_t>(90 + rng.range(0, 3));
      h264_deblock deblock;
      h264_deblock_instance_init(&deblock, h264_side::encoder, h264_agree_flags(level));
      h264_deblock_set_strides(&deblock, side, chroma_side);
      uint8_t* luma_q0 = edge == h264_edge::vertical ? plane.get() + 4 : plane.get() + 4 * side;
      const ptrdiff_t chroma_offset = edge == h264_edge::vertical ? 2 : 2 * chroma_side;
      h264_deblock_queue_luma(&deblock, luma_q0, 0x00000302, 40, edge);
      h264_deblock_queue_chroma(&deblock, cb.get() + chroma_offset, cr.get() + chroma_offset, 0x00000302, 40, edge);
      h264_deblock_flush(&deblock);
      deblock.edges.luma[int(edge)](luma_q0, side, 0x00000302, 40, 40);
      deblock.edges.chroma[int(edge)](cb.get() + chroma_offset, cr.get() + chroma_offset, chroma_side, 0x00000302, 40,
                                      40);
      EXPECT_LE(std::abs(luma_q0[0] - luma_q0[edge == h264_edge::vertical ? -1 : -side]), 6) << level.name;
    }
  }
}

}  // namespace
