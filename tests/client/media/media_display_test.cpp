// Media control's display in the stepped engines: a loopback far end whose shown pictures
// ffmpeg compares with the tagged source, the content decoder rebuilt while content is shown
// alone, the product's own headless camera, the layouts and the rate split.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "client/base/klav_messages.h"
#include "client/call/klav_route.h"
#include "client/call/klav_send.h"
#include "client/call/klav_services.h"
#include "client/ui/main_window.h"
#include "client/ui/main_window_actions.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_display.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vs_scaleto.h"
#include "tests/client/media/media_control_harness.h"
#include "tests/support/shown_pictures.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

std::string y4m_header() {
  return "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
         " F30:1 Ip A1:1 C420jpeg\n";
}

void write_y4m(const std::string& path, const std::vector<std::vector<uint8_t>>& pictures) {
  std::ofstream out(path, std::ios::binary);
  out << y4m_header();
  for (const std::vector<uint8_t>& picture : pictures) {
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
  }
}

// The pictures of a Y4M of kWidth x kHeight written by tagged_video.py.
std::vector<std::vector<uint8_t>> read_y4m(const std::string& path) {
  const std::vector<uint8_t> file = oracle_read_file(path);
  std::vector<std::vector<uint8_t>> pictures;
  size_t at = 0;
  while (at < file.size() && file[at] != '\n') ++at;
  ++at;
  while (at + 6 + kFrameBytes <= file.size()) {
    at += 6;  // "FRAME\n"
    pictures.emplace_back(file.begin() + std::ptrdiff_t(at),
                          file.begin() + std::ptrdiff_t(at + kFrameBytes));
    at += kFrameBytes;
  }
  return pictures;
}

std::vector<int> tags_of(const std::string& path) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py",
                             "tags", path},
                            &output),
            0);
  std::vector<int> tags;
  for (const std::string& line : oracle_output_lines(output)) tags.push_back(std::stoi(line));
  return tags;
}

// The mean PSNR (dB) ffmpeg measures between two Y4Ms of the same pictures.
double ffmpeg_psnr(const std::string& directory, const std::string& a, const std::string& b) {
  const std::string stats = directory + "/psnr.log";
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", a, "-i", b, "-lavfi",
                             "psnr=stats_file=" + stats, "-f", "null", "-"},
                            nullptr),
            0);
  std::ifstream in(stats);
  std::string line;
  double sum = 0;
  int count = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    sum += value == "inf" ? 99.0 : std::stod(value);
    ++count;
  }
  EXPECT_GT(count, 0);
  return count ? sum / count : 0;
}

// The shown pictures of full size, with their tags; those whose tag cannot be read are left
// out, and the source pictures of the same tags beside them.
struct matched {
  std::vector<int> tags;
  double psnr;
};

matched match_shown(const std::vector<std::vector<uint8_t>>& shown) {
  scratch_directory directory;
  std::vector<std::vector<uint8_t>> full;
  for (const std::vector<uint8_t>& picture : shown)
    if (picture.size() == kFrameBytes) full.push_back(picture);
  const std::string shown_path = directory.path() + "/shown.y4m";
  write_y4m(shown_path, full);
  const std::vector<int> tags = tags_of(shown_path);
  const std::vector<std::vector<uint8_t>> source = read_y4m(media_tagged_y4m());
  std::vector<std::vector<uint8_t>> kept, reference;
  matched result{};
  for (size_t i = 0; i < tags.size() && i < full.size(); ++i) {
    if (tags[i] < 0 || size_t(tags[i]) >= source.size()) continue;
    kept.push_back(full[i]);
    reference.push_back(source[size_t(tags[i])]);
    result.tags.push_back(tags[i]);
  }
  if (kept.empty()) return result;
  write_y4m(directory.path() + "/kept.y4m", kept);
  write_y4m(directory.path() + "/reference.y4m", reference);
  result.psnr = ffmpeg_psnr(directory.path(), directory.path() + "/kept.y4m",
                            directory.path() + "/reference.y4m");
  return result;
}

