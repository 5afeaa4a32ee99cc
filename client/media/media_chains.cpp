// The six chains of a call: their creation in the engine, their wiring, the microphone's
// start delay, and their teardown. Every function holds "&kwe_media_mutex" for its whole work
// (lock order at the top of media_control.cpp).
#include <cstring>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/media/media_control.h"
#include "client/media/media_control_internal.h"
#include "client/media/media_hooks.h"
#include "devices/audio_device.h"
#include "media/engine/as_decoder.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/engine/as_samples.h"
#include "media/engine/astream_port.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_desktop.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vs_scaleto.h"
#include "media/engine/vs_sink.h"
#include "shared/timer/timer.h"

namespace {

// Builds and tears down the audio, video and content chains of a call, a sending and a receiving
// one for each kind. A create function returns at once when its chain's up flag is set; otherwise
// it makes the engine objects, links them, configures them and raises the flag. A destroy function
// lowers the flag first, then unlinks, then destroys. Objects and flags live in the shared
// media_state. Audio and video sending can also stand without a device, fed by silence or a still
// picture, with the flag down. The microphone may be linked later, through a timer and a posted
// message.
constexpr const char* kNoneAvailable = "None: None available";
constexpr const char* kCreationFailed = "None: Creation failed";
constexpr int kCamerasMax = 16;
constexpr int32_t kVideoDecoderWidth = 1280, kVideoDecoderHeight = 720;
// The H.263+ content decoder is made at 1280x768, the H.264 one at 1280x720; the width is shared.
constexpr int32_t kContentH263Height = 768;
constexpr int32_t kAudioPacketMs = 20;
constexpr int32_t kContentCreateMpi = 3;

// The buffer behind `name` must hold media_device_name_bytes. strncpy leaves a text that fills the
// space without a terminator, hence the explicit zero; a longer text is cut.
void set_name(char* name, const char* text) {
  std::strncpy(name, text, media_device_name_bytes - 1);
  name[media_device_name_bytes - 1] = 0;
}

// The timer thread's call-up: the main thread connects the microphone.
void on_audio_delay_timer(void*, Timer*) {
  // Runs on the timer's thread, so it only posts: the media state and its mutex are left to the
  // main thread.
  media_post(CM_CONNECT_AUDIO, 0, 0);
}

// A device name that the configured name begins with (the configuration may have kept a
// longer text, such as a numbered duplicate's name).
bool name_is_prefix(const char* device, const char* configured) {
  // An empty device name would match any configured text, since comparing zero characters gives
  // equality. "USB Mic" matches a configured "USB Mic (2)", but not the other way round.
  const size_t length = std::strlen(device);
  return length > 0 && std::strncmp(device, configured, length) == 0;
}

// A pointer is cleared only when the engine reports the object destroyed. One that was refused
// stays in the state, which is how destroy_audio_transmit notices it. Null pointers are skipped,
// so this also clears up a half-built chain.
void destroy_audio_tx_objects(media_state& m) {
  if (m.microphone && as_microphone_destroy(m.microphone)) m.microphone = nullptr;
  if (m.audio_encoder && as_encoder_destroy(m.audio_encoder)) m.audio_encoder = nullptr;
  if (m.audio_transmitter && as_transmitter_destroy(m.audio_transmitter))
    m.audio_transmitter = nullptr;
  if (m.streamer && as_streamer_destroy(m.streamer)) m.streamer = nullptr;
}

// Needs both the streamer and the encoder. It takes the encoder's audio input, so the link must be
// undone before the microphone can have that input.
void streamer_feeds_encoder(media_state& m) {
  as_streamer_play(m.streamer, 0, 0, 0);
  media_link_audio(as_streamer_get_output(m.streamer), as_encoder_get_input(m.audio_encoder));
}

// Shared by the camera's and the content's encoder; media_rtp_record fills the eight words from
// the payload type.
void send_rtp_params(vs_encoder* encoder, uint8_t payload_type) {
  uint32_t record[8];
  media_rtp_record(payload_type, record);
  vs_encoder_message(encoder, vs_encoder_msg_rtp_params, record, sizeof(record));
}

}  // namespace

