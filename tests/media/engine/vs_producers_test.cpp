// The video engine's picture producers and layout, stepped on the manual clock: the scale-to
// object's countdown, wait and requests; the desktop-capture object over the headless
// screen-capture facility; the backdrop; and the compose object's rules, with its golden
// layout judged by ffmpeg (framemd5 of a crop against the source picture).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "media/base/mmgr.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_compose.h"
#include "media/engine/vs_desktop.h"
#include "media/engine/vs_scaleto.h"
#include "platform/screen_capture.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/vstream_fixture.h"

namespace {

// --- Picture helpers ---

// Samples of one plane of a picture record.
enum class Plane { y, u, v };

// Coordinates are those of the plane asked for, not of the luma plane, so a caller halves them for
// U and V. The two chroma planes share `chroma_stride`. The return after the switch is reached
// only by a value outside the enumeration.
uint8_t sample(const surface& picture, Plane plane, int x, int y) {
  switch (plane) {
    case Plane::y:
      return picture.y[y * picture.stride + x];
    case Plane::u:
      return picture.u[y * picture.chroma_stride + x];
    case Plane::v:
      return picture.v[y * picture.chroma_stride + x];
  }
  return 0;
}

// Samples of the rectangle [x0, x1) x [y0, y1) of a plane that differ from `value`.
int mismatches(const surface& picture, Plane plane, int x0, int y0, int x1, int y1, int value) {
  // Upper bounds are exclusive, so neighbouring rectangles can share an edge without counting a
  // sample twice. An empty rectangle gives 0, which a caller cannot tell from a full match.
  int found = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) found += sample(picture, plane, x, y) != value;
  return found;
}

// Every sample black (Y 0, U and V 128).
int not_black(const surface& picture) {
  // The three counts are added, so the sum is zero only when no plane has a stray sample. The
  // chroma planes are half the luma size in both directions, hence the halved bounds.
  return mismatches(picture, Plane::y, 0, 0, picture.width, picture.height, 0) +
         mismatches(picture, Plane::u, 0, 0, picture.width / 2, picture.height / 2, 128) +
         mismatches(picture, Plane::v, 0, 0, picture.width / 2, picture.height / 2, 128);
}

// A test picture of one colour in each plane.
void paint(VsTestPicture& picture, uint8_t y, uint8_t u, uint8_t v) {
  // The planes are filled a row at a time because a stride may exceed the width. Bytes between the
  // width and the stride keep what they held.
  surface& p = picture.picture;
  for (int row = 0; row < p.height; ++row) std::memset(p.y + row * p.stride, y, p.width);
  for (int row = 0; row < p.height / 2; ++row) {
    std::memset(p.u + row * p.chroma_stride, u, p.width / 2);
    std::memset(p.v + row * p.chroma_stride, v, p.width / 2);
  }
}

// --- Scale-to ---

