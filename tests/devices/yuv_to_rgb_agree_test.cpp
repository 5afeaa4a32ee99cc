// The YUV 4:2:0 converter's bodies: at every CPU level the machine has, the table of that level
// gives, pixel for pixel, the formula's words (yuv420_rgb32_reference) and the table of the
// level below, on uniform, extreme (0/255, where the sums saturate) and smooth (picture-like)
// planes; for widths that leave every remainder of the bodies' 32-, 16- and 8-pixel steps,
// destinations at every offset within 32 bytes (the aligned slot with its streaming stores and
// the plain one) and guard bytes around each row.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/canvas.h"
#include "platform/cpu.h"
#include "tests/support/h264_agree.h"

namespace {

constexpr uint8_t guard = 0xA5;

struct planes {
  int32_t width, height, chroma_width;
  std::vector<uint8_t> y, u, v;
};

planes make_planes(h264_rng& rng, h264_agree_fill fill, int32_t width, int32_t height) {
  planes p{width, height, (width + 1) / 2, {}, {}, {}};
  const int32_t chroma_height = (height + 1) / 2;
  // Exactly the planes' samples, so that ASan reports a read past any of them.
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(p.chroma_width) * chroma_height);
  p.v.resize(p.u.size());
  for (std::vector<uint8_t>* plane : {&p.y, &p.u, &p.v}) {
    int around = rng.byte();
    for (uint8_t& sample : *plane) around = sample = h264_agree_sample(rng, fill, around);
  }
  return p;
}

// The converted picture of a table at `offset` bytes past a 32-byte boundary, with `stride`
// bytes a row: the rows' bytes and the first guard byte found written, if any.
struct converted {
  std::vector<uint8_t> rows;
  std::string guard_damage;
};

converted convert(const yuv420_rgb32_kernels& table, const planes& p, int32_t offset,
                  int32_t stride) {
  const size_t bytes = static_cast<size_t>(stride) * p.height;
  std::vector<uint8_t> block(bytes + 128, guard);
  const uintptr_t base = reinterpret_cast<uintptr_t>(block.data());
  uint8_t* destination = block.data() + (32 - base % 32) % 32 + 32 + offset;
  yuv420_to_rgb32_with(table, p.y.data(), p.u.data(), p.v.data(), p.width, p.chroma_width,
                       p.width, p.height, destination, stride);
  converted out;
  for (int32_t row = 0; row < p.height; ++row)
    out.rows.insert(out.rows.end(), destination + row * stride,
                    destination + row * stride + p.width * 4);
  const size_t first = static_cast<size_t>(destination - block.data());
  for (size_t i = 0; i < block.size() && out.guard_damage.empty(); ++i) {
    const bool inside = i >= first && i < first + bytes &&
                        static_cast<int32_t>((i - first) % stride) < p.width * 4;
    if (!inside && block[i] != guard)
      out.guard_damage = "guard byte " + std::to_string(static_cast<int64_t>(i - first)) + " written";
  }
  return out;
}

std::vector<uint8_t> formula(const planes& p) {
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * 4);
  for (int32_t row = 0; row < p.height; ++row)
    for (int32_t x = 0; x < p.width; ++x) {
      const size_t chroma = static_cast<size_t>(row / 2) * p.chroma_width + x / 2;
      const uint32_t word = yuv420_rgb32_reference(p.y[static_cast<size_t>(row) * p.width + x],
                                                   p.u[chroma], p.v[chroma]);
      std::memcpy(&out[(static_cast<size_t>(row) * p.width + x) * 4], &word, 4);
    }
  return out;
}

TEST(YuvToRgbAgreement, EveryLevelGivesTheFormulasWordsAndTheLevelBelows) {
  h264_rng rng(h264_agree_seed());
  const std::vector<h264_agree_level>& levels = h264_agree_levels();
  int compared = 0;
  for (size_t level = 0; level < levels.size(); ++level) {
    if (!h264_agree_machine_has(levels[level])) {
      std::printf("this machine lacks %s: not compared\n", levels[level].name);
      continue;
    }
    ++compared;
    yuv420_rgb32_kernels table, below;
    yuv420_rgb32_init(h264_agree_flags(levels[level]), &table);
    yuv420_rgb32_init(h264_agree_flags(levels[level == 0 ? 0 : level - 1]), &below);
    for (int c = 0; c < 120; ++c) {
      const h264_agree_fill fill = h264_agree_fill_of(c);
      // Every width up to 100, then wide rows (a 720p row among them).
      const int32_t width = c < 100 ? c + 1 : c == 100 ? 1280 : rng.range(101, 700);
      const int32_t height = rng.range(1, 5);
      const planes p = make_planes(rng, fill, width, height);
      const std::vector<uint8_t> expected = formula(p);
      // Offsets 0 and 16 with a stride of 16s take the aligned slot, the rest the plain one.
      const int32_t offset = c % 3 == 0 ? 0 : c % 3 == 1 ? 16 : rng.range(1, 31);
      const int32_t stride = (width * 4 + 15) / 16 * 16 + 16 * rng.range(0, 2);
      const converted got = convert(table, p, offset, stride);
      const converted lower = convert(below, p, offset, stride);
      const std::string where = std::string(levels[level].name) + " width " + std::to_string(width) +
                                " height " + std::to_string(height) + " offset " +
                                std::to_string(offset) + " fill " + std::to_string(c % 4) + ", " +
                                h264_agree_rerun_hint();
      ASSERT_EQ(got.guard_damage, "") << where;
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got.rows[i], expected[i]) << where << " pixel " << i / 4 << " byte " << i % 4;
      ASSERT_EQ(got.rows, lower.rows) << where;
    }
  }
  EXPECT_GE(compared, 2);  // the reference and SSE2 on x86-64
}

}  // namespace