// --- Audio transmit ---

bool create_audio_transmit(char* input_name, uint8_t payload_type, uint32_t start_delay_ms) {
  // `input_name` goes both ways: the configured name comes in, the opened device's name or a
  // "None: ..." text goes out. A false return has two meanings: the engine objects could not be
  // made and were taken down, or there is no usable microphone and the chain stands, sending
  // silence, until destroy_audio_transmit.
  media_state& m = media();
  media_lock lock;
  if (m.audio_tx_up.load()) return true;
  app_log_info("Trying to create audio input device: %s", input_name);

  int32_t capture = -1, default_capture = -1, default_playback = -1;
  char capture_name[audio_device_name_bytes] = {}, default_name[audio_device_name_bytes] = {};
  audio_device_info info{};
  for (int32_t index = 0; as_audio_device_get(index, &info); ++index) {
    if (info.is_default_capture) {
      default_capture = info.index;
      std::memcpy(default_name, info.name_text, sizeof(default_name));
    }
    if (info.is_default_playback) default_playback = info.index;
    // An empty configured name matches nothing here, which leaves the choice to the default
    // device.
    if (input_name[0] && info.is_capture > 0 && name_is_prefix(info.name_text, input_name)) {
      capture = info.index;  // the last match wins
      std::memcpy(capture_name, info.name_text, sizeof(capture_name));
    }
  }
  // Without a match the default capture device is taken. If there is no default either, the index
  // stays -1, no microphone is made, and the caller gets "None: None available".
  if (capture < 0) {
    capture = default_capture;
    std::memcpy(capture_name, default_name, sizeof(capture_name));
  }
  // The selection has to come before the microphone is made, because as_microphone_create is given
  // only an object id and no device.
  as_audio_device_select(capture, default_playback);
  if (capture >= 0) m.microphone = as_microphone_create(media_id_microphone);

  (void)as_samples_set_slot(0, 0, as_sample_flag_silent);
  m.streamer = as_streamer_create(media_id_streamer);
  m.audio_encoder = as_encoder_create(media_id_audio_encoder, kAudioPacketMs,
                                      media_audio_codec_flags, media_audio_bit_rate);
  m.audio_transmitter =
      as_transmitter_create(media_id_audio_transmitter, nullptr, audio_tx_sink);
  // The microphone is left out of this test on purpose: without it the streamer can still feed the
  // encoder, but without one of these three there is no chain.
  if (!m.audio_encoder || !m.audio_transmitter || !m.streamer) {
    destroy_audio_tx_objects(m);
    set_name(input_name, kCreationFailed);
    m.audio_tx_up.store(false);
    return false;
  }

  if (m.microphone && !as_microphone_is_broken(m.microphone)) {
    set_name(input_name, capture_name);
    bool connect_now = true;
    // The delay applies only while audio_delay_pending is set. Linking the microphone clears the
    // flag, so a chain rebuilt later in that state links its microphone at once, whatever delay is
    // passed.
    if (m.audio_delay_pending && start_delay_ms != 0) {
      if (m.timer) {
        app_log_info("Audio Transmit: Delaying connection of audio objects for %ums",
                     start_delay_ms);
        // Until the timer fires the encoder is fed by the streamer, so packets can flow before the
        // microphone is heard.
        streamer_feeds_encoder(m);
        // The timer takes a point in time, not a duration: with timer_now() at 5000 and a delay of
        // 2000 it is due at 7000.
        timer_set(m.timer, timer_now() + start_delay_ms, on_audio_delay_timer, nullptr, __FILE__,
                  __LINE__);
        // The chain counts as up although the microphone is not linked yet;
        // connect_audio_microphone does nothing unless this flag is set. audio_delay_pending stays
        // set for the same reason.
        m.audio_tx_up.store(true);
        connect_now = false;
      } else {
        app_log_info("Audio Transmit: Unable to use audio delay timer - audio objects connected");
      }
    }
    if (connect_now) {
      app_log_info("Audio Transmit: Audio objects connected");
      media_link_audio(as_microphone_get_output(m.microphone),
                       as_encoder_get_input(m.audio_encoder));
      m.audio_delay_pending = false;
      m.audio_tx_up.store(true);
    }
  } else {
    // The far end then hears coded silence.
    set_name(input_name, m.microphone ? kCreationFailed : kNoneAvailable);
    streamer_feeds_encoder(m);
    // Destroyed only after the name was chosen, because the pointer tells a microphone that is
    // broken from one that was not there.
    if (m.microphone && as_microphone_destroy(m.microphone)) m.microphone = nullptr;
    m.audio_tx_up.store(false);
  }
  (void)as_connect_packet(as_encoder_get_output(m.audio_encoder),
                          as_transmitter_get_input(m.audio_transmitter));
  // Both the microphone and the silent path come through here, so the silent stream carries the
  // same payload type.
  uint32_t record[8];
  media_rtp_record(payload_type, record);
  as_encoder_message(m.audio_encoder, as_codec_msg_rtp_params, record, sizeof(record));
  return m.audio_tx_up.load();
}