class VsScaletoTest : public VstreamStepped {
 protected:
  // A source of `source_width` x `source_height` into a scale-to of the target size, with a
  // consumer on its output.
  void rig(int32_t target_width, int32_t target_height, uint32_t flags, int source_width,
           int source_height) {
    // The picture must outlive its use by the source, which is given just a pointer to it, so the
    // fixture owns it.
    picture_ = std::make_unique<VsTestPicture>(source_width, source_height);
    // The product alone would repeat every 256 bytes. The shifted term adds one more for each 512
    // bytes, so later stretches differ from earlier ones and a copy taken from the wrong offset
    // shows up. Byte 512, for example, is 3584 + 1, which is 1 in eight bits, while byte 0 is 0.
    for (size_t i = 0; i < picture_->block.size(); ++i)
      picture_->block[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    source = make_source(1);
    source->picture = &picture_->picture;
    scaleto = vs_scaleto_create(2, target_width, target_height, flags);
    consumer = make_consumer(3);
    // A fatal assertion in a helper returns from the helper and not from the test that called it,
    // so a test carries on after a failed connection here.
    ASSERT_EQ(vs_frame_connect(&source->out, vs_scaleto_get_input(scaleto)), 1);
    ASSERT_EQ(vs_frame_connect(vs_scaleto_get_output(scaleto), &consumer->frame_in), 1);
  }
  void TearDown() override {
    // Tests that make their own objects leave `scaleto` null and skip this. Otherwise both ports
    // must be let go first, because destroying a scale-to that is still connected is refused and
    // returns 0.
    if (scaleto) {
      static_cast<void>(vs_frame_disconnect(vs_scaleto_get_output(scaleto), &consumer->frame_in));
      static_cast<void>(vs_frame_disconnect(&source->out, vs_scaleto_get_input(scaleto)));
      EXPECT_EQ(vs_scaleto_destroy(scaleto), 1);
    }
    VstreamStepped::TearDown();
  }
  // One tick with a new source picture; what the consumer got, if anything.
  enum class Got { nothing, scaled, source };
  Got tick(uint32_t load_level = 0) {
    // Stepping the source's counter is what marks its picture as new. The result then comes from
    // whether the consumer's list grew during the one tick, so a tick that delivers nothing is
    // told apart from one that repeats a picture.
    ++source->out.frame_counter;
    const size_t before = consumer->pictures.size();
    run_ticks(1, load_level);
    if (consumer->pictures.size() == before) return Got::nothing;
    // The luma pointer decides, not the samples: a scaled copy at the same size holds the same
    // samples as the source, but in a buffer of its own.
    return consumer->pictures.back().y == picture_->picture.y ? Got::source : Got::scaled;
  }
  surface& source_picture() { return picture_->picture; }

  std::unique_ptr<VsTestPicture> picture_;
  VsPictureSource* source = nullptr;
  vs_scaleto* scaleto = nullptr;
  VsPacketConsumer* consumer = nullptr;
};

TEST_F(VsScaletoTest, same_size_scales_seven_pictures_then_passes_the_source_through) {
  // Target and source have the same size, which is the case in which passing through is possible.
  // The countdown starts at 8 and the source goes out when it runs down, so pictures 1 to 7 are
  // copies and picture 8 is the source's own.
  rig(352, 288, 0, 352, 288);
  for (int picture = 1; picture <= 10; ++picture) {
    SCOPED_TRACE(picture);
    EXPECT_EQ(tick(), picture < 8 ? Got::scaled : Got::source);
    // The counter is carried over for copied and passed pictures alike, so a consumer sees the
    // source's numbering with no break at the change.
    EXPECT_EQ(vs_scaleto_get_output(scaleto)->frame_counter, source->out.frame_counter);
  }
  // A scaled copy at the same size is the source's picture, sample for sample.
  vs_scaleto_configure(scaleto, 352, 288, 0);
  ASSERT_EQ(tick(), Got::scaled);
  const surface& copy = consumer->pictures.back();
  const surface& original = source_picture();
  for (int row = 0; row < 288; ++row)
    ASSERT_EQ(std::memcmp(copy.y + row * copy.stride, original.y + row * original.stride, 352), 0);
  // Configure restarts the countdown at 8: this was the first of seven copies again.
  for (int picture = 2; picture <= 8; ++picture)
    EXPECT_EQ(tick(), picture < 8 ? Got::scaled : Got::source) << picture;
}

TEST_F(VsScaletoTest, never_pass_flag_keeps_scaling) {
  // Twenty pictures run well past the eighth, where the same set-up without the flag would start
  // to pass the source through.
  rig(352, 288, vs_scaleto_never_pass, 352, 288);
  for (int picture = 1; picture <= 20; ++picture) EXPECT_EQ(tick(), Got::scaled) << picture;
}

TEST_F(VsScaletoTest, picture_flag_512_rearms_the_countdown_at_6) {
  rig(352, 288, 0, 352, 288);
  // Eight ticks use up the countdown, so the ninth shows the object already passing the source
  // through before the flag is tried.
  for (int picture = 1; picture <= 8; ++picture) static_cast<void>(tick());
  ASSERT_EQ(tick(), Got::source);
  // The marked picture is itself the first copy of the new countdown, which is why the loop below
  // starts at 2. From 6, pictures 1 to 5 are scaled and picture 6 is passed through.
  source_picture().flags = 512;
  EXPECT_EQ(tick(), Got::scaled);
  source_picture().flags = 0;
  for (int picture = 2; picture <= 6; ++picture)
    EXPECT_EQ(tick(), picture < 6 ? Got::scaled : Got::source) << picture;
}

TEST_F(VsScaletoTest, smaller_source_waits_five_runs_after_create_configure_and_get_input) {
  // The source is half the target in both directions, which is what brings in the wait. The first
  // entry of the table does nothing, so the first pass measures the wait that follows creation.
  rig(352, 288, 0, 176, 144);
  const std::vector<std::function<void()>> restarts = {
      [] {},
      [&] { vs_scaleto_configure(scaleto, 352, 288, 0); },
      [&] { static_cast<void>(vs_scaleto_get_input(scaleto)); },
  };
  for (size_t restart = 0; restart < restarts.size(); ++restart) {
    SCOPED_TRACE(restart);
    restarts[restart]();
    // Earlier passes left pictures in the consumer's list, and the emptiness check below must
    // speak for this restart alone.
    consumer->pictures.clear();
    for (int run = 1; run <= 5; ++run) {
      // Once something was scaled (before get_input), the old scaled picture is still
      // offered; what counts is that no new source picture is taken.
      const uint32_t counter = vs_scaleto_get_output(scaleto)->frame_counter;
      static_cast<void>(tick());
      EXPECT_EQ(vs_scaleto_get_output(scaleto)->frame_counter, counter) << run;
    }
    // After creation and after configure there is no scaled picture to offer. Fetching the input
    // port starts the wait again but keeps the last scaled picture, so the third pass is left out
    // here.
    if (restart < 2) EXPECT_TRUE(consumer->pictures.empty());
    // The sixth run is the first to take the source's picture: its counter now matches the
    // source's, and the output has the target size rather than 176 x 144.
    EXPECT_EQ(tick(), Got::scaled);
    EXPECT_EQ(vs_scaleto_get_output(scaleto)->frame_counter, source->out.frame_counter);
    EXPECT_EQ(consumer->pictures.back().width, 352);
    EXPECT_EQ(consumer->pictures.back().height, 288);
  }
}

TEST_F(VsScaletoTest, get_picture_answers_none_while_the_passed_picture_is_another_size) {
  rig(352, 288, 0, 352, 288);
  for (int picture = 1; picture <= 8; ++picture) static_cast<void>(tick());
  ASSERT_EQ(tick(), Got::source);
  // The source changes size under a passing object: nothing until the next run scales.
  VsTestPicture other(320, 240);
  // No tick runs after this change, so the object still believes it is passing a 352 x 288
  // picture. The getter is called directly and has to notice the new size by itself.
  source->picture = &other.picture;
  surface* offered = nullptr;
  vs_frame_port::output* output = vs_scaleto_get_output(scaleto);
  EXPECT_FALSE(output->get_picture(output->owner, &offered));
  EXPECT_EQ(offered, nullptr);
  // `other` is a local and is gone before TearDown runs, so the source must not be left pointing
  // at it.
  source->picture = &source_picture();
}

TEST_F(VsScaletoTest, a_run_skipped_under_load_copies_no_counter_and_retries) {
  rig(352, 288, vs_scaleto_never_pass, 352, 288);
  ASSERT_EQ(tick(), Got::scaled);
  const uint32_t counter = vs_scaleto_get_output(scaleto)->frame_counter;
  // Load level 7 skips 15 tick phases in 16; this tick's phase is one of them.
  ++source->out.frame_counter;
  // Whether a tick is skipped depends on its phase. This stops the test early if the set-up ever
  // runs so many ticks that the phase assumed below no longer holds.
  ASSERT_LT(vs_tick_count(), 8u);
  run_ticks(1, 7);
  EXPECT_EQ(vs_scaleto_get_output(scaleto)->frame_counter, counter);
  EXPECT_EQ(vs_scaleto_object(scaleto)->skipped, 1u);
  // The source's counter is not stepped again. The picture is still taken because the skipped run
  // left the output's counter behind, so the object sees it as new.
  run_ticks(1, 0);
  EXPECT_EQ(vs_scaleto_get_output(scaleto)->frame_counter, source->out.frame_counter);
}

TEST_F(VsScaletoTest, consumer_classes_reach_the_source_at_the_target_size) {
  rig(352, 288, 0, 352, 288);
  consumer->send_request = true;
  // The initialiser fills class 1 with 1280 x 720, and class 2 is set by hand to 640 x 360. Two
  // different sizes show that both are replaced by the target size and not merely passed on.
  vs_frame_request_init(&consumer->request, vs_frame_size(1280, 720), 1);
  consumer->request.classes[2] = {vs_frame_size(640, 360), vs_frame_size(640, 360)};
  run_ticks(1);
  ASSERT_FALSE(source->requests.empty());
  const vs_frame_request& seen = source->requests.back();
  EXPECT_EQ(seen.classes[1].current, vs_frame_size(352, 288));
  EXPECT_EQ(seen.classes[2].current, vs_frame_size(352, 288));
  // Classes the consumer did not ask for must stay at zero, otherwise the source would be asked
  // for pictures nobody wants.
  for (int frame_class : {0, 3, 4}) EXPECT_EQ(seen.classes[frame_class].current, 0u);
}

// The target size the source is asked for, for a scale-to made or configured some way.
struct SizeCase {
  const char* what;
  // The size goes to create, or to configure when `configure` is set.
  int32_t width, height;
  bool configure;  // configured to the size after creation at 352 x 288
  const char* line;  // the level-1 line, or null
  // The width the source is then asked for in class 1, after any rounding by the object.
  int32_t target_width;
};

// Create cuts a width down to a multiple of 8, so 100 becomes 12 * 8 = 96. A size that is too big
// is logged but kept, as 2000 shows. Configure neither rounds nor logs, so its 100 stays 100.
constexpr SizeCase kSizeCases[] = {
    {"width 100", 100, 288, false, "Scaleto create, width not divisible by 8 (w=100 h=288)", 96},
    {"width 2000", 2000, 288, false, "Scaleto create, size too big (w=2000 h=288)", 2000},
    {"height 1300", 352, 1300, false, "Scaleto create, size too big (w=352 h=1300)", 352},
    {"configure 100", 100, 50, true, nullptr, 100},
};

TEST_F(VsScaletoTest, create_checks_and_configure_takes_the_size_as_given) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.what);
    // The checks below count lines exactly, so those of the previous case must be gone before the
    // object is made.
    lines.clear();
    VsPictureSource* upstream = make_source(10);
    vs_scaleto* object = c.configure ? vs_scaleto_create(11, 352, 288, 0)
                                     : vs_scaleto_create(11, c.width, c.height, 0);
    if (c.configure) vs_scaleto_configure(object, c.width, c.height, 0);
    ASSERT_EQ(vs_frame_connect(&upstream->out, vs_scaleto_get_input(object)), 1);
    vs_frame_request request;
    vs_frame_request_init(&request, vs_frame_size(64, 64), 1);
    // The request is handed in directly and reaches the source within the call, with no tick
    // needed. Its 64 x 64 should be replaced by the object's own size.
    vs_scaleto_request(object, &request);
    ASSERT_EQ(upstream->requests.size(), 1u);
    EXPECT_EQ(vs_frame_size_width(upstream->requests[0].classes[1].current), c.target_width);
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (VsLine{11, 1, c.line}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    ASSERT_EQ(vs_frame_disconnect(&upstream->out, vs_scaleto_get_input(object)), 1);
    EXPECT_EQ(vs_scaleto_destroy(object), 1);
    // The next case registers a source with number 10 again, so this one is taken out at the end
    // of the pass.
    vs_deregister(&upstream->header);
  }
}

TEST_F(VsScaletoTest, zero_size_is_fatal) {
  // The message prints width and height as given, so a zero width reads as 0x288.
  EXPECT_MEDIA_FATAL(static_cast<void>(vs_scaleto_create(1, 0, 288, 0)), "Bad scaleto size 0x288");
}

