// Media control's chains in the stepped engines with the headless devices: the objects and
// connections a call builds, teardown, the device choices and names, the microphone's start
// delay on the manual clock, the loopback's speaker measured by sox, and a loopback far end
// whose payload types are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/base/klav_messages.h"
#include "client/media/media_control.h"
#include "media/base/as_object.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_compose.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_display.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vs_scaleto.h"
#include "media/engine/vs_sink.h"
#include "tests/client/media/media_control_harness.h"

namespace {

using id_kind = std::pair<int32_t, int32_t>;

std::multiset<id_kind> video_table() {
  vs_slot_entry entries[vs_object_max];
  const int count = vs_walk_slots_for_tests(entries, vs_object_max);
  std::multiset<id_kind> table;
  for (int i = 0; i < count; ++i) table.insert({entries[i].id, entries[i].kind});
  return table;
}

std::multiset<id_kind> audio_table() {
  as_slot_entry entries[as_object_max];
  const int count = as_walk_slots_for_tests(entries, as_object_max);
  std::multiset<id_kind> table;
  for (int i = 0; i < count; ++i) table.insert({entries[i].id, entries[i].kind});
  return table;
}

const std::multiset<id_kind> kDisplayObjects = {
    {0x3002, vs_type_scaleto}, {0x3003, vs_type_compose},  {0x3005, vs_type_display},
    {0x3010, vs_type_scaleto}, {0x3011, vs_type_scaleto}, {0x4001, vs_type_backdrop}};

TEST_F(MediaControlTest, CallChainsHoldTheirIdentifiersAndConnections) {
  const int camera = add_camera();
  build_call();
  ASSERT_GE(camera, 0);

  std::multiset<id_kind> video = kDisplayObjects;
  video.insert({{0x2001, vs_type_camera},   {0x2002, vs_type_scaleto}, {0x2003, vs_type_encoder},
                {0x2004, vs_type_sink},     {0x2005, vs_type_backdrop}, {0x2102, vs_type_scaleto},
                {0x2103, vs_type_encoder},  {0x2104, vs_type_sink},     {0x3000, vs_type_receiver},
                {0x3001, vs_type_decoder},  {0x3100, vs_type_receiver}, {0x3101, vs_type_decoder}});
  EXPECT_EQ(video_table(), video);
  // The audio engine runs no packet endpoints, so its table holds the other five; the
  // transmitter and the receiver carry their identifiers all the same.
  const std::multiset<id_kind> audio = {{0x1001, as_type_microphone}, {0x1002, as_type_encoder},
                                        {0x100A, as_type_streamer},   {0x4002, as_type_decoder},
                                        {0x4003, as_type_speaker}};
  EXPECT_EQ(audio_table(), audio);
  EXPECT_EQ(as_transmitter_object(media().audio_transmitter)->id, 0x1003);
  EXPECT_EQ(as_receiver_object(media().audio_receiver)->id, 0x4001);

  // The connections: each input and the output that feeds it. The display starts in layout
  // 0 with content reception off, so the far-end video feeds the display directly.
  media_state& m = media();
  struct frame_link {
    const char* what;
    vs_frame_port::input* input;
    vs_frame_port::output* output;
  };
  const frame_link frames[] = {
      {"camera -> scaler", vs_scaleto_get_input(m.tx_scaler), vs_camera_get_output(m.camera)},
      {"scaler -> encoder", vs_encoder_get_input(m.video_encoder),
       vs_scaleto_get_output(m.tx_scaler)},
      {"content scaler -> encoder", vs_encoder_get_input(m.content_encoder),
       vs_scaleto_get_output(m.content_tx_scaler)},
      {"video decoder -> display", vs_display_get_input(m.display),
       vs_decoder_get_output(m.video_decoder)},
      {"video scaler -> compose 8", vs_compose_release_input(m.compose, 8),
       vs_scaleto_get_output(m.video_scaler)},
      {"self view -> compose 9", vs_compose_release_input(m.compose, 9),
       vs_scaleto_get_output(m.self_view_scaler)},
      {"content scaler -> compose 10", vs_compose_release_input(m.compose, 10),
       vs_scaleto_get_output(m.content_scaler)},
  };
  for (const frame_link& link : frames) {
    EXPECT_TRUE(link.input->connected) << link.what;
    EXPECT_EQ(link.input->peer, link.output) << link.what;
  }
  EXPECT_EQ(vs_receiver_get_output(m.video_receiver)->peer, vs_decoder_get_input(m.video_decoder));
  EXPECT_EQ(vs_receiver_get_output(m.content_receiver)->peer,
            vs_decoder_get_input(m.content_decoder));
  EXPECT_EQ(vs_encoder_get_output(m.video_encoder)->peer, vs_sink_get_port(m.video_sink));
  EXPECT_EQ(vs_encoder_get_output(m.content_encoder)->peer, vs_sink_get_port(m.content_sink));
  EXPECT_EQ(as_encoder_get_input(m.audio_encoder)->peer, as_microphone_get_output(m.microphone));
  EXPECT_EQ(as_encoder_get_output(m.audio_encoder)->peer,
            as_transmitter_get_input(m.audio_transmitter));
  EXPECT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_video);