// The second half of a delayed start. The message may arrive after the chain was taken down or
// after the microphone was already linked; the two flags turn both cases into a plain return.
void connect_audio_microphone() {
  media_state& m = media();
  media_lock lock;
  if (!m.audio_tx_up.load() || !m.audio_delay_pending) return;
  app_log_info("Audio Transmit: Audio objects connected");
  // While muted, the streamer stays linked and the microphone is left unconnected, yet the delay
  // below still counts as over.
  if (!m.audio_muted && m.microphone && m.audio_encoder) {
    // The input holds a single peer, so the streamer has to leave before the microphone is linked.
    // It is stopped last, when nothing reads from it.
    media_unlink_audio(as_streamer_get_output(m.streamer), as_encoder_get_input(m.audio_encoder));
    media_link_audio(as_microphone_get_output(m.microphone),
                     as_encoder_get_input(m.audio_encoder));
    as_streamer_stop(m.streamer);
  }
  m.audio_delay_pending = false;
}

// Also takes down the silent chain, whose up flag is already false; that is why the pointers are
// tested and not the flag.
void destroy_audio_transmit() {
  media_state& m = media();
  media_lock lock;
  m.audio_tx_up.store(false);
  if (m.audio_encoder) {
    // The encoder may be fed by the microphone or by the streamer, so the link is undone through
    // the input's own record of its peer.
    as_audio_port::input* input = as_encoder_get_input(m.audio_encoder);
    if (input->connected) (void)as_disconnect_audio(input->peer, input);
    as_packet_port::output* output = as_encoder_get_output(m.audio_encoder);
    if (m.audio_transmitter && output->connected)
      (void)as_disconnect_packet(output, as_transmitter_get_input(m.audio_transmitter));
  }
  destroy_audio_tx_objects(m);
  if (m.microphone || m.audio_encoder || m.audio_transmitter || m.streamer)
    app_log_error("Audio Transmit: objects still connected at teardown");
}

// --- Audio receive ---

namespace {

// As in the sending chain, a pointer outlives this call when its destroy reports failure.
void destroy_audio_rx_objects(media_state& m) {
  if (m.audio_receiver && as_receiver_destroy(m.audio_receiver)) m.audio_receiver = nullptr;
  if (m.audio_decoder && as_decoder_destroy(m.audio_decoder)) m.audio_decoder = nullptr;
  if (m.speaker && as_speaker_destroy(m.speaker)) m.speaker = nullptr;
}

}  // namespace

