/*
 * Checks the record in which a consumer tells a producer what frame sizes it wants, by class. Each
 * class holds a current size and an accumulated one, both packed into a word. Merging raises sizes
 * at once, half by half and up to a limit; settling ages the record and at the ninth call turns
 * the accumulation into the current size and empties it, which lets a size shrink. The remaining
 * tests cover the readers of the record: the lowest class, the classes that skip at a phase, the
 * peak size and the dump.
 */
#include "media/engine/vstream_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t size(int32_t width, int32_t height) {
  return vs_frame_size(width, height);
}

// A request of `size` in `frame_class`, as a consumer sends it.
vs_frame_request asking(uint32_t wanted, int frame_class) {
  vs_frame_request request;
  // The size goes into both words of the class, so the result counts as a current request and as
  // part of the accumulation.
  vs_frame_request_init(&request, wanted, frame_class);
  return request;
}

TEST(VstreamRequest, a_size_word_holds_signed_halves) {
  // The width is in the upper 16 bits and the height in the lower: 640 is 0x280 and 480 is 0x1E0.
  EXPECT_EQ(size(640, 480), 0x028001E0u);
  // Each half is sign-extended when read: 0xFFFE comes back as -2 and not as 65534.
  EXPECT_EQ(vs_frame_size_width(size(-2, 7)), -2);
  EXPECT_EQ(vs_frame_size_height(size(7, -2)), -2);
}

TEST(VstreamRequest, init_clears_and_puts_the_size_into_the_clamped_class) {
  struct Case {
    int frame_class;
    int stored_in;
  };
  // Classes run from 0 to 4, so -3 is stored in class 0 and 9 in class 4.
  for (Case c : {Case{1, 1}, Case{4, 4}, Case{-3, 0}, Case{9, 4}}) {
    vs_frame_request request;
    // Stale values go in first, so that the checks fail if init leaves the age, the flag or
    // another class as it found them.
    request.classes[2] = {1, 2};
    request.age = 5;
    request.changed = 0;
    vs_frame_request_init(&request, size(320, 240), c.frame_class);
    EXPECT_EQ(request.age, 0);
    EXPECT_EQ(request.changed, 1);
    for (int k = 0; k < vs_frame_class_count; ++k) {
      uint32_t expected = k == c.stored_in ? size(320, 240) : 0;
      EXPECT_EQ(request.classes[k].current, expected) << c.frame_class << " " << k;
      EXPECT_EQ(request.classes[k].accumulated, expected) << c.frame_class << " " << k;
    }
  }
}

TEST(VstreamRequest, a_merge_clips_to_1600_by_1200_per_half) {
  struct Case {
    uint32_t asked;
    uint32_t stored;
  };
  const Case cases[] = {
      {size(1920, 1080), size(1600, 1080)},
      {size(1280, 1300), size(1280, 1200)},
      {size(2000, 2000), size(1600, 1200)},
      {size(352, 288), size(352, 288)},
  };
  for (const Case& c : cases) {
    vs_frame_request into;
    // An empty target makes the stored size the clipped request alone, with nothing older to be
    // merged in.
    vs_frame_request_clear(&into);
    // The halves are clipped independently and the aspect ratio is not kept: 1280 by 1300 becomes
    // 1280 by 1200.
    vs_frame_request from = asking(c.asked, 2);
    vs_frame_request_merge(&from, &into);
    EXPECT_EQ(into.classes[2].current, c.stored);
    EXPECT_EQ(into.classes[2].accumulated, c.stored);
  }
}

TEST(VstreamRequest, a_zero_request_leaves_the_class_untouched) {
  vs_frame_request into = asking(size(640, 480), 1);
  // Init leaves changed at 1, so it is reset here; otherwise a merge that sets it could not be
  // told from one that does not.
  into.changed = 0;
  vs_frame_request from = asking(0, 1);
  vs_frame_request_merge(&from, &into);
  EXPECT_EQ(into.classes[1].current, size(640, 480));
  EXPECT_EQ(into.classes[1].accumulated, size(640, 480));
  EXPECT_EQ(into.changed, 0);
}