TEST_F(VsScaletoTest, a_source_the_scaler_refuses_gives_black_never_heap_bytes) {
  // The source is not smaller than the target in either direction, so the five-run wait does not
  // apply and the first tick already delivers. Its patterned block is far from black, so any part
  // of it copied across would be counted.
  rig(352, 288, 0, 2000, 288);
  ASSERT_EQ(tick(), Got::scaled);
  EXPECT_EQ(not_black(consumer->pictures.back()), 0);
}

// --- Desktop ---

// Red top third, white middle, black bottom, as 32-bit pixels (blue lowest).
void thirds(void*, uint32_t, uint8_t* rows, int32_t stride, int32_t width, int32_t height) {
  for (int32_t row = 0; row < height; ++row) {
    // Integer thirds: for 480 rows, rows 0 to 159 are red, 160 to 319 white and the rest black. A
    // height that does not divide by three gives its spare rows to the lower bands.
    const uint32_t pixel = row < height / 3 ? 0x00FF0000u : row < 2 * height / 3 ? 0x00FFFFFFu : 0;
    for (int32_t column = 0; column < width; ++column)
      std::memcpy(rows + row * stride + column * 4, &pixel, 4);
  }
}

// The thirds picture as the converter gives it: red (76, 84, 255), white (255, 128, 128),
// black (0, 128, 128).
void expect_thirds(const surface& picture, int screen_height) {
  struct Band {
    int y, u, v;
  };
  // The luma values follow from weights 77, 150 and 29 over 256. Red gives 77 * 255 >> 8 = 76, and
  // white gives 256 * 255 >> 8 = 255.
  constexpr Band bands[] = {{76, 84, 255}, {255, 128, 128}, {0, 128, 128}};
  const int third = screen_height / 3;
  for (int band = 0; band < 3; ++band) {
    SCOPED_TRACE(band);
    // The last band runs to the bottom of the picture, so rows left over by the division are
    // checked too. Halving the edges for chroma needs an even third, as with 480 (160) or 600
    // (200); otherwise a chroma row would straddle two colours.
    const int y0 = band * third, y1 = band == 2 ? picture.height : (band + 1) * third;
    EXPECT_EQ(mismatches(picture, Plane::y, 0, y0, picture.width, y1, bands[band].y), 0);
    EXPECT_EQ(mismatches(picture, Plane::u, 0, y0 / 2, picture.width / 2, y1 / 2, bands[band].u), 0);
    EXPECT_EQ(mismatches(picture, Plane::v, 0, y0 / 2, picture.width / 2, y1 / 2, bands[band].v), 0);
  }
}

// Refuses general allocations of one size: the desktop's grab buffer.
size_t refused_size = 0;
// Requests of other sizes go to the default allocator, so a test can fail one buffer and leave the
// rest of the object working. `refused_size` has to be set before this is installed.
void* refusing_alloc(size_t size) {
  return size == refused_size ? nullptr : get_default_mmgr()->alloc(size);
}

class VsDesktopTest : public VstreamStepped {
 protected:
  void SetUp() override {
    VstreamStepped::SetUp();
    // Set after the base set-up, so that the level chosen here is the one in force when a test
    // creates its object.
    vs_set_trace_level(0);  // the set-up's level-0 lines too
    screen_capture_headless_reset();
    screen_capture_headless_set_generator(thirds, nullptr);
  }
  void TearDown() override {
    // The refusing allocator's table is a local of one test and no longer exists here, so the
    // default goes back in before anything is destroyed.
    vs_mem_set_allocator(nullptr);
    if (desktop) {
      // `desktop_out` goes through the consumer's peer, so it may be used only while the two are
      // connected.
      if (consumer && consumer->frame_in.connected)
        static_cast<void>(vs_frame_disconnect(&desktop_out(), &consumer->frame_in));
      EXPECT_EQ(vs_desktop_destroy(desktop), 1);
    }
    screen_capture_headless_reset();
    VstreamStepped::TearDown();
  }
  void rig() {
    // Cleared before the object is made, because the set-up lines logged by create are themselves
    // checked.
    lines.clear();
    desktop = vs_desktop_create(5);
    consumer = make_consumer(6);
    vs_frame_port::output* output = vs_desktop_get_output(desktop);
    // Fetching the output adds one to its counter. Setting it back to zero makes the counter equal
    // the number of grabs, which the tests then read through `desktop_out`.
    output->frame_counter = 0;
    ASSERT_EQ(vs_frame_connect(output, &consumer->frame_in), 1);
  }
  // The output without the counter step of vs_desktop_get_output: the consumer's peer.
  vs_frame_port::output& desktop_out() { return *consumer->frame_in.peer; }
  surface* current() {
    // The getter's answer decides. The result is null when there is no picture to hand, either
    // before the first grab or after the picture was freed.
    surface* picture = nullptr;
    return vs_desktop_get_frame(desktop, &picture) ? picture : nullptr;
  }

  vstream_desktop* desktop = nullptr;
  VsPacketConsumer* consumer = nullptr;
};

TEST_F(VsDesktopTest, grabs_every_sixteenth_run_as_the_converter_gives_the_colours) {
  rig();
  for (int run = 1; run <= 48; ++run) {
    run_ticks(1);
    // Integer division gives the expected count: 0 up to run 15, 1 from run 16, 2 from run 32 and
    // 3 at run 48. A grab one run early or late fails here.
    EXPECT_EQ(desktop_out().frame_counter, static_cast<uint32_t>(run / 16)) << run;
    if (run % 16 == 0) {
      ASSERT_NE(current(), nullptr);
      EXPECT_EQ(current()->width, 640);
      EXPECT_EQ(current()->height, 480);
      expect_thirds(*current(), 480);
    }
  }
  // Three reads for three pictures: the runs in between do not touch the screen.
  EXPECT_EQ(screen_capture_headless_reads(), 3u);
  // The getter alone makes the consumer take the current picture as new.
  EXPECT_EQ(vs_desktop_get_output(desktop)->frame_counter, 4u);
  EXPECT_EQ(screen_capture_headless_reads(), 3u);
  // Freeing the picture leaves nothing to hand until the next grab.
  vs_desktop_free_picture(desktop);
  EXPECT_EQ(current(), nullptr);
  // The set-up's lines, in order.
  const std::vector<std::string> expected = {
      "vstream_desktop res 640 x 480",
      "Bitmap info: 640x480x24 s=40",
      "Bitmap info: planes=1 compression=0 sizeimage=921600 res 3780x3780",
      "vstream_desktop got bitmap format",
      "vstream_desktop display context has 1 planes!",
      "vstream_desktop memory context has 1 planes!"};
  // Just the texts are compared, in full and in order, so an extra line fails as well as a missing
  // one. The 921600 bytes are 640 * 480 * 3, the size at 24 bits a pixel.
  std::vector<std::string> seen;
  for (const VsLine& line : lines) seen.push_back(line.text);
  EXPECT_EQ(seen, expected);
}

struct SetupFault {
  screen_capture_fault fault;
  const char* line;
  bool pictures;  // the grabs still work
};

// The first six faults leave an object that has no pictures to give. The last two are logged and
// end the set-up, yet the grabs go on working. The 1234 in two of the lines is the error number
// the test sets.
constexpr SetupFault kSetupFaults[] = {
    {screen_capture_fault::make_target, "vstream_desktop CreateCompatibleDC() failed, error=1234",
     false},
    {screen_capture_fault::can_copy, "vstream_desktop BitBlit not supported", false},
    {screen_capture_fault::can_read, "vstream_desktop GetDIBits() not supported", false},
    {screen_capture_fault::make_image,
     "vstream_desktop failed to create memory bitmap, error=1234", false},
    {screen_capture_fault::describe_native, "vstream_desktop GetDIBits() failed, call #1", false},
    {screen_capture_fault::describe_32, "vstream_desktop GetDIBits() failed, call #2", false},
    {screen_capture_fault::extra_planes,
     "vstream_desktop number of planes in memory context is more than 1", true},
    {screen_capture_fault::palette, "vstream_desktop Display is not truecolour", true},
};