// Links receiver to decoder to speaker. Unlike a missing microphone, a broken speaker fails the
// whole chain, and the objects made so far are destroyed.
bool create_audio_receive() {
  media_state& m = media();
  media_lock lock;
  if (m.audio_rx_up.load()) return true;
  m.audio_receiver = as_receiver_create(media_id_audio_receiver);
  m.audio_decoder =
      as_decoder_create(media_id_audio_decoder, media_audio_codec_flags, media_audio_bit_rate);
  m.speaker = as_speaker_create(media_id_speaker);
  if (!m.audio_receiver || !m.audio_decoder || !m.speaker || as_speaker_is_broken(m.speaker)) {
    destroy_audio_rx_objects(m);
    return false;
  }
  (void)as_connect_packet(as_receiver_get_output(m.audio_receiver),
                          as_decoder_get_input(m.audio_decoder));
  media_link_audio(as_decoder_get_output(m.audio_decoder), as_speaker_get_input(m.speaker));
  // The decoder's record has two words, not the eight of the encoder's, and carries the fixed
  // audio payload type instead of a passed one.
  const uint32_t record[2] = {1, media_audio_payload_type};
  as_decoder_message(m.audio_decoder, as_decoder_msg_rtp_params, record, sizeof(record));
  m.audio_rx_up.store(true);
  return true;
}

// Works on a partly built chain too: each link is undone only when both of its ends exist.
void destroy_audio_receive() {
  media_state& m = media();
  media_lock lock;
  m.audio_rx_up.store(false);
  if (m.audio_receiver && m.audio_decoder && as_receiver_get_output(m.audio_receiver)->connected)
    (void)as_disconnect_packet(as_receiver_get_output(m.audio_receiver),
                               as_decoder_get_input(m.audio_decoder));
  if (m.audio_decoder && m.speaker)
    media_unlink_audio(as_decoder_get_output(m.audio_decoder), as_speaker_get_input(m.speaker));
  destroy_audio_rx_objects(m);
}

// --- Video and content receive ---

namespace {

// Takes the addresses of the state's pointers, so that the video and the content chain can share
// it and have their own fields cleared.
void destroy_receive_objects(vs_receiver** receiver, vs_decoder** decoder) {
  if (*receiver && vs_receiver_destroy(*receiver)) *receiver = nullptr;
  if (*decoder && vs_decoder_destroy(*decoder)) *decoder = nullptr;
}

// Disconnects only when the receiver really feeds this decoder; an output linked elsewhere, or not
// at all, is left alone.
void unlink_receive(vs_receiver* receiver, vs_decoder* decoder) {
  if (!receiver || !decoder) return;
  vs_packet_port::output* output = vs_receiver_get_output(receiver);
  vs_packet_port::input* input = vs_decoder_get_input(decoder);
  if (output->connected && output->peer == input) (void)vs_packet_disconnect(output, input);
}

}  // namespace

// The far end's codec code is turned into the engine's tag when the decoder is made, so another
// codec needs the chain destroyed and created again: a call while it is up returns true and
// changes nothing.
bool create_video_receive(uint32_t codec) {
  media_state& m = media();
  media_lock lock;
  if (m.video_rx_up.load()) return true;
  const uint32_t rate = klav_state().rx_rate;
  // The rate controller gets the configured receive rate for both of its arguments, before the
  // receiver exists.
  media_hook_rx_rate_controller_init(rate, rate);
  m.video_receiver =
      vs_receiver_create(media_id_video_receiver, media_context(), media_video_fast_update);
  m.video_decoder = vs_decoder_create(media_id_video_decoder, kVideoDecoderWidth,
                                      kVideoDecoderHeight, media_codec_tag(codec));
  if (!m.video_receiver || !m.video_decoder) {
    destroy_receive_objects(&m.video_receiver, &m.video_decoder);
    return false;
  }
  media_link_packets(vs_receiver_get_output(m.video_receiver),
                     vs_decoder_get_input(m.video_decoder));
  // The display is told last, when the decoder is linked to its receiver and the flag is up.
  m.video_rx_up.store(true);
  media_display_attach_video();
  media_display_sources_changed();
  return true;
}

// The order matters: the decoder loses its packets, then the display lets go of it, and only then
// is it destroyed.
void destroy_video_receive() {
  media_state& m = media();
  media_lock lock;
  m.video_rx_up.store(false);
  unlink_receive(m.video_receiver, m.video_decoder);
  media_display_detach_video();
  destroy_receive_objects(&m.video_receiver, &m.video_decoder);
}