  destroy_all_media();
  EXPECT_EQ(video_table(), kDisplayObjects);
  EXPECT_TRUE(audio_table().empty());
  destroy_display();
  EXPECT_EQ(vs_object_count(), 0);
}

TEST_F(MediaControlTest, LoopbackPacketsCarryTheirPayloadTypes) {
  const int camera = add_camera();
  build_call();
  for (int tick = 0; tick < 10; ++tick) as_run_tick(0);
  for (int tick = 0; tick < 4; ++tick) loop_tick(camera);
  std::lock_guard lock(media_sent_packets().mutex);
  const media_sent& sent = media_sent_packets();
  ASSERT_GE(sent.audio.size(), 4u);
  for (const std::vector<uint8_t>& packet : sent.audio) {
    ASSERT_EQ(packet.size(), 12u + 60u);
    EXPECT_EQ(packet[1] & 0x7F, 102);
  }
  const media_counters counters = media_read_counters(false);
  EXPECT_GT(counters.video_rx_packets, 0u);
  EXPECT_GT(counters.audio_tx_bits, 0u);
}

// --- Devices and names ---

TEST_F(MediaControlTest, WithoutCameraTheStillPictureFeedsTheChain) {
  char name[media_device_name_bytes] = "";
  EXPECT_FALSE(create_video_transmit(name, 0, kVideoPayloadType));
  EXPECT_STREQ(name, "None: None available");
  media_state& m = media();
  EXPECT_EQ(vs_scaleto_get_input(m.tx_scaler)->peer, vs_backdrop_get_output(m.still_picture));
  // The still picture is coded and sent all the same.
  for (int tick = 0; tick < 12; ++tick) {
    vs_run(0);
    platform_clock_advance_ms(34);
  }
  EXPECT_FALSE(media_take_video().empty());
}

TEST_F(MediaControlTest, ConfiguredCameraMatchingNoDeviceKeepsTheStillPicture) {
  add_camera("Other Camera");
  char name[media_device_name_bytes] = "Missing Camera";
  EXPECT_FALSE(create_video_transmit(name, 0, kVideoPayloadType));
  EXPECT_STREQ(name, "None: Creation failed");
  EXPECT_EQ(media().camera, nullptr);
  EXPECT_EQ(vs_scaleto_get_input(media().tx_scaler)->peer,
            vs_backdrop_get_output(media().still_picture));
}

TEST_F(MediaControlTest, CameraByNameOrFirst) {
  add_camera("First Camera");
  add_camera("Second Camera");
  struct Case {
    const char* configured;
    const char* used;
  };
  for (const Case& c : {Case{"Second Camera", "Second Camera"}, Case{"", "First Camera"}}) {
    char name[media_device_name_bytes];
    std::snprintf(name, sizeof(name), "%s", c.configured);
    EXPECT_TRUE(create_video_transmit(name, 0, kVideoPayloadType)) << c.configured;
    EXPECT_STREQ(name, c.used);
    destroy_video_transmit();
  }
}