TEST_F(VsDesktopTest, each_setup_failure_logs_its_line_and_leaves_a_working_object) {
  for (const SetupFault& c : kSetupFaults) {
    SCOPED_TRACE(c.line);
    // Each case starts from a reset facility, so the fault of the case before is gone. Generator,
    // error and fault must be in place before create, which is where the set-up runs.
    screen_capture_headless_reset();
    screen_capture_headless_set_generator(thirds, nullptr);
    screen_capture_headless_set_error(1234);
    screen_capture_headless_set_fault(c.fault, true);
    lines.clear();
    vstream_desktop* object = vs_desktop_create(7);
    // Trace level 0 lets ordinary set-up lines through too, so the warnings are picked out by
    // level. Their number is 0 and not the 7 given to create.
    std::vector<VsLine> warnings;
    for (const VsLine& line : lines)
      if (line.level == 1) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], (VsLine{0, 1, c.line}));
    // The set-up ended at the failing step: nothing of the later steps was logged.
    EXPECT_EQ(lines.back().text, c.line);
    // A failed set-up is not a failed create: the object still holds its slot and is not marked
    // broken, so it can be run and destroyed like a healthy one.
    EXPECT_GE(vs_object_slot(vs_desktop_object(object)), 0);
    EXPECT_EQ(vs_desktop_object(object)->broken, 0);
    // Sixteen runs reach the first grab. Asking for a picture any earlier would say nothing about
    // the fault.
    run_ticks(16);
    surface* picture = nullptr;
    EXPECT_EQ(vs_desktop_get_frame(object, &picture), c.pictures);
    if (c.pictures) expect_thirds(*picture, 480);
    EXPECT_EQ(vs_desktop_destroy(object), 1);
  }
}