TEST(VstreamRequest, a_merge_keeps_the_larger_half_of_each_side) {
  vs_frame_request into = asking(size(640, 360), 0);
  into.changed = 0;
  vs_frame_request from = asking(size(480, 480), 0);
  vs_frame_request_merge(&from, &into);
  // The larger width, 640 of 640 and 480, is paired with the larger height, 480 of 360 and 480.
  // The result is a size that neither side asked for.
  EXPECT_EQ(into.classes[0].current, size(640, 480));
  EXPECT_EQ(into.classes[0].accumulated, size(640, 480));
  // The result is not what was asked for, so the record says it changed.
  EXPECT_EQ(into.changed, 1);

  // Asking for what the record already holds leaves changed alone.
  into.changed = 0;
  vs_frame_request same = asking(size(640, 480), 0);
  vs_frame_request_merge(&same, &into);
  EXPECT_EQ(into.changed, 0);
}

TEST(VstreamRequest, the_limit_form_takes_any_limit) {
  vs_frame_request into;
  vs_frame_request_clear(&into);
  vs_frame_request from = asking(size(1920, 1080), 3);
  // The limit is a packed size like the others and again applies to each half, so 1920 by 1080
  // comes down to 704 by 576.
  vs_frame_request_merge_limit(&from, &into, size(704, 576));
  EXPECT_EQ(into.classes[3].current, size(704, 576));
}

// A producer that settles its record each tick while its consumer asks for less keeps the
// old size for 8 ticks and takes the smaller one at the ninth.
TEST(VstreamRequest, a_shrinking_request_takes_effect_at_the_ninth_settle) {
  vs_frame_request producer = asking(size(640, 480), 1);
  const vs_frame_request consumer = asking(size(320, 240), 1);
  for (int tick = 1; tick <= 8; ++tick) {
    // The settle has to come before the merge. At the ninth tick the merge then works on the
    // accumulation just emptied; the other way round, the smaller size would arrive a tick later.
    vs_frame_request_settle(&producer);
    vs_frame_request_merge(&consumer, &producer);
    EXPECT_EQ(producer.classes[1].current, size(640, 480)) << tick;
    EXPECT_EQ(producer.age, tick);
  }
  producer.changed = 0;
  vs_frame_request_settle(&producer);
  EXPECT_EQ(producer.age, 0);
  EXPECT_EQ(producer.classes[1].current, size(640, 480));  // the accumulation so far
  EXPECT_EQ(producer.classes[1].accumulated, 0u);
  // Nothing of 640 by 480 is left in the accumulation to hold the size up, so this merge brings
  // current down.
  vs_frame_request_merge(&consumer, &producer);
  EXPECT_EQ(producer.classes[1].current, size(320, 240));
  // These ticks include another ninth settle, at tick 18, since the age went back to 0 at tick 9.
  // The size must not drop to 0 or jump back there.
  for (int tick = 10; tick <= 20; ++tick) {
    vs_frame_request_settle(&producer);
    vs_frame_request_merge(&consumer, &producer);
    EXPECT_EQ(producer.classes[1].current, size(320, 240)) << tick;
  }
}

TEST(VstreamRequest, the_ninth_settle_marks_classes_whose_size_moves) {
  vs_frame_request record;
  vs_frame_request_clear(&record);
  record.classes[3] = {size(100, 100), size(100, 100)};
  record.changed = 0;
  // Nine settles make one full round. This one copies an equal size over current and empties the
  // accumulation, so the next round copies 0.
  for (int i = 0; i < 9; ++i) vs_frame_request_settle(&record);
  EXPECT_EQ(record.changed, 0);  // accumulated equalled current
  EXPECT_EQ(record.classes[3].current, size(100, 100));
  for (int i = 0; i < 9; ++i) vs_frame_request_settle(&record);
  EXPECT_EQ(record.changed, 1);  // nothing was asked for in between: the size goes
  EXPECT_EQ(record.classes[3].current, 0u);
}

TEST(VstreamRequest, a_larger_request_takes_effect_at_once) {
  vs_frame_request producer = asking(size(320, 240), 1);
  // The age is 1 here, far from the ninth settle, so the growth below comes from the merge alone.
  vs_frame_request_settle(&producer);
  vs_frame_request consumer = asking(size(640, 480), 1);
  vs_frame_request_merge(&consumer, &producer);
  EXPECT_EQ(producer.classes[1].current, size(640, 480));
}