bool create_content_receive() {
  media_state& m = media();
  media_lock lock;
  if (m.content_rx_up.load()) return true;
  m.content_receiver =
      vs_receiver_create(media_id_content_receiver, media_context(), media_content_fast_update);
  app_log_info("create extended video decoder");
  // content_h263 is read here only, at creation, so set_content_receive_codec takes effect with
  // the next decoder and not on a running one.
  m.content_decoder =
      m.content_h263 ? vs_decoder_create(media_id_content_decoder, kVideoDecoderWidth,
                                         kContentH263Height, media_codec_h263_plus)
                     : vs_decoder_create(media_id_content_decoder, kVideoDecoderWidth,
                                         kVideoDecoderHeight, media_codec_h264);
  app_log_info("created extended video decoder");
  if (!m.content_receiver || !m.content_decoder) {
    destroy_receive_objects(&m.content_receiver, &m.content_decoder);
    return false;
  }
  media_link_packets(vs_receiver_get_output(m.content_receiver),
                     vs_decoder_get_input(m.content_decoder));
  // A rebuilt decoder (the far end switched its content codec) must land where the display
  // takes content now: straight into the display while content is shown alone, else the
  // content scaler. The layout does not change, so nothing else would reconnect it.
  media_display_attach_content();
  m.content_rx_up.store(true);
  media_display_sources_changed();
  return true;
}

// Leaves content_h263 as it is, so a chain created afterwards uses the codec last set.
void destroy_content_receive() {
  media_state& m = media();
  media_lock lock;
  m.content_rx_up.store(false);
  unlink_receive(m.content_receiver, m.content_decoder);
  media_display_detach_content();
  destroy_receive_objects(&m.content_receiver, &m.content_decoder);
}

uint32_t content_receive_codec() {
  media_lock lock;
  return media().content_h263 ? 2 : 0;
}

// Only code 2 selects H.263+; every other code means H.264 and reads back as 0. Setting 1, for
// example, makes content_receive_codec return 0.
void set_content_receive_codec(uint32_t codec) {
  media_lock lock;
  media().content_h263 = codec == 2;
}

// Reads the atomic flag without the mutex, so it does not wait while a chain is being built; the
// answer may be outdated as soon as it is returned.
bool content_receive_exists() {
  return media().content_rx_up.load();
}

// --- Video transmit ---

namespace {

// Null pointers are skipped, so both the failed creation and the normal teardown can use it. Links
// must be undone before.
void destroy_video_tx_objects(media_state& m) {
  if (m.camera && vs_camera_destroy(m.camera)) m.camera = nullptr;
  if (m.tx_scaler && vs_scaleto_destroy(m.tx_scaler)) m.tx_scaler = nullptr;
  if (m.video_encoder && vs_encoder_destroy(m.video_encoder)) m.video_encoder = nullptr;
  if (m.video_sink && vs_sink_destroy(m.video_sink)) m.video_sink = nullptr;
  if (m.still_picture && vs_backdrop_destroy(m.still_picture)) m.still_picture = nullptr;
}

// The first camera that opens among the listed ones (only the configured one when a name is
// configured); its name into `used`.
vs_camera* open_camera(const media_camera_entry* cameras, int32_t count, const char* configured,
                       char* used) {
  for (int32_t i = 0; i < count; ++i) {
    // The match is exact here, unlike the prefix match for microphones. With an empty configured
    // name the cameras are tried in list order until one opens.
    if (configured[0] && std::strcmp(cameras[i].name, configured) != 0) continue;
    app_log_info("Creating camera: %s", cameras[i].name);
    auto entry = static_cast<vs_camera_entry>(cameras[i].device);
    int32_t width = 640, height = 480, rate = 0;
    // The query may have changed the sizes before it failed, so the 640x480 default is set again.
    if (!vs_camera_get_formats(entry, &width, &height, &rate)) {
      width = 640;
      height = 480;
    }
    media_cap_tx_size(&width, &height);
    if (vs_camera* camera = vs_camera_create(media_id_camera, width, height, entry)) {
      set_name(used, cameras[i].name);
      return camera;
    }
    app_log_error("Failed to create camera: %s", configured);
  }
  return nullptr;
}

}  // namespace