// --- Loopback far end, layout 0 ---

struct LoopbackCase {
  const char* name;
  uint32_t codec;
  double min_psnr;
};

class MediaLoopbackTest : public MediaControlTest,
                          public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(MediaLoopbackTest, DisplayShowsTheFarEndsVideo) {
  const LoopbackCase c = GetParam();
  shown_pictures painted;
  const int camera = add_camera();
  build_call(c.codec, /*content_receive=*/false);
  ASSERT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_video);
  constexpr int kTicks = 40;
  size_t packets = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    camera_headless_step(camera);
    vs_run(0);
    std::vector<std::vector<uint8_t>> sent = media_take_video();
    for (const std::vector<uint8_t>& packet : sent) {
      ASSERT_GE(packet.size(), 12u);
      EXPECT_EQ(packet[1] & 0x7F, kVideoPayloadType);
    }
    packets += sent.size();
    std::thread far_end([&] {
      for (const std::vector<uint8_t>& packet : sent)
        video_rx_packet(packet.data(), uint32_t(packet.size()));
    });
    far_end.join();
    platform_clock_advance_ms(34);
    vs_run(0);
    display_headless_settle();
  }
  EXPECT_GT(packets, size_t(kTicks));
  const matched shown = match_shown(painted.pictures());
  ASSERT_GE(shown.tags.size(), size_t(kTicks / 2)) << c.name;
  EXPECT_TRUE(std::is_sorted(shown.tags.begin(), shown.tags.end())) << c.name;
  EXPECT_GE(shown.psnr, c.min_psnr) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaLoopbackTest,
                         ::testing::Values(LoopbackCase{"H.264", 0, 30.0},
                                           LoopbackCase{"H.263+", 2, 28.0}),
                         [](const auto& info) { return std::string(info.param.codec ? "h263" : "h264"); });

}  // namespace

namespace {

// --- Content shown alone while the far end switches its content codec ---

TEST_F(MediaControlTest, RebuiltContentDecoderFeedsTheDisplayInLayoutZero) {
  const int camera = add_camera();
  build_call();
  set_content_rx_enabled(true);
  on_content_rx_size(kWidth, kHeight);
  set_layout(0);
  ASSERT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_content);
  // The far end's codec switch: the chain goes and comes back with a new decoder.
  destroy_content_receive();
  set_content_receive_codec(0);
  ASSERT_TRUE(create_content_receive());
  media_state& m = media();
  EXPECT_EQ(vs_display_get_input(m.display)->peer, vs_decoder_get_output(m.content_decoder));
  EXPECT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_content);
  // Our own camera's packets stand in for the far end's content.
  display_headless_reset();
  shown_pictures painted;
  for (int tick = 0; tick < 20; ++tick) loop_tick(camera, content_rx_packet);
  const matched shown = match_shown(painted.pictures());
  EXPECT_GE(shown.tags.size(), 10u);
  EXPECT_GE(shown.psnr, 30.0);
}

// --- The far end's content codec switch, through the real services table ---

// The RTP datagrams ffmpeg sends when it codes `pictures` of `source` as H.263+ (RFC 4629
// packets, payload type 125, the client's H.263+ content) to a UDP port on the loopback.
std::vector<std::vector<uint8_t>> ffmpeg_h263_plus_content(const std::string& source,
                                                           int pictures) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  const int buffer_bytes = 16 << 20;  // ffmpeg sends as fast as it codes
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<std::vector<uint8_t>> datagrams;
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    // Until ffmpeg has ended and the socket has nothing more.
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) {
        if (sent.load()) return;
        continue;
      }
      uint8_t buffer[2048];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) datagrams.emplace_back(buffer, buffer + got);
    }
  });
  // One thread: ffmpeg's slice threads code slice-structured pictures (Annex K), which the
  // client's decoder refuses.
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", source, "-frames:v",
                             std::to_string(pictures), "-c:v", "h263p", "-threads", "1", "-q:v",
                             "2", "-g", "10",
                             "-payload_type", "125", "-f", "rtp",
                             "rtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port))},
                            nullptr),
            0);
  sent.store(true);
  reader.join();
  ::close(fd);
  return datagrams;
}