TEST_F(MediaControlTest, MicrophoneChoiceByPrefixLastMatchWins) {
  std::vector<platform_audio_virtual_device> devices(3);
  devices[0].name = "USB Mic (2)";
  devices[1].name = "USB Mic";
  devices[2].name = "Virtual Speaker";
  devices[2].direction = platform_audio_direction::playback;
  for (platform_audio_virtual_device& device : devices)
    device.guid = platform_audio_guid_of_name(device.direction, device.name.c_str());
  platform_audio_virtual_set_devices(devices);
  audio_device_lists_reset_for_tests();  // the lists read the card once
  struct Case {
    const char* configured;
    const char* used;
  };
  // Both device names are prefixes of "USB Mic (2)": the later one wins. An unknown name
  // falls back to the default capture device (the first).
  for (const Case& c : {Case{"USB Mic (2)", "USB Mic"}, Case{"Headset", "USB Mic (2)"},
                        Case{"", "USB Mic (2)"}}) {
    char name[media_device_name_bytes];
    std::snprintf(name, sizeof(name), "%s", c.configured);
    EXPECT_TRUE(create_audio_transmit(name, 102, 0)) << c.configured;
    EXPECT_STREQ(name, c.used) << c.configured;
    destroy_audio_transmit();
  }
  media_audio_input_entry inputs[4];
  ASSERT_EQ(list_audio_inputs(inputs, 4), 2);
  EXPECT_STREQ(inputs[0].name, "USB Mic (2)");
  EXPECT_STREQ(inputs[1].name, "USB Mic");
  EXPECT_EQ(list_audio_inputs(inputs, 1), 1);
}

TEST_F(MediaControlTest, WithoutMicrophoneTheStreamerFeedsTheEncoder) {
  platform_audio_virtual_set_devices({});
  audio_device_lists_reset_for_tests();
  char name[media_device_name_bytes] = "";
  EXPECT_FALSE(create_audio_transmit(name, 102, 0));
  EXPECT_STREQ(name, "None: None available");
  EXPECT_EQ(as_encoder_get_input(media().audio_encoder)->peer,
            as_streamer_get_output(media().streamer));
  for (int tick = 0; tick < 10; ++tick) as_run_tick(0);
  std::lock_guard lock(media_sent_packets().mutex);
  EXPECT_GE(media_sent_packets().audio.size(), 4u);  // coded silence
}

// --- What the far end hears ---

// sox's figures for a WAV file after its first `skip_s` seconds: the RMS level in dBFS
// (-inf for digital silence) and the length in seconds.
struct sox_figures {
  double rms_db = 0;
  double seconds = 0;
};

sox_figures sox_stats(const std::string& wav, int skip_s) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"sh", "-c", "exec sox \"$0\" -n trim \"$1\" stats 2>&1", wav,
                             std::to_string(skip_s)},
                            &output),
            0)
      << output;
  sox_figures figures;
  for (const std::string& line : oracle_output_lines(output)) {
    std::istringstream words(line);
    std::string first, second, third, value;
    words >> first >> second >> third >> value;
    if (first == "RMS" && second == "lev" && third == "dB")
      figures.rms_db = value == "-inf" ? -INFINITY : std::stod(value);
    if (first == "Length" && second == "s") figures.seconds = std::stod(third);
  }
  return figures;
}

struct HeardCase {
  const char* name;
  bool microphone;  // a 1 kHz tone on the virtual microphone; else no capture device at all
  double rms_low_db, rms_high_db;
};

class MediaHeardTest : public MediaControlTest,
                       public ::testing::WithParamInterface<HeardCase> {};