// `camera_name` carries the configured name in and the opened camera's name or a "None: ..." text
// out. As with audio, false can mean that nothing was built or that the chain stands without a
// camera and sends the still picture.
bool create_video_transmit(char* camera_name, uint32_t codec, uint8_t payload_type) {
  media_state& m = media();
  media_lock lock;
  if (m.video_tx_up.load()) return true;
  m.video_payload_type = payload_type;
  m.video_codec_tag = media_codec_tag(codec);

  static media_camera_entry cameras[kCamerasMax];  // under the media mutex
  const int32_t count = enumerate_cameras(cameras, kCamerasMax);
  // A separate buffer, because `camera_name` is still being compared with the list while the
  // opened camera's name is written.
  char used[media_device_name_bytes] = {};
  m.camera = open_camera(cameras, count, camera_name, used);

  // Capped in place, so that the scaler's output and the encoder are made with the same size.
  media_cap_tx_size(&m.tx_width, &m.tx_height);
  m.tx_scaler = vs_scaleto_create(media_id_tx_scaler, m.tx_width, m.tx_height, 0);
  m.video_encoder =
      vs_encoder_create(media_id_video_encoder, m.tx_width, m.tx_height, m.video_codec_tag);
  // Counts only encoders that were really made; a failed creation leaves the number as it was.
  if (m.video_encoder) ++m.encoder_generation;
  m.video_sink = vs_sink_create(media_id_video_sink, nullptr, video_tx_sink);
  m.still_picture = vs_backdrop_create(media_id_still_picture, media_still_width,
                                       media_still_height, media_backdrop_mode,
                                       media_backdrop_colour);

  if (m.tx_scaler && m.video_encoder && m.video_sink) {
    if (!m.camera || vs_camera_is_broken(m.camera)) {
      // With cameras listed but none opened, or none of the configured name, the text is "None:
      // Creation failed"; with an empty list it is "None: None available".
      set_name(camera_name, count > 0 ? kCreationFailed : kNoneAvailable);
      media_link_frames(vs_backdrop_get_output(m.still_picture),
                        vs_scaleto_get_input(m.tx_scaler));
      // Clearing the pointer also keeps the display from being attached to a broken camera further
      // down.
      if (m.camera && vs_camera_destroy(m.camera)) m.camera = nullptr;
      m.video_tx_up.store(false);
    } else {
      set_name(camera_name, used);
      media_link_frames(vs_camera_get_output(m.camera), vs_scaleto_get_input(m.tx_scaler));
      m.video_tx_up.store(true);
    }
    // From the scaler on, the chain is the same for the camera and the still picture; only the
    // scaler's source differs.
    media_link_frames(vs_scaleto_get_output(m.tx_scaler), vs_encoder_get_input(m.video_encoder));
    media_link_packets(vs_encoder_get_output(m.video_encoder), vs_sink_get_port(m.video_sink));
    app_log_info("Setting max encoder rate %u", m.video_rate);
    vs_encoder_set_rate(m.video_encoder, int32_t(m.video_rate), int32_t(m.tx_mpi),
                        media_video_qmax);
    send_rtp_params(m.video_encoder, payload_type);
    apply_rate_format();
    if (m.camera) {
      media_display_attach_camera();
      media_display_sources_changed();
    }
  } else {
    // A missing camera alone does not lead here, but it is logged along with whichever of the
    // three required objects failed.
    static const struct {
      const char* text;
      bool missing;
    } kMissing[] = {{"Failed to create camera", !m.camera},
                    {"Failed to create scaler", !m.tx_scaler},
                    {"Failed to create encoder", !m.video_encoder},
                    {"Failed to create transmitter", !m.video_sink}};
    for (const auto& row : kMissing)
      if (row.missing) app_log_trace("%s", row.text);
    destroy_video_tx_objects(m);
    set_name(camera_name, kCreationFailed);
    m.tx_width = 0;
    m.tx_height = 0;
    m.video_tx_up.store(false);
  }
  // Reached on success and failure alike, and only after the last use of the list's entries.
  media_free_camera_list(cameras, count);
  return m.video_tx_up.load();
}