// "3" on channel 6 switches the content decoder to H.263+ (the codec comes from the message),
// a second "3" rebuilds nothing, and ffmpeg's H.263+ content then reaches the display whole.
TEST_F(MediaControlTest, FarEndsSwitchToH263PlusRebuildsOnceAndShowsItsContent) {
  klav_services_replace(nullptr);  // the real table: the route reaches media control itself
  klav_route_reset_for_tests();
  build_call();
  set_content_rx_enabled(true);
  on_content_rx_size(kWidth, kHeight);
  set_layout(0);  // content alone, straight from its decoder
  media_state& m = media();
  const vs_decoder* h264 = m.content_decoder;
  ASSERT_NE(h264, nullptr);
  shown_pictures painted;
  const uint8_t three = '3';
  on_tunnel_packet(nullptr, &three, 1, klav_channel_content_codec, 0, 0, 0, 0);
  EXPECT_EQ(content_receive_codec(), 2u);
  const vs_decoder* h263 = m.content_decoder;
  EXPECT_NE(h263, h264);
  on_tunnel_packet(nullptr, &three, 1, klav_channel_content_codec, 0, 0, 0, 0);
  EXPECT_EQ(m.content_decoder, h263);
  EXPECT_EQ(klav_route_get_statistics().content_decoder_rebuilds, 1u);
  ASSERT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_content);

  constexpr int kPictures = 20;
  const std::vector<std::vector<uint8_t>> datagrams =
      ffmpeg_h263_plus_content(media_tagged_y4m(), kPictures);
  ASSERT_GE(datagrams.size(), size_t(kPictures));
  display_headless_reset();
  // Picture by picture (a new RTP timestamp starts the next), as a UDP port manager thread
  // hands them over, then the engine's run decodes and shows it.
  for (size_t first = 0; first < datagrams.size();) {
    size_t end = first + 1;
    while (end < datagrams.size() &&
           std::equal(datagrams[end].begin() + 4, datagrams[end].begin() + 8,
                      datagrams[first].begin() + 4))
      ++end;
    std::thread udp([&] {
      for (size_t i = first; i < end; ++i)
        on_udp_rtp_packet(nullptr, datagrams[i].data(), uint32_t(datagrams[i].size()), 0, 0, 0, 0);
    });
    udp.join();
    first = end;
    platform_clock_advance_ms(34);
    vs_run(0);
    display_headless_settle();
  }
  const matched shown = match_shown(painted.pictures());
  EXPECT_GE(shown.tags.size(), size_t(kPictures / 2));
  EXPECT_TRUE(std::is_sorted(shown.tags.begin(), shown.tags.end()));
  EXPECT_GE(shown.psnr, 30.0);
  EXPECT_EQ(klav_route_get_statistics().unknown_payloads, 0u);
}

// --- The user's hang-up while the call's media are being built ---