// The audio packets go back into the receive entry and the speaker's ring plays into a WAV
// file (TB_SPEAKER_WAV, as in the product) that sox measures once the sound layer's warm-up
// is over. The card's rings move with the platform clock, so every tick moves it 10 ms.
TEST_P(MediaHeardTest, LoopbackSpeakerPlaysWhatTheEncoderSends) {
  const HeardCase c = GetParam();
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string wav = directory.path() + "/speaker.wav";
  platform_settings_set(platform_setting::speaker_wav, wav.c_str());
  std::vector<platform_audio_virtual_device> devices = platform_audio_virtual_default_devices(1);
  if (!c.microphone)
    std::erase_if(devices, [](const platform_audio_virtual_device& device) {
      return device.direction == platform_audio_direction::capture;
    });
  platform_audio_virtual_set_devices(devices);
  platform_audio_virtual_set_tone(1000, 8000);
  platform_audio_virtual_set_source(platform_audio_virtual_source::tone, 160);
  audio_device_lists_reset_for_tests();
  char name[media_device_name_bytes] = "";
  EXPECT_EQ(create_audio_transmit(name, 102, 0), c.microphone) << name;
  ASSERT_TRUE(create_audio_receive());
  if (!c.microphone)
    EXPECT_EQ(as_encoder_get_input(media().audio_encoder)->peer,
              as_streamer_get_output(media().streamer));
  constexpr int kWarmUpSeconds = 2, kHeardSeconds = 3;
  for (int tick = 0; tick < (kWarmUpSeconds + kHeardSeconds) * 100; ++tick) audio_loop_tick();
  EXPECT_GE(media_read_counters(false).audio_rx_bits, uint64_t{kHeardSeconds} * 24000);
  const sox_figures heard = sox_stats(wav, kWarmUpSeconds);
  platform_settings_set(platform_setting::speaker_wav, nullptr);
  EXPECT_GE(heard.seconds, kHeardSeconds - 0.1);
  EXPECT_GE(heard.rms_db, c.rms_low_db);
  EXPECT_LT(heard.rms_db, c.rms_high_db);
}

// The tone's row shows that the loopback carries sound, so the silent row's figure is the
// streamer's silence and not a path that plays nothing. An 8000 tone is -15.2 dBFS RMS.
INSTANTIATE_TEST_SUITE_P(
    Sources, MediaHeardTest,
    ::testing::Values(HeardCase{"NoMicrophone", false, -INFINITY, -60.0},
                      HeardCase{"ToneMicrophone", true, -21.0, -12.0}),
    [](const ::testing::TestParamInfo<HeardCase>& info) { return std::string(info.param.name); });

TEST_F(MediaControlTest, CameraListStopsAtTheMaximum) {
  for (const char* name : {"A", "B", "C"}) add_camera(name);
  media_camera_entry list[2];
  ASSERT_EQ(enumerate_cameras(list, 2), 2);
  EXPECT_STREQ(list[0].name, "A");
  EXPECT_STREQ(list[1].name, "B");
  media_free_camera_list(list, 2);
}

// --- The microphone's start delay ---

struct DelayCase {
  int32_t os_generation;
  bool mute_during_delay;
};

class MediaDelayTest : public MediaControlTest,
                       public ::testing::WithParamInterface<DelayCase> {};

TEST_P(MediaDelayTest, MicrophoneJoinsAfterTheDelay) {
  const DelayCase c = GetParam();
  const uint32_t delay = audio_start_delay_ms(c.os_generation);
  EXPECT_EQ(delay, c.os_generation < 6 ? 1500u : 0u);
  char name[media_device_name_bytes] = "";
  ASSERT_TRUE(create_audio_transmit(name, 102, delay));
  media_state& m = media();
  as_audio_port::input* input = as_encoder_get_input(m.audio_encoder);
  if (delay == 0) {
    EXPECT_EQ(input->peer, as_microphone_get_output(m.microphone));
    return;
  }
  EXPECT_EQ(input->peer, as_streamer_get_output(m.streamer));
  if (c.mute_during_delay) set_audio_mute(true);
  EXPECT_EQ(input->peer, as_streamer_get_output(m.streamer));
  // Timers may fire up to their early window before the expiry.
  platform_clock_advance_ms(delay - 2 * timer_early_window_ms);
  timer_refresh();
  EXPECT_EQ(pump(CM_CONNECT_AUDIO), 0u);
  platform_clock_advance_ms(2 * timer_early_window_ms);
  timer_refresh();
  // The timer thread posts; the main window's turn connects (bounded by the one message).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pump(CM_CONNECT_AUDIO) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pump(CM_CONNECT_AUDIO), 1u);
  EXPECT_TRUE(media_control_message(CM_CONNECT_AUDIO, 0, 0));
  EXPECT_FALSE(media_control_snapshot_for_tests().audio_delay_pending);
  EXPECT_EQ(input->peer, c.mute_during_delay ? as_streamer_get_output(m.streamer)
                                             : as_microphone_get_output(m.microphone));
}

INSTANTIATE_TEST_SUITE_P(Generations, MediaDelayTest,
                         ::testing::Values(DelayCase{5, false}, DelayCase{5, true},
                                           DelayCase{6, false}));

}  // namespace