TEST_F(VsDesktopTest, failed_grabs_keep_the_picture_and_the_counter) {
  rig();
  run_ticks(16);
  // The pointer is kept as well as the contents: a failed grab must neither swap the picture for
  // another nor write into it.
  surface* good = current();
  ASSERT_NE(good, nullptr);
  const uint32_t counter = desktop_out().frame_counter;
  struct GrabFault {
    std::function<void(bool)> set;
    const char* line;  // null: no line
  };
  // A copy of the default table with just the allocation function replaced, so memory handed out
  // earlier is still freed by the allocator it came from.
  mmgr_fxns refusing = *get_default_mmgr();
  refusing.alloc = refusing_alloc;
  // The grab buffer at four bytes a pixel, 1228800 bytes. The refusal works by exact size, so this
  // must follow the screen size and pixel format.
  refused_size = 640 * 480 * 4;
  const std::vector<GrabFault> faults = {
      {[](bool on) { screen_capture_headless_set_fault(screen_capture_fault::copy, on); },
       "vstream_desktop Blit not ok"},
      {[](bool on) { screen_capture_headless_set_fault(screen_capture_fault::read, on); },
       "vstream_desktop Yikes"},
      {[&](bool on) { vs_mem_set_allocator(on ? &refusing : nullptr); }, nullptr},
      {[](bool on) { screen_capture_headless_set_fault(screen_capture_fault::select, on); },
       nullptr},
  };
  // A changing screen shows whether a failed grab's bytes reached the picture.
  screen_capture_headless_set_generator(
      [](void*, uint32_t, uint8_t* rows, int32_t stride, int32_t, int32_t height) {
        // Fills the rows including any padding, so the new screen has nothing in common with the
        // red, white and black picture already held.
        std::memset(rows, 0x5A, static_cast<size_t>(stride) * height);
      },
      nullptr);
  for (const GrabFault& fault : faults) {
    SCOPED_TRACE(fault.line ? fault.line : "silent");
    lines.clear();
    fault.set(true);
    // Sixteen runs hold exactly one grab, so each fault is met once and a logged fault gives
    // exactly one line.
    run_ticks(16);
    // The fault is lifted before the checks, so that a failing check cannot carry it into the next
    // case.
    fault.set(false);
    EXPECT_EQ(current(), good);
    EXPECT_EQ(desktop_out().frame_counter, counter);
    // Any byte of the changed screen that reached the picture would break the old bands, even if
    // the pointer and the counter were right.
    expect_thirds(*good, 480);
    if (fault.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (VsLine{0, 1, fault.line}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // With the faults gone the next grab succeeds. The counter rises by one in all, so the four
  // failed grabs were not counted.
  run_ticks(16);
  EXPECT_EQ(desktop_out().frame_counter, counter + 1);
  // The weights add up to 256, so a grey keeps its value: 256 * 90 >> 8 = 90, which is 0x5A.
  EXPECT_EQ(mismatches(*current(), Plane::y, 0, 0, 640, 480,
                       (77 * 0x5A + 150 * 0x5A + 29 * 0x5A) >> 8),
            0);
}

struct ScreenCase {
  // The screen as the capture facility reports it.
  int32_t width, height;
  // The picture expected from it. 4096 x 2400 takes two halvings, by way of 2048 x 1200, to reach
  // 1024 x 600. 1366 x 768 needs none, but its width is cut to 341 * 4 = 1364.
  int32_t picture_width, picture_height;
};

// Large screens are halved until they fit a picture; widths are cut to what the converter
// writes (a multiple of 4), heights to even.
constexpr ScreenCase kScreenCases[] = {
    {2560, 1440, 1280, 720}, {3840, 2160, 1920, 1080}, {1366, 768, 1364, 768}, {4096, 2400, 1024, 600}};

TEST_F(VsDesktopTest, screens_larger_than_a_picture_are_halved_until_they_fit) {
  for (const ScreenCase& c : kScreenCases) {
    SCOPED_TRACE(c.width);
    // The size must be set before create. The object is a local one, so the fixture's own
    // `desktop` stays null and TearDown leaves it alone.
    screen_capture_headless_set_size(c.width, c.height);
    vstream_desktop* object = vs_desktop_create(8);
    run_ticks(16);
    surface* picture = nullptr;
    ASSERT_TRUE(vs_desktop_get_frame(object, &picture));
    EXPECT_EQ(picture->width, c.picture_width);
    EXPECT_EQ(picture->height, c.picture_height);
    EXPECT_EQ(surface_validate(picture, "test"), 1);
    // The picture's height serves as the screen's, since halving keeps the proportions. The band
    // edges fall on even rows at every halving in the table (2400 has 800, then 400, then 200), so
    // no output row mixes two colours.
    expect_thirds(*picture, c.picture_height);
    EXPECT_EQ(vs_desktop_destroy(object), 1);
  }
}

// --- Backdrop ---

class VsBackdropTest : public VstreamStepped {};

struct BackdropCase {
  int32_t mode;
  // Y, U and V from the highest byte down: 0x5A3C78 gives 0x5A, 0x3C and 0x78, and 0x008080 is
  // black.
  uint32_t colour;
  std::vector<int> drawing_runs;  // within runs 1..16
  int y, u, v;
};

TEST_F(VsBackdropTest, draws_on_the_first_and_every_fourth_run_in_its_colour) {
  const std::vector<BackdropCase> cases = {
      {2, 0x008080, {1, 4, 8, 12, 16}, 0, 128, 128},
      {2, 0x5A3C78, {1, 4, 8, 12, 16}, 0x5A, 0x3C, 0x78},
      {3, 0x008080, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 128, 128},
      // Other modes draw nothing, yet their picture is black rather than heap bytes.
      {0, 0xFF0000, {1, 4, 8, 12, 16}, 0, 128, 128},
  };
  for (const BackdropCase& c : cases) {
    SCOPED_TRACE(c.colour);
    vs_backdrop* backdrop = vs_backdrop_create(9, 128, 96, c.mode, c.colour);
    // A drawing run is recognised by the counter moving. This relies on fetching the backdrop's
    // output not stepping the counter, unlike the desktop's getter; otherwise every run would look
    // like a drawing run.
    std::vector<int> drawn;
    uint32_t last = 0;
    for (int run = 1; run <= 16; ++run) {
      run_ticks(1);
      const uint32_t counter = vs_backdrop_get_output(backdrop)->frame_counter;
      if (counter != last) drawn.push_back(run);
      // A run may draw once at most, so a jump of two is an error even though the run would be
      // listed just the same.
      EXPECT_LE(counter, last + 1);
      last = counter;
    }
    EXPECT_EQ(drawn, c.drawing_runs);
    surface* picture = nullptr;
    ASSERT_TRUE(vs_backdrop_get_frame(backdrop, &picture));
    EXPECT_EQ(picture->width, 128);
    EXPECT_EQ(mismatches(*picture, Plane::y, 0, 0, 128, 96, c.y), 0);
    EXPECT_EQ(mismatches(*picture, Plane::u, 0, 0, 64, 48, c.u), 0);
    EXPECT_EQ(mismatches(*picture, Plane::v, 0, 0, 64, 48, c.v), 0);
    EXPECT_EQ(vs_backdrop_destroy(backdrop), 1);
  }
}

// --- Destroy ---

class VsProducerDestroyTest : public VstreamStepped {};

TEST_F(VsProducerDestroyTest, each_kind_refuses_while_connected_and_goes_after_disconnecting) {
  // This fixture does not reset the capture facility itself, so a fault or screen size left by an
  // earlier test is cleared before the desktop object is made.
  screen_capture_headless_reset();
  VsPacketConsumer* consumer = make_consumer(1);
  VsPictureSource* source = make_source(2);
  struct Kind {
    const char* what;
    std::function<int()> destroy;
    // Port pointers are fetched once, when the table is built, and used for connecting and
    // disconnecting alike.
    vs_frame_port::output* output;    // the consumer goes here
    vs_frame_port::input* input;      // the source goes here (or null)
    const char* line;                 // logged by a refusal
  };
  vs_scaleto* scaleto = vs_scaleto_create(3, 64, 64, 0);
  vstream_desktop* desktop = vs_desktop_create(4);
  vs_backdrop* backdrop = vs_backdrop_create(5, 64, 64, 2, 0x008080);
  vs_compose* compose = vs_compose_create(6, 64, 64);
  const std::vector<Kind> kinds = {
      {"scaleto", [&] { return vs_scaleto_destroy(scaleto); }, vs_scaleto_get_output(scaleto),
       vs_scaleto_get_input(scaleto), nullptr},
      {"desktop", [&] { return vs_desktop_destroy(desktop); }, vs_desktop_get_output(desktop),
       nullptr, nullptr},
      {"backdrop", [&] { return vs_backdrop_destroy(backdrop); }, vs_backdrop_get_output(backdrop),
       nullptr, nullptr},
      {"compose", [&] { return vs_compose_destroy(compose); }, vs_compose_get_output(compose),
       vs_compose_release_input(compose, 31), "Compose destroy failed"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    lines.clear();
    ASSERT_EQ(vs_frame_connect(kind.output, &consumer->frame_in), 1);
    // An attached consumer is enough to refuse. The object must come through the refusal intact,
    // because it is disconnected and used again straight after.
    EXPECT_EQ(kind.destroy(), 0);
    ASSERT_EQ(vs_frame_disconnect(kind.output, &consumer->frame_in), 1);
    // The source side is tried with the consumer already gone, so each kind of connection is shown
    // to block destruction by itself.
    if (kind.input) {
      ASSERT_EQ(vs_frame_connect(&source->out, kind.input), 1);
      EXPECT_EQ(kind.destroy(), 0);
      ASSERT_EQ(vs_frame_disconnect(&source->out, kind.input), 1);
    }
    // Checked before the last destroy, so the lines come from the refusals alone. Compose is the
    // one kind that logs them, under its own number 6.
    if (kind.line) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), (VsLine{6, 1, kind.line}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(kind.destroy(), 1);
  }
  // Only the consumer and the source made at the start are left, so the four producers have gone
  // from the registry and not merely answered 1.
  EXPECT_EQ(vs_object_count(), 2);
}

// --- Compose ---

constexpr int32_t kWidth = 704;
constexpr int32_t kHeight = 576;
// Full alpha, at which a picture is copied rather than blended with what lies under it.
constexpr uint32_t kOpaque = 255;

// A compose object of 704 x 576 with a consumer, and picture sources to connect to it.
class VsComposeTest : public VstreamStepped {
 public:  // the rule table's steps reach in
  void rig(int32_t width = kWidth, int32_t height = kHeight) {
    compose = vs_compose_create(20, width, height);
    consumer = make_consumer(21);
    ASSERT_EQ(vs_frame_connect(vs_compose_get_output(compose), &consumer->frame_in), 1);
  }
  void SetUp() override { VstreamStepped::SetUp(); }
  void TearDown() override {
    // Also called by hand between the compose rules. `compose` is not set to null here, so whoever
    // calls it early must do that, or the framework's own call would destroy the object a second
    // time.
    if (compose) {
      static_cast<void>(vs_frame_disconnect(vs_compose_get_output(compose), &consumer->frame_in));
      // Ports are found again by input index, which is why the index is stored next to the source.
      // One input left connected would make the destroy below fail.
      for (auto& [index, source] : connected)
        static_cast<void>(vs_frame_disconnect(&source->out, vs_compose_release_input(compose, index)));
      EXPECT_EQ(vs_compose_destroy(compose), 1);
    }
    VstreamStepped::TearDown();
  }
  // A source of a picture of one colour on input `index`; its picture lives as long as the
  // test.
  VsPictureSource* feed(int32_t index, int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    // A deque does not move its elements when it grows at the end, so pointers given to earlier
    // sources stay good as more pictures are added. A vector would break them.
    VsTestPicture& picture = pictures.emplace_back(width, height);
    paint(picture, y, u, v);
    VsPictureSource* source = make_source(100 + index);
    source->picture = &picture.picture;
    // The counter starts at 1 so that there is a picture to draw from the first run. Tests that
    // move the source on step it themselves.
    source->out.frame_counter = 1;
    // A fatal assertion cannot be used in a function that returns a value, so a failed connection
    // is reported here and the source is returned all the same.
    EXPECT_EQ(vs_frame_connect(&source->out, vs_compose_release_input(compose, index)), 1);
    connected.emplace_back(index, source);
    return source;
  }
  // The output picture, with a split band configured (so that it is handed before it is
  // announced).
  surface* output() {
    // Null means that the object has no picture to hand. Checks that dereference the result need a
    // split band set, or a picture already announced.
    surface* picture = nullptr;
    return vs_compose_get_frame(compose, &picture) ? picture : nullptr;
  }
  vs_frame_port::output& compose_output() { return *vs_compose_get_output(compose); }
  uint32_t announced() { return compose_output().frame_counter; }

  vs_compose* compose = nullptr;
  VsPacketConsumer* consumer = nullptr;
  std::deque<VsTestPicture> pictures;
  std::vector<std::pair<int32_t, VsPictureSource*>> connected;
};

// A Y4M file's first frame into a test picture of its size.
bool read_y4m(const std::string& path, int width, int height, VsTestPicture* picture) {
  const std::vector<uint8_t> file = oracle_read_file(path);
  const std::string text(file.begin(), file.end());
  // The stream header comes before the first frame marker, and its size fields are not read: the
  // caller must give the size the file was made with.
  const size_t frame = text.find("FRAME");
  if (frame == std::string::npos) return false;
  // Samples begin after the line that holds the marker, which may carry parameters, so the end of
  // the line is searched for rather than assumed.
  const size_t data = text.find('\n', frame) + 1;
  // A 4:2:0 frame: full luma and two quarter-size chroma planes. For 352 x 288 that is 101376 * 3
  // / 2 = 152064 bytes.
  const size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
  if (file.size() < data + bytes) return false;
  // One copy fills the three planes, which works because the test picture's block holds Y, U and V
  // one after another without padding, as the file does.
  std::memcpy(picture->block.data(), file.data() + data, bytes);
  return true;
}

void write_y4m(const std::string& path, const surface& picture) {
  char header[128];
  std::snprintf(header, sizeof(header), "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\nFRAME\n",
                picture.width, picture.height);
  std::vector<uint8_t> bytes(header, header + std::strlen(header));
  // Copies the visible width of each row and leaves out stride padding, which the file format has
  // no room for. The planes must then be added in the order Y, U, V.
  const auto add = [&](const uint8_t* plane, int stride, int width, int height) {
    for (int row = 0; row < height; ++row)
      bytes.insert(bytes.end(), plane + row * stride, plane + row * stride + width);
  };
  add(picture.y, picture.stride, picture.width, picture.height);
  add(picture.u, picture.chroma_stride, picture.width / 2, picture.height / 2);
  add(picture.v, picture.chroma_stride, picture.width / 2, picture.height / 2);
  oracle_write_file(path, bytes);
}

std::vector<std::string> frame_md5s(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.end(), {"-f", "framemd5", "-"});
  std::string output;
  // The hashes come from ffmpeg's standard output. A failing tool is reported here and usually
  // gives an empty list, which the callers' comparisons then catch.
  EXPECT_EQ(oracle_tool_run(command, &output), 0);
  std::vector<std::string> hashes;
  std::istringstream text(output);
  std::string line;
  // Lines starting with '#' are the format's header. In a frame line the hash is the last field,
  // so the text is cut two characters after the last comma, past the comma and the space.
  while (std::getline(text, line))
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  return hashes;
}

TEST_F(VsComposeTest, golden_layout_centres_a_small_picture_on_black) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string source_file = scratch.path() + "/src.y4m";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=352x288:rate=25", "-frames:v", "1", "-pix_fmt",
                             "yuv420p", "-y", source_file},
                            nullptr),
            0);
  rig();
  // The black paint is a placeholder: the next line overwrites the block of the picture just added
  // with the file's frame.
  VsPictureSource* source = feed(0, 352, 288, 0, 0, 0);
  ASSERT_TRUE(read_y4m(source_file, 352, 288, &pictures.back()));
  // The rectangle covers the whole output while the source is a quarter of its area, so this tests
  // centring at the source's own size rather than enlarging.
  vs_compose_configure(compose, 0, 0, 0, kWidth, kHeight, kOpaque, 3, vs_compose_visible);
  run_ticks(1);
  ASSERT_EQ(announced(), 1u);
  ASSERT_EQ(consumer->pictures.size(), 1u);
  const surface& out = consumer->pictures.back();
  const std::string out_file = scratch.path() + "/out.y4m";
  write_y4m(out_file, out);
  const std::vector<std::string> expected = frame_md5s({"-i", source_file});
  ASSERT_EQ(expected.size(), 1u);
  // The offsets are the margins of a centred picture: (704 - 352) / 2 = 176 and (576 - 288) / 2 =
  // 144. Equal hashes mean that every sample of the crop matches, chroma included.
  EXPECT_EQ(frame_md5s({"-i", out_file, "-vf", "crop=352:288:176:144"}), expected);
  // Everything around the picture is black.
  EXPECT_EQ(mismatches(out, Plane::y, 0, 0, kWidth, 144, 0) +
                mismatches(out, Plane::y, 0, 432, kWidth, kHeight, 0) +
                mismatches(out, Plane::y, 0, 144, 176, 432, 0) +
                mismatches(out, Plane::y, 528, 144, kWidth, 432, 0),
            0);
  // The same four margins at half size: the picture covers columns 88 to 263 and rows 72 to 215 of
  // each chroma plane.
  for (Plane plane : {Plane::u, Plane::v})
    EXPECT_EQ(mismatches(out, plane, 0, 0, 352, 72, 128) + mismatches(out, plane, 0, 216, 352, 288, 128) +
                  mismatches(out, plane, 0, 72, 88, 216, 128) +
                  mismatches(out, plane, 264, 72, 352, 216, 128),
              0);
  static_cast<void>(source);
}