// The SIP thread's display creation waits for the media mutex (held here, as the chains'
// creation holds it) while the user's hang-up destroys the client's main window: the display
// must not be made a child of the freed window (ASan saw the display thread's creation read
// it), and none is made at all.
TEST_F(MediaControlTest, DisplayQueuedWhileTheUserHangsUpIsNotMadeOnTheGoneWindow) {
  static const platform_window_class client_class{"KlavWindowClass", main_window_procedure, 0};
  main_window_reset_for_tests();
  main_window_actions_replace(nullptr);
  klav_state().login_window = nullptr;
  platform_window* window = platform_window_create_with(
      &client_class, platform_window_kind::popup, nullptr, {100, 50, 916, 744}, "main", nullptr);
  ASSERT_NE(window, nullptr);
  klav_state().main_window = window;
  media_state& m = media();
  std::atomic<int> made{-1};
  std::thread sip;
  {
    media_lock building;
    sip = std::thread([&] { made = create_display(window, kWidth, kHeight) ? 1 : 0; });
    // The creation is queued once its lock call waits behind ours; the count only guards
    // against a hang.
    debug_pthread_mutex_state state{};
    for (int look = 0; look < 10'000'000; ++look) {
      ASSERT_TRUE(debug_pthread_mutex_query(&m.mutex, &state));
      if (state.lock_count >= 2) break;
      std::this_thread::yield();
    }
    ASSERT_GE(state.lock_count, 2u);
    platform_window_destroy(window);  // "Disconnect" answered Yes
  }
  sip.join();
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(m.display, nullptr);
  EXPECT_EQ(klav_state().main_window.load(), nullptr);
  klav_state().login_window = nullptr;
  main_window_reset_for_tests();
}

// --- The product's headless camera ---

TEST_F(MediaControlTest, ProductCameraStreamsTheConfiguredFileByItself) {
  media_control_shutdown_for_tests();
  platform_settings_set(platform_setting::camera_y4m, media_tagged_y4m().c_str());
  ASSERT_TRUE(init_media_control(0));
  media_camera_entry list[4];
  const int32_t count = enumerate_cameras(list, 4);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0].name, "Headless Camera");
  media_free_camera_list(list, count);

  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_video_transmit(name, 0, kVideoPayloadType));
  EXPECT_STREQ(name, "Headless Camera");
  shown_pictures painted;
  ASSERT_TRUE(create_display(main_window_, kWidth, kHeight));
  ASSERT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_camera);
  // Nobody steps the camera: its own thread delivers as the clock moves on. The run after
  // each 34 ms shows the latest picture; bounded by a count of shown pictures.
  for (int tick = 0; tick < 4000 && painted.size() < 12; ++tick) {  // the bound: a hang guard
    platform_clock_advance_ms(34);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    vs_run(0);
    display_headless_settle();
  }
  const matched tags = match_shown(painted.pictures());
  ASSERT_GE(tags.tags.size(), 6u);
  EXPECT_TRUE(std::is_sorted(tags.tags.begin(), tags.tags.end()));
  EXPECT_GT(tags.tags.back(), tags.tags.front());
}

TEST_F(MediaControlTest, WithoutTheFileNoCameraIsListed) {
  media_camera_entry list[4];
  EXPECT_EQ(enumerate_cameras(list, 4), 0);
}

// --- Layouts ---

struct LayoutCase {
  uint32_t layout;
  bool content, video, camera;
  uint32_t kind;
  media_placement expected_content, expected_video, expected_self;
};

constexpr uint32_t W = 640, H = 480;
constexpr media_placement kNone{};
constexpr media_placement at(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t layer,
                             int32_t flags) {
  return {int32_t(x), int32_t(y), int32_t(w), int32_t(h), 255, layer, flags};
}