void destroy_video_transmit() {
  media_state& m = media();
  media_lock lock;
  m.video_tx_up.store(false);
  // Tests the objects and not the flag, which is also down while the still picture is being sent.
  if (m.tx_scaler && m.video_encoder && m.video_sink) {
    // Undone from the input's side, because the source may be the camera or the still picture.
    media_unlink_frame_input(vs_scaleto_get_input(m.tx_scaler));
    media_unlink_frames(vs_scaleto_get_output(m.tx_scaler), vs_encoder_get_input(m.video_encoder));
    media_unlink_packets(vs_encoder_get_output(m.video_encoder), vs_sink_get_port(m.video_sink));
  }
  // The display has to let go of the camera before it is destroyed on the next line.
  media_display_detach_camera();
  destroy_video_tx_objects(m);
  media_display_sources_changed();
}

// --- Content transmit ---

namespace {

void destroy_content_tx_objects(media_state& m) {
  if (m.desktop && vs_desktop_destroy(m.desktop)) m.desktop = nullptr;
  if (m.content_tx_scaler && vs_scaleto_destroy(m.content_tx_scaler))
    m.content_tx_scaler = nullptr;
  if (m.content_encoder && vs_encoder_destroy(m.content_encoder)) m.content_encoder = nullptr;
  if (m.content_sink && vs_sink_destroy(m.content_sink)) m.content_sink = nullptr;
}

}  // namespace

// Makes the chain from the scaler onwards. No desktop source is made or linked here, so the chain
// being up does not mean that content is being sent.
bool create_content_transmit(uint8_t payload_type) {
  media_state& m = media();
  media_lock lock;
  if (m.content_tx_up.load()) return true;
  m.content_tx_scaler =
      vs_scaleto_create(media_id_content_tx_scaler, media_content_width, media_content_height, 0);
  m.content_encoder = vs_encoder_create(media_id_content_encoder, media_content_width,
                                        media_content_height, media_codec_h264);
  m.content_sink = vs_sink_create(media_id_content_sink, nullptr, content_tx_sink);
  if (!m.content_tx_scaler || !m.content_encoder || !m.content_sink) {
    destroy_content_tx_objects(m);
    return false;
  }
  media_link_frames(vs_scaleto_get_output(m.content_tx_scaler),
                    vs_encoder_get_input(m.content_encoder));
  media_link_packets(vs_encoder_get_output(m.content_encoder), vs_sink_get_port(m.content_sink));
  app_log_info("Setting max content encoder bitrate %u", m.content_rate);
  // The bit rate comes from the state, while the other two values are fixed ones for creation.
  vs_encoder_set_rate(m.content_encoder, int32_t(m.content_rate), kContentCreateMpi,
                      media_content_create_qmax);
  send_rtp_params(m.content_encoder, payload_type);
  m.content_tx_up.store(true);
  return true;
}

void destroy_content_transmit() {
  media_state& m = media();
  media_lock lock;
  m.content_tx_up.store(false);
  // The source's flag falls with the chain's, since the desktop object is destroyed below as well.
  m.content_source_on.store(false);
  // The desktop may be absent while the rest of the chain stands, so each link is tested by its
  // own two ends.
  if (m.desktop && m.content_tx_scaler)
    media_unlink_frames(vs_desktop_get_output(m.desktop), vs_scaleto_get_input(m.content_tx_scaler));
  if (m.content_tx_scaler && m.content_encoder)
    media_unlink_frames(vs_scaleto_get_output(m.content_tx_scaler),
                        vs_encoder_get_input(m.content_encoder));
  if (m.content_encoder && m.content_sink)
    media_unlink_packets(vs_encoder_get_output(m.content_encoder),
                         vs_sink_get_port(m.content_sink));
  destroy_content_tx_objects(m);
}