// One rule of the compose object: a layout, the runs, and what the output must show.
struct ComposeRule {
  const char* what;
  std::function<void(VsComposeTest&)> arrange;
  // Zero when the check steps the clock itself because it has to look at the output after each
  // run.
  int runs;
  std::function<void(VsComposeTest&)> check;
};

// The blend of P1's primitive: D' = (A*S + (255 - A)*D) >> 8, a copy at 255.
int blended(int alpha, int source, int destination) {
  // The copy at 255 matters, because the shift by 8 divides by 256 and loses a little. Alpha 200
  // with source 255 over 0 gives 51000 >> 8 = 199.
  return alpha == 255 ? source : (alpha * source + (255 - alpha) * destination) >> 8;
}

TEST_F(VsComposeTest, rules) {
  const std::vector<ComposeRule> rules = {
      {"x 13 is logged and 8 is used",
       [](VsComposeTest& t) {
         t.feed(0, 64, 64, 200, 128, 128);
         vs_compose_configure(t.compose, 0, 13, 0, 64, 64, kOpaque, 3, vs_compose_visible);
       },
       1,
       [](VsComposeTest& t) {
         // 13 is cut down to 8, so the picture covers columns 8 to 71. The samples at 7 and 72
         // show that it was moved and not widened.
         EXPECT_EQ(t.line_count("Compose configure, xpos not divisible by 8 (xpos=13)"), 1u);
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 8, 0, 72, 64, 200), 0);
         EXPECT_EQ(sample(*t.output(), Plane::y, 7, 0), 0);
         EXPECT_EQ(sample(*t.output(), Plane::y, 72, 0), 0);
       }},
      {"x 696 width 96 changes only the last 8 columns",
       [](VsComposeTest& t) {
         t.feed(0, 96, 64, 200, 60, 60);
         vs_compose_configure(t.compose, 0, 696, 0, 96, 64, kOpaque, 3, vs_compose_visible);
       },
       1,
       [](VsComposeTest& t) {
         // 696 is 87 * 8, so there is nothing to log about the position, and running past the
         // right edge is not logged either. Of the 96 columns, 704 - 696 = 8 fall inside.
         EXPECT_TRUE(t.lines.empty());
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 696, 0, 704, 64, 200), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 0, 0, 696, kHeight, 0), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 696, 64, 704, kHeight, 0), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::u, 348, 0, 352, 32, 60), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::u, 0, 0, 348, 288, 128), 0);
       }},
      {"a rectangle wholly outside asks for 80 x 64 in class 4",
       [](VsComposeTest& t) {
         t.feed(0, 64, 64, 200, 128, 128);
         vs_compose_configure(t.compose, 0, 800, 0, 64, 64, kOpaque, 3, vs_compose_visible);
         t.feed(1, 64, 64, 200, 128, 128);
         vs_compose_configure(t.compose, 1, 0, 0, 64, 48, kOpaque, 3, vs_compose_visible);
       },
       1,
       [](VsComposeTest& t) {
         // The input at x 800 begins beyond the 704 columns, so no part of it can be seen, yet its
         // source is still asked for something small. The second input is the ordinary case, asked
         // in class 1 for its rectangle's size and not for its picture's.
         const vs_frame_request& outside = t.connected[0].second->requests.back();
         EXPECT_EQ(outside.classes[4].current, vs_frame_size(80, 64));
         for (int c = 0; c < 4; ++c) EXPECT_EQ(outside.classes[c].current, 0u);
         const vs_frame_request& inside = t.connected[1].second->requests.back();
         EXPECT_EQ(inside.classes[1].current, vs_frame_size(64, 48));
       }},
      {"higher layers cover lower ones, whatever the input order",
       [](VsComposeTest& t) {
         // The inputs get layers 5, 2 and 3, so drawing by input number would put the full-size
         // picture of input 1 over input 0. Inputs 0 and 2 overlap in 96 to 127 both ways, where
         // 200 must win.
         t.feed(0, 64, 64, 200, 128, 128);
         vs_compose_configure(t.compose, 0, 64, 64, 64, 64, kOpaque, 5, vs_compose_visible);
         t.feed(1, kWidth, kHeight, 50, 128, 128);
         vs_compose_configure(t.compose, 1, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
         t.feed(2, 64, 64, 100, 128, 128);
         vs_compose_configure(t.compose, 2, 96, 96, 64, 64, kOpaque, 3, vs_compose_visible);
       },
       1,
       [](VsComposeTest& t) {
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 64, 64, 128, 128, 200), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 128, 128, 160, 160, 100), 0);
         EXPECT_EQ(sample(*t.output(), Plane::y, 0, 0), 50);
         EXPECT_EQ(sample(*t.output(), Plane::y, 703, 575), 50);
       }},
      {"fade from alpha 200 rises by 8 a run and reaches 255 at the seventh",
       [](VsComposeTest& t) {
         t.feed(0, 64, 64, 255, 128, 128);
         vs_compose_configure(t.compose, 0, 0, 0, 64, 64, 200, 3,
                              vs_compose_visible | vs_compose_fade_in);
       },
       0,
       [](VsComposeTest& t) {
         // The expected value is carried from run to run, because each blend lies over the result
         // of the one before. It starts from the black output.
         int expected = 0;
         for (int run = 1; run <= 9; ++run) {
           ++t.connected[0].second->out.frame_counter;
           t.run_ticks(1);
           // Alpha goes 200, 208 and so on to 248 at run 7, and the next step to 256 is cut to 255
           // at run 8. The blend alone stalls at 253, so the final 255 depends on the plain copy
           // at full alpha.
           const int alpha = std::min(200 + 8 * (run - 1), 255);
           expected = blended(alpha, 255, expected);
           EXPECT_EQ(sample(*t.output(), Plane::y, 10, 10), expected) << run;
         }
         EXPECT_EQ(expected, 255);
       }},
      {"grey sets the rectangle's chroma to 128 and copies luma",
       [](VsComposeTest& t) {
         t.feed(0, kWidth, kHeight, 30, 20, 230);
         vs_compose_configure(t.compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
         t.feed(1, 64, 64, 90, 40, 40);
         vs_compose_configure(t.compose, 1, 64, 64, 64, 64, kOpaque, 3,
                              vs_compose_visible | vs_compose_grey);
       },
       1,
       [](VsComposeTest& t) {
         EXPECT_EQ(mismatches(*t.output(), Plane::y, 64, 64, 128, 128, 90), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::u, 32, 32, 64, 64, 128), 0);
         EXPECT_EQ(mismatches(*t.output(), Plane::v, 32, 32, 64, 64, 128), 0);
         // The samples at (31, 31) and (64, 64) lie just outside the rectangle's chroma area of 32
         // to 63. They show that the neutral chroma does not spill over the background's.
         EXPECT_EQ(sample(*t.output(), Plane::u, 31, 31), 20);
         EXPECT_EQ(sample(*t.output(), Plane::v, 64, 64), 230);
       }},
      {"border flag 1 draws luma 0xF0 in lines 2 wide and 2 high",
       [](VsComposeTest& t) {
         t.feed(0, 128, 96, 100, 128, 128);
         vs_compose_configure(t.compose, 0, 64, 64, 128, 96, kOpaque, 3, vs_compose_visible | 1);
       },
       1,
       [](VsComposeTest& t) {
         const surface& out = *t.output();
         // The lines lie inside the configured rectangle, 64 to 191 by 64 to 159, and cover the
         // picture's own edge samples. The two samples at 63 below show that nothing is drawn
         // outside it.
         EXPECT_EQ(mismatches(out, Plane::y, 64, 64, 192, 66, 0xF0), 0);     // top
         EXPECT_EQ(mismatches(out, Plane::y, 64, 158, 192, 160, 0xF0), 0);   // bottom
         EXPECT_EQ(mismatches(out, Plane::y, 64, 66, 66, 158, 0xF0), 0);     // left
         EXPECT_EQ(mismatches(out, Plane::y, 190, 66, 192, 158, 0xF0), 0);   // right
         EXPECT_EQ(mismatches(out, Plane::y, 66, 66, 190, 158, 100), 0);     // inside
         EXPECT_EQ(sample(out, Plane::y, 63, 64), 0);
         EXPECT_EQ(sample(out, Plane::y, 64, 63), 0);
       }},
      {"a silent opaque input is filled black from the ninth run",
       [](VsComposeTest& t) {
         t.feed(0, kWidth, kHeight, 50, 128, 128);
         vs_compose_configure(t.compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
         // The source stays connected and visible but has no picture to give. Input 0 goes on
         // delivering, so the background shows through at (80, 80) until the silent input is
         // filled.
         t.feed(1, 64, 64, 0, 0, 0)->picture = nullptr;
         vs_compose_configure(t.compose, 1, 64, 64, 64, 64, kOpaque, 3, vs_compose_visible);
       },
       0,
       [](VsComposeTest& t) {
         for (int run = 1; run <= 9; ++run) {
           ++t.connected[0].second->out.frame_counter;
           t.run_ticks(1);
           EXPECT_EQ(sample(*t.output(), Plane::y, 80, 80), run < 9 ? 50 : 0) << run;
         }
       }},
      {"a large picture's state bits go to the output, a small one's picture is cached",
       [](VsComposeTest& t) {
         t.feed(0, kWidth, kHeight, 50, 128, 128)->picture->flags = 16;
         vs_compose_configure(t.compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
         t.feed(1, 64, 64, 90, 128, 128)->picture->flags = 8;
         vs_compose_configure(t.compose, 1, 64, 64, 64, 64, kOpaque, 3, vs_compose_visible);
       },
       1,
       [](VsComposeTest& t) {
         // Both inputs carry a state bit, 16 on the large picture and 8 on the small one. Only the
         // large one's may appear in the output.
         EXPECT_EQ(t.output()->flags & surface_state_bits, 16);
         // The small source moves on; its cached picture is drawn until a marked picture.
         surface* small = t.connected[1].second->picture;
         // The source's samples change while the cached copy should not. The new picture has
         // neither the 8 nor the decoder marker, so the 90 from before is still drawn.
         std::memset(small->y, 140, 64 * 64);
         small->flags = 0;
         ++t.connected[1].second->out.frame_counter;
         t.run_ticks(1);
         EXPECT_EQ(sample(*t.output(), Plane::y, 80, 80), 90);
         small->flags = surface_decoder_marker;
         ++t.connected[1].second->out.frame_counter;
         t.run_ticks(1);
         EXPECT_EQ(sample(*t.output(), Plane::y, 80, 80), 140);
         // The output's state bits follow the latest large picture, so they are cleared again and
         // not gathered up over time.
         t.connected[0].second->picture->flags = 0;
         ++t.connected[0].second->out.frame_counter;
         t.run_ticks(1);
         EXPECT_EQ(t.output()->flags & surface_state_bits, 0);
       }},
  };
  for (const ComposeRule& rule : rules) {
    SCOPED_TRACE(rule.what);
    rig();
    lines.clear();
    // The layout is made before the split band is set, and both come before the first run. Each
    // rule has a compose object, inputs and log of its own.
    rule.arrange(*this);
    // A split band shows the output before it is announced.
    vs_compose_split_configure(compose, 1, 0, 0, kWidth, kHeight);
    run_ticks(rule.runs);
    if (rule.runs > 0) ASSERT_NE(output(), nullptr);
    rule.check(*this);
    // Taken down by hand so that each rule starts clean. The order matters: the disconnecting
    // needs `connected`, and the sources point into `pictures`, so both lists are emptied
    // afterwards. The new SetUp serves the next rule, or the framework's closing TearDown after
    // the last.
    TearDown();
    compose = nullptr;
    connected.clear();
    pictures.clear();
    SetUp();
  }
}