TEST(VstreamRequest, fill_replaces_every_nonzero_word) {
  vs_frame_request record;
  vs_frame_request_clear(&record);
  record.classes[0] = {size(1, 1), 0};
  record.classes[2] = {0, size(2, 2)};
  record.classes[4] = {size(3, 3), size(4, 4)};
  // Zero words stay 0, because filling them would turn a class nobody asked for into a requested
  // one. The classes above cover current alone, accumulated alone and both.
  vs_frame_request_fill(&record, size(176, 144));
  const vs_frame_request_class expected[] = {
      {size(176, 144), 0}, {0, 0}, {0, size(176, 144)}, {0, 0}, {size(176, 144), size(176, 144)}};
  for (int k = 0; k < vs_frame_class_count; ++k) {
    EXPECT_EQ(record.classes[k].current, expected[k].current) << k;
    EXPECT_EQ(record.classes[k].accumulated, expected[k].accumulated) << k;
  }
}

TEST(VstreamRequest, the_lowest_class_is_the_first_with_a_current_size) {
  EXPECT_EQ(vs_frame_request_lowest_class(nullptr), 1);
  vs_frame_request record;
  vs_frame_request_clear(&record);
  // With no current size the result is 5, one past the last class, so it must not be used as an
  // index without a check. A null record gives 1 instead.
  EXPECT_EQ(vs_frame_request_lowest_class(&record), 5);
  record.classes[3].accumulated = size(1, 1);  // only current sizes count
  EXPECT_EQ(vs_frame_request_lowest_class(&record), 5);
  record.classes[3].current = size(1, 1);
  EXPECT_EQ(vs_frame_request_lowest_class(&record), 3);
  record.classes[0].current = size(1, 1);
  EXPECT_EQ(vs_frame_request_lowest_class(&record), 0);
}

TEST(VstreamRequest, classes_skip_by_their_masks) {
  // Written out per phase: classes 0 and 1 never skip, 2 and 3 skip even phases, 4 skips all
  // but every fourth phase.
  for (uint32_t phase = 0; phase < 32; ++phase) {
    EXPECT_FALSE(vs_frame_class_skips(phase, 0));
    EXPECT_FALSE(vs_frame_class_skips(phase, 1));
    EXPECT_EQ(vs_frame_class_skips(phase, 2), phase % 2 == 0) << phase;
    EXPECT_EQ(vs_frame_class_skips(phase, 3), phase % 2 == 0) << phase;
    // Class 4 runs at phases 3, 7, 11 and so on. These are odd, so classes 2 and 3 run there too.
    EXPECT_EQ(vs_frame_class_skips(phase, 4), phase % 4 != 3) << phase;
    EXPECT_FALSE(vs_frame_class_skips(phase, 5));  // "nothing requested"
  }
}

TEST(VstreamRequest, the_peak_takes_the_classes_that_run_at_the_phase) {
  vs_frame_request record;
  vs_frame_request_clear(&record);
  record.classes[1].current = size(320, 240);
  record.classes[2].current = size(640, 180);
  record.classes[4].current = size(100, 720);
  EXPECT_EQ(vs_frame_request_peak(0, &record), size(320, 240));   // 2 and 4 skip
  // Classes 1 and 2 run: the width 640 comes from class 2 and the height 240 from class 1. At
  // phase 3, class 4 adds its height of 720.
  EXPECT_EQ(vs_frame_request_peak(1, &record), size(640, 240));   // 4 skips
  EXPECT_EQ(vs_frame_request_peak(3, &record), size(640, 720));   // nothing skips
  // 19 & 15 is 3, so the result is that of phase 3.
  EXPECT_EQ(vs_frame_request_peak(19, &record), size(640, 720));  // phase taken & 15
}

TEST(VstreamRequest, the_dump_prints_the_age_and_both_sizes_of_each_class) {
  vs_frame_request record = asking(size(640, 480), 1);
  record.age = 3;
  // Set in one word alone, so that swapped columns would show in the output. Sizes print as
  // hexadecimal without prefix or leading zeros, 0x028001E0 as 28001e0.
  record.classes[4].accumulated = 0x10;
  testing::internal::CaptureStdout();
  vs_frame_request_dump("enc", &record);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "BC dump enc 3\n"
            "i=0) ms=0 msa=0\n"
            "i=1) ms=28001e0 msa=28001e0\n"
            "i=2) ms=0 msa=0\n"
            "i=3) ms=0 msa=0\n"
            "i=4) ms=0 msa=10\n");
}

}  // namespace