const LayoutCase kLayouts[] = {
    {0, true, true, true, 3, at(0, 0, W, H, 3, 16), at(0, 0, W, H, 3, 16), at(0, 0, W, H, 5, 16)},
    {0, false, true, true, 2, kNone, at(0, 0, W, H, 3, 16), at(0, 0, W, H, 5, 16)},
    {0, false, false, true, 4, kNone, kNone, at(0, 0, W, H, 5, 16)},
    {0, false, false, false, 0, kNone, kNone, kNone},
    {1, true, true, true, 1, at(0, 0, W, H, 3, 17), at(7 * W / 10, 7 * H / 10, W / 4, H / 4, 3, 17), kNone},
    {1, false, true, true, 1, kNone, at(0, 0, W, H, 3, 17), at(7 * W / 10, 7 * H / 10, W / 4, H / 4, 5, 17)},
    {2, true, true, true, 1, at(0, H / 4, W / 2, H / 2, 3, 17), at(W / 2, H / 4, W / 2, H / 2, 3, 17), kNone},
    {2, false, true, true, 1, kNone, at(0, H / 4, W / 2, H / 2, 3, 17), at(W / 2, H / 4, W / 2, H / 2, 5, 17)},
    {3, true, true, true, 1, at(0, H / 6, 2 * W / 3, 2 * H / 3, 3, 17), at(2 * W / 3, H / 6, W / 3, H / 3, 3, 17),
     at(2 * W / 3, H / 2, W / 3, H / 3, 5, 17)},
    {3, false, true, false, 1, kNone, at(0, H / 6, 2 * W / 3, 2 * H / 3, 3, 17), kNone},
    {4, true, false, true, 1, at(0, H / 8, 3 * W / 4, 3 * H / 4, 3, 17), kNone,
     at(3 * W / 4, 3 * H / 8, W / 4, H / 4, 5, 17)},
    {4, false, true, true, 1, kNone, at(0, H / 8, 3 * W / 4, 3 * H / 4, 3, 17), at(3 * W / 4, H / 8, W / 4, H / 4, 5, 17)},
};

bool same(const media_placement& a, const media_placement& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.alpha == b.alpha && a.layer == b.layer && a.flags == b.flags;
}

TEST_F(MediaControlTest, LayoutsPlaceTheSourcesByTheTable) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " content " << c.content
                                    << " video " << c.video << " camera " << c.camera);
    if (c.camera) add_camera();
    if (c.video) ASSERT_TRUE(create_video_receive(0));
    char name[media_device_name_bytes] = "";
    (void)create_video_transmit(name, 0, kVideoPayloadType);
    ASSERT_TRUE(create_display(main_window_, int32_t(W), int32_t(H)));
    if (c.content) set_content_rx_enabled(true);
    set_layout(c.layout);
    const media_control_snapshot s = media_control_snapshot_for_tests();
    EXPECT_EQ(s.display_kind, c.kind);
    EXPECT_TRUE(same(s.content, c.expected_content));
    EXPECT_TRUE(same(s.video, c.expected_video));
    EXPECT_TRUE(same(s.self_view, c.expected_self));
    destroy_all_media();
    destroy_display();
    set_content_rx_enabled(false);
    camera_headless_reset();
  }
}

TEST_F(MediaControlTest, LayoutStepsAndContentSwitching) {
  ASSERT_TRUE(create_video_receive(0));
  ASSERT_TRUE(create_display(main_window_, 640, 480));
  std::vector<uint32_t> seen{media_control_snapshot_for_tests().layout};
  for (int step = 0; step < 4; ++step) {
    next_layout();
    seen.push_back(media_control_snapshot_for_tests().layout);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 3, 4, 0}));
  set_layout(4);
  set_content_rx_enabled(true);
  EXPECT_EQ(media_control_snapshot_for_tests().layout, 4u);
  set_layout(2);
  set_content_rx_enabled(false);
  EXPECT_EQ(media_control_snapshot_for_tests().layout, 0u);
  // Sizes: the larger of each side while content is received; a repeat changes nothing.
  set_content_rx_enabled(true);
  on_video_rx_size(1280, 720);
  on_content_rx_size(1024, 768);
  media_control_snapshot s = media_control_snapshot_for_tests();
  EXPECT_EQ(s.display_width, 1280);
  EXPECT_EQ(s.display_height, 768);
  set_layout(3);
  media().display_width = 1;  // a repeated report must not recompute it
  on_video_rx_size(1280, 720);
  EXPECT_EQ(media_control_snapshot_for_tests().display_width, 1);
  media().display_width = 1280;
}

// --- Rates ---