TEST_F(VsComposeTest, announces_once_every_visible_source_delivered_or_after_eight) {
  rig();
  feed(0, kWidth, kHeight, 50, 128, 128);
  vs_compose_configure(compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
  VsPictureSource* self_view = feed(9, 176, 144, 90, 128, 128);
  vs_compose_configure(compose, 9, 496, 400, 176, 144, kOpaque, 5, vs_compose_visible);
  // One of two visible inputs has nothing to give. The output is held back for eight compositions
  // and goes out at the ninth without it, so a dead source cannot block the picture for good.
  self_view->picture = nullptr;
  for (int composition = 1; composition <= 9; ++composition) {
    run_ticks(1);
    EXPECT_EQ(announced(), composition < 9 ? 0u : 1u) << composition;
  }
  EXPECT_EQ(consumer->pictures.size(), 1u);
  // Both delivering: the first composition after a clear announces.
  vs_compose_reset(compose, kWidth, kHeight);
  vs_compose_configure(compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
  vs_compose_configure(compose, 9, 496, 400, 176, 144, kOpaque, 5, vs_compose_visible);
  // `pictures.back()` is the self-view's picture, the last one fed. The reset dropped the layout
  // but not the connections, so the inputs are configured again without being connected again.
  self_view->picture = &pictures.back().picture;
  run_ticks(1);
  // The counter was 1 before the reset, so 1 here and not 2 means that the reset took it back to
  // zero.
  EXPECT_EQ(announced(), 1u);
}

TEST_F(VsComposeTest, split_band_and_horizontal_split) {
  rig();
  feed(0, kWidth, kHeight, 50, 128, 128);
  vs_compose_configure(compose, 0, 0, 0, kWidth, kHeight, kOpaque, 2, vs_compose_visible);
  run_ticks(1);
  vs_compose_split_configure(compose, 1, 0, 100, kWidth, 288);
  surface* picture = nullptr;
  ASSERT_TRUE(vs_compose_get_frame(compose, &picture));
  // In the band word 0x19 is 100 / 4 and 0x48 is 288 / 4.
  EXPECT_EQ(picture->band, 0x1948);
  // A band the band word cannot hold is refused and changes nothing.
  vs_compose_split_configure(compose, 1, 0, 400, kWidth, 288);
  // 400 + 288 = 688 reaches past the 576 rows, so the call is logged and the earlier band stays in
  // force.
  EXPECT_EQ(line_count("Compose split band outside the picture (position=400 height=288)"), 1u);
  ASSERT_TRUE(vs_compose_get_frame(compose, &picture));
  EXPECT_EQ(picture->band, 0x1948);
  vs_compose_split_configure(compose, 0, 0, 0, kWidth, 0);
  ASSERT_TRUE(vs_compose_get_frame(compose, &picture));
  EXPECT_EQ(picture->band, 0);
  // A band must span the full width. Starting at column 1 is fatal here, and so is a width of 352
  // in the next call, whereas a bad vertical position is merely refused.
  EXPECT_MEDIA_FATAL(vs_compose_split_configure(compose, 1, 1, 100, kWidth, 288),
                     "compose_split_configure: horizontal split not allowed");
  EXPECT_MEDIA_FATAL(vs_compose_split_configure(compose, 1, 0, 100, 352, 288),
                     "compose_split_configure: horizontal split not allowed");
}

struct AspectCase {
  // The shape of one sample in 16.16 fixed point: 65536 is 1:1, 71493 is 12/11 and 95325 is 16/11.
  // At 704 x 576 the last two give pictures of 4:3 and 16:9. 65600 is near enough to 1:1 to count
  // as square, while 80000 matches nothing and gets code 0.
  int32_t aspect;
  uint16_t code;
};

constexpr AspectCase kAspectCases[] = {
    {71493, 0x1000}, {95325, 0x2000}, {65536, 0x3000}, {65600, 0x3000}, {0, 0}, {80000, 0}};

TEST_F(VsComposeTest, create_ex_puts_the_aspect_code_into_the_output_flags) {
  for (const AspectCase& c : kAspectCases) {
    SCOPED_TRACE(c.aspect);
    EXPECT_EQ(vs_compose_aspect_code(c.aspect, kWidth, kHeight), c.code);
    vs_compose* object = vs_compose_create_ex(30, kWidth, kHeight, c.aspect);
    VsPacketConsumer* sink = make_consumer(31);
    ASSERT_EQ(vs_frame_connect(vs_compose_get_output(object), &sink->frame_in), 1);
    VsTestPicture picture(64, 64);
    VsPictureSource* source = make_source(32);
    source->picture = &picture.picture;
    source->out.frame_counter = 1;
    ASSERT_EQ(vs_frame_connect(&source->out, vs_compose_release_input(object, 0)), 1);
    vs_compose_configure(object, 0, 0, 0, 64, 64, kOpaque, 3, vs_compose_visible);
    run_ticks(1);
    // The single visible input delivers at once, so one run is enough for the picture to be
    // announced.
    ASSERT_EQ(sink->pictures.size(), 1u);
    EXPECT_EQ(sink->pictures[0].flags & surface_aspect_mask, c.code);
    ASSERT_EQ(vs_frame_disconnect(&source->out, vs_compose_release_input(object, 0)), 1);
    ASSERT_EQ(vs_frame_disconnect(vs_compose_get_output(object), &sink->frame_in), 1);
    EXPECT_EQ(vs_compose_destroy(object), 1);
    // Source and sink are taken out before the next pass makes numbers 31 and 32 again. This also
    // comes before `picture`, a local the source points to, goes out of scope.
    vs_deregister(&source->header);
    vs_deregister(&sink->header);
  }
}

TEST_F(VsComposeTest, freeze_holds_the_output_and_resize_sets_the_aspect) {
  rig();
  VsPictureSource* source = feed(0, 64, 64, 90, 128, 128);
  vs_compose_configure(compose, 0, 0, 0, 64, 64, kOpaque, 3, vs_compose_visible);
  run_ticks(1);
  ASSERT_EQ(announced(), 1u);
  vs_compose_freeze(compose, 1);
  for (int run = 0; run < 3; ++run) {
    // New pictures keep arriving while the output is frozen, so a still counter is due to the
    // freeze and not to a lack of input.
    ++source->out.frame_counter;
    run_ticks(1);
  }
  EXPECT_EQ(announced(), 1u);
  vs_compose_freeze(compose, 0);
  // The source is not stepped again here. Its counter moved on during the freeze, so the first run
  // afterwards has a new picture to announce.
  run_ticks(1);
  EXPECT_EQ(announced(), 2u);
  // A resize starts again from nothing, with the new aspect code in the new output.
  vs_compose_resize(compose, 352, 288, 71493);  // 12:11 samples: 4:3 at 352 x 288
  surface* picture = nullptr;
  EXPECT_FALSE(vs_compose_get_frame(compose, &picture));
  // The resize dropped the layout along with the output, so the input has to be configured again.
  // Its connection was kept.
  vs_compose_configure(compose, 0, 0, 0, 64, 64, kOpaque, 3, vs_compose_visible);
  run_ticks(1);
  ASSERT_TRUE(vs_compose_get_frame(compose, &picture));
  EXPECT_EQ(picture->width, 352);
  EXPECT_EQ(picture->flags & surface_aspect_mask, vs_compose_aspect_4_3);
  // Takes effect on the output picture already handed out: the same pointer is read again without
  // a run in between.
  vs_compose_set_aspect(compose, 65536);
  EXPECT_EQ(picture->flags & surface_aspect_mask, vs_compose_aspect_square);
}

TEST_F(VsComposeTest, a_refused_destroy_keeps_drawing_its_caches) {
  rig();
  VsPictureSource* source = feed(0, 64, 64, 90, 128, 128);
  // A small picture with this flag is cached. The cache is what the refused destroy must leave
  // alone.
  source->picture->flags = 8;
  vs_compose_configure(compose, 0, 0, 0, 64, 64, kOpaque, 3, vs_compose_visible);
  run_ticks(1);
  EXPECT_EQ(vs_compose_destroy(compose), 0);
  EXPECT_EQ(line_count("Compose destroy failed"), 1u);
  // The source now holds 140 without a flag that would replace the cache. The 90 checked at the
  // end can therefore only come from a cache that survived the refused destroy.
  std::memset(source->picture->y, 140, 64 * 64);
  source->picture->flags = 0;
  ++source->out.frame_counter;
  run_ticks(1);
  ASSERT_EQ(consumer->pictures.size(), 2u);
  EXPECT_EQ(mismatches(consumer->pictures.back(), Plane::y, 0, 0, 64, 64, 90), 0);
}

}  // namespace