TEST_F(MediaControlTest, RatesSplitBetweenVideoAndContent) {
  add_camera();
  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_video_transmit(name, 0, kVideoPayloadType));
  ASSERT_TRUE(create_content_transmit(kContentPayloadType));
  set_total_tx_rate(768000);
  set_video_rate(0);
  struct Step {
    const char* what;
    void (*action)();
    uint32_t content_share, video_share, video_rate;
    int32_t width, height;
    uint32_t mpi;
  };
  const Step steps[] = {
      {"not sharing", [] {}, 0, 744000, 744000, 640, 480, 1},
      {"sharing", [] { set_content_source(true); }, 496000, 248000, 248000, 320, 240, 1},
      {"sharing off", [] { set_content_source(false); }, 0, 744000, 744000, 640, 480, 1},
      {"100 kbit/s", [] { set_video_rate(100000); }, 0, 744000, 100000, 320, 240, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    const media_control_snapshot s = media_control_snapshot_for_tests();
    EXPECT_EQ(content_share(), step.content_share);
    EXPECT_EQ(video_share(), step.video_share);
    EXPECT_EQ(s.video_rate, step.video_rate);
    EXPECT_EQ(s.tx_width, step.width);
    EXPECT_EQ(s.tx_height, step.height);
    EXPECT_EQ(s.tx_mpi, step.mpi);
  }
  // The content rate: the share, or a far-end restriction below it.
  set_content_source(true);
  set_content_rate(100000);
  EXPECT_EQ(media_control_snapshot_for_tests().content_rate, 100000u);
  set_content_rate(900000);
  EXPECT_EQ(media_control_snapshot_for_tests().content_rate, 496000u);
  set_content_rate(0);
  EXPECT_EQ(media_control_snapshot_for_tests().content_rate, 496000u);
  EXPECT_NE(media().desktop, nullptr);
  set_content_source(false);
  EXPECT_EQ(media().desktop, nullptr);
}

TEST_F(MediaControlTest, NewTransmitSizeRecreatesTheEncoderWithItsPayloadType) {
  const int camera = add_camera();
  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_video_transmit(name, 0, kVideoPayloadType));
  const media_control_snapshot before = media_control_snapshot_for_tests();
  ASSERT_EQ(before.tx_width, 640);
  for (int tick = 0; tick < 3; ++tick) {
    camera_headless_step(camera);
    vs_run(0);
    platform_clock_advance_ms(34);
  }
  const std::vector<std::vector<uint8_t>> before_packets = media_take_video();
  ASSERT_FALSE(before_packets.empty());
  set_tx_size(320, 240);
  const media_control_snapshot after = media_control_snapshot_for_tests();
  EXPECT_EQ(after.encoder_generation, before.encoder_generation + 1);
  EXPECT_EQ(after.tx_width, 320);
  set_tx_size(320, 240);  // unchanged: nothing
  EXPECT_EQ(media_control_snapshot_for_tests().encoder_generation, after.encoder_generation);
  for (int tick = 0; tick < 3; ++tick) {
    camera_headless_step(camera);
    vs_run(0);
    platform_clock_advance_ms(34);
  }
  std::vector<std::vector<uint8_t>> sent = media_take_video();
  ASSERT_FALSE(sent.empty());
  for (const std::vector<uint8_t>& packet : sent) EXPECT_EQ(packet[1] & 0x7F, kVideoPayloadType);
  // The far end's stream changes size where the encoder was made again: ffprobe reads the
  // pictures coded before at 640x480 and those after at 320x240, in that order.
  sent.insert(sent.begin(), before_packets.begin(), before_packets.end());
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string stream = directory.path() + "/video.264";
  ASSERT_TRUE(media_depacketise(sent, stream));
  std::string probed;
  ASSERT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                             "frame=width,height", "-of", "csv=p=0", stream},
                            &probed),
            0);
  std::vector<std::string> sizes = oracle_output_lines(probed);
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"640,480", "320,240"})) << probed;
}

// The degrade ladder's last steps, 7.5 pictures a second and then 128x96: the encoder made
// for the new size starts at the call's rate and interval, not the engine's 384000 bit/s and
// every picture (which undid the ladder's relief and overshot the negotiated rate).
TEST_F(MediaControlTest, RecreatedEncoderStartsAtTheCallsRateAndInterval) {
  const int camera = add_camera();
  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_video_transmit(name, 0, kVideoPayloadType));
  set_total_tx_rate(256000);
  set_video_rate(0);  // the whole video share, 232000, at 320x240 and every picture
  set_tx_mpi(4);
  const uint32_t generation = media_control_snapshot_for_tests().encoder_generation;
  set_tx_size(128, 96);
  const media_control_snapshot s = media_control_snapshot_for_tests();
  ASSERT_EQ(s.encoder_generation, generation + 1);
  ASSERT_EQ(s.video_rate, 232000u);
  ASSERT_EQ(s.tx_mpi, 4u);
  EXPECT_EQ(vs_encoder_pacing_for_tests(media().video_encoder)->base_rate, 232000);
  // One picture in four ticks: the pictures end with the packets that carry the marker bit.
  media_sent_clear();
  constexpr int kTicks = 32;
  for (int tick = 0; tick < kTicks; ++tick) {
    camera_headless_step(camera);
    vs_run(0);
    platform_clock_advance_ms(34);
  }
  int pictures = 0;
  for (const std::vector<uint8_t>& packet : media_take_video())
    pictures += packet.size() >= 2 && (packet[1] & 0x80) != 0;
  EXPECT_EQ(pictures, kTicks / 4);
}

// --- Mute ---

TEST_F(MediaControlTest, VideoMuteSwapsCameraAndStillPicture) {
  add_camera();
  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_video_transmit(name, 0, kVideoPayloadType));
  media_state& m = media();
  set_video_mute(true);
  EXPECT_EQ(vs_scaleto_get_input(m.tx_scaler)->peer, vs_backdrop_get_output(m.still_picture));
  set_video_mute(false);
  EXPECT_EQ(vs_scaleto_get_input(m.tx_scaler)->peer, vs_camera_get_output(m.camera));
}

TEST_F(MediaControlTest, RightClickPostsTheMenuPointAndDoubleClickFullScreen) {
  ASSERT_TRUE(create_display(main_window_, 640, 480));
  on_display_event(media_context(), 32768, 32768, 0, 0, 0);
  on_display_event(media_context(), 0, 0, 1, 1, 1);
  EXPECT_EQ(pump(0x00A5), 1u);  // WM_NCRBUTTONUP: the main window opens its menu
  EXPECT_EQ(pump(platform_wm_command), 1u);  // the full-screen toggle, on the main thread
}

// The menu opens where the click was, in the display's place as the window's layout gave it:
// a window whose font and logo make its title band taller than the start's places the video
// area lower, and full screen places the picture between bars.
TEST_F(MediaControlTest, RightClickMenuPointFollowsTheWindowsOwnVideoArea) {
  ASSERT_TRUE(create_display(main_window_, 640, 480));
  const platform_rect window = platform_window_rectangle(main_window_);
  struct Row {
    const char* what;
    int32_t width, height, x, y;
  };
  const Row rows[] = {
      {"a taller title band", 800, 600, 8, 74},
      {"full screen between side bars", 1088, 816, 96, 0},
  };
  for (const Row& row : rows) {
    set_display_rect(row.width, row.height, row.x, row.y);
    on_display_event(media_context(), 16384, 49152, 0, 0, 0);  // a quarter across, 3/4 down
    pump(0x00A5);
    const intptr_t point = last_lparam(0x00A5);
    EXPECT_EQ(platform_lparam_x(point), window.left + row.x + row.width / 4) << row.what;
    EXPECT_EQ(platform_lparam_y(point), window.top + row.y + row.height * 3 / 4) << row.what;
  }
}

}  // namespace
