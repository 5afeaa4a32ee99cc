// The PulseAudio connection shared by the voice capture and the rings: one stream on a threaded
// mainloop of its own, on the server's native protocol (PipeWire's pulse server speaks it as
// well). The stream stays through an underrun (the server waits for the next data; no new
// stream), tells the server's own latency, and is marked as a call (media.role=phone), so
// that a desktop ducks its other sound and routes it as a call. The server's own echo
// canceller is declined (filter.suppress): the device layer cancels the echo itself, and a
// second canceller in the path would move the echo's delay under the first.
// Every wait on the server is bounded (kServerWaitMs of steady clock): a server that does not
// answer fails the open, it never hangs it.
#include <errno.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <thread>

#include "platform/audio_device_internal.h"
#include "platform/thread_priority.h"

namespace {

constexpr int kServerWaitMs = 5'000;
constexpr uint32_t kPeriodBytes = 2 * platform_audio_period_frames;
// Playback's target: six periods, the ALSA ring's buffer; the server starts (and starts again
// after an underrun) once two are there.
constexpr uint32_t kPlaybackTargetBytes = 6 * kPeriodBytes;
constexpr uint32_t kPlaybackStartBytes = 2 * kPeriodBytes;
// Captured samples kept for the reader: beyond this the oldest go, counted.
constexpr size_t kCaptureKeptSamples = 2 * platform_audio_delay_samples_max;

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, platform_audio_rate_hz, 1};

// The program's name as the server lists its clients.
const char* client_name() {
  return program_invocation_short_name ? program_invocation_short_name : "tallowbridge";
}

// A mainloop and a context connected to the server.
struct connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
};

// Polls `done` under the mainloop's lock (held by the caller) until it is true or the bound
// passes: the mainloop thread moves meanwhile.
template <class Done>
bool wait_locked(pa_threaded_mainloop* loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

void disconnect(connection* c) {
  if (c->loop) pa_threaded_mainloop_stop(c->loop);
  if (c->context) {
    pa_context_disconnect(c->context);
    pa_context_unref(c->context);
  }
  if (c->loop) pa_threaded_mainloop_free(c->loop);
  *c = connection{};
}

std::atomic<bool> no_server_said{false};
std::atomic<uint64_t> underruns{0};

// Says once on stderr why the server cannot be reached.
void say_no_server(const char* reason) {
  if (no_server_said.exchange(true)) return;
  const char* server = std::getenv("PULSE_SERVER");
  std::fprintf(stderr, "platform: no PulseAudio server answers%s%s%s: %s\n",
               server ? " (PULSE_SERVER=" : "", server ? server : "", server ? ")" : "", reason);
}

// Connects, with the mainloop's lock held on success; false (nothing held, `c` empty) when no
// server answers within the bound (said on stderr). Never starts a server of its own.
bool connect_locked(connection* c) {
  c->loop = pa_threaded_mainloop_new();
  if (!c->loop) return false;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client_name());
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
  c->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop), client_name(),
                                            properties);
  pa_proplist_free(properties);
  if (!c->context || pa_threaded_mainloop_start(c->loop) < 0) {
    disconnect(c);
    return false;
  }
  pa_threaded_mainloop_lock(c->loop);
  bool ready = pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
               wait_locked(c->loop,
                           [c] {
                             const pa_context_state_t state = pa_context_get_state(c->context);
                             return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                           }) &&
               pa_context_get_state(c->context) == PA_CONTEXT_READY;
  if (!ready) {
    const int error = pa_context_errno(c->context);
    say_no_server(error != 0 ? pa_strerror(error) : "no answer");
    pa_threaded_mainloop_unlock(c->loop);
    disconnect(c);
    return false;
  }
  no_server_said.store(false);  // said again if it goes away later
  return true;
}

bool run_locked(pa_threaded_mainloop* loop, pa_operation* operation) {
  if (!operation) return false;
  const bool done = wait_locked(
      loop, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

struct listing {
  std::string default_name;
  std::vector<platform_audio_pulse_device> devices;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* list = static_cast<listing*>(data);
  list->default_name = info && info->default_sink_name ? info->default_sink_name : "";
}

void on_server_source(pa_context*, const pa_server_info* info, void* data) {
  auto* list = static_cast<listing*>(data);
  list->default_name = info && info->default_source_name ? info->default_source_name : "";
}

void on_sink(pa_context*, const pa_sink_info* info, int end, void* data) {
  if (end || !info) return;
  static_cast<listing*>(data)->devices.push_back(
      {info->name, info->description ? info->description : info->name});
}

void on_source(pa_context*, const pa_source_info* info, int end, void* data) {
  if (end || !info) return;
  static_cast<listing*>(data)->devices.push_back(
      {info->name, info->description ? info->description : info->name});
}

}  // namespace

bool platform_audio_pulse_devices(platform_audio_direction direction,
                                  std::vector<platform_audio_pulse_device>* devices) {
  devices->clear();
  connection c;
  if (!connect_locked(&c)) return false;
  listing list;
  const bool capture = direction == platform_audio_direction::capture;
  const bool listed =
      run_locked(c.loop, pa_context_get_server_info(
                             c.context, capture ? on_server_source : on_server_info, &list)) &&
      run_locked(c.loop, capture ? pa_context_get_source_info_list(c.context, on_source, &list)
                                 : pa_context_get_sink_info_list(c.context, on_sink, &list));
  pa_threaded_mainloop_unlock(c.loop);
  disconnect(&c);
  if (!listed) return false;
  // The server's default first.
  std::stable_partition(
      list.devices.begin(), list.devices.end(),
      [&](const platform_audio_pulse_device& device) { return device.name == list.default_name; });
  *devices = std::move(list.devices);
  return true;
}

// --- Streams ---

struct platform_audio_pulse_stream {
  connection c;
  pa_stream* stream = nullptr;
  bool capture = false;
  bool raised = false;           // the mainloop thread's priority was raised
  std::deque<int16_t> captured;  // under the mainloop's lock
  uint64_t dropped = 0;          // since the reader last asked
  std::atomic<bool> failed{false};
};

namespace {

// The mainloop thread moves what the server captured into the stream's queue at once, so
// that the server's figure of what it holds is what it holds.
void on_readable(pa_stream* s, size_t, void* data) {
  auto* stream = static_cast<platform_audio_pulse_stream*>(data);
  if (!stream->raised) {
    // Like the rings' threads: a capture read late reaches the canceller late.
    static_cast<void>(platform_thread_raise_to_time_critical());
    stream->raised = true;
  }
  const void* bytes = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &size) >= 0 && size > 0) {
    const size_t count = size / 2;
    if (bytes) {
      const auto* samples = static_cast<const int16_t*>(bytes);
      stream->captured.insert(stream->captured.end(), samples, samples + count);
    } else {
      stream->captured.insert(stream->captured.end(), count, 0);  // a hole: silence
    }
    pa_stream_drop(s);
  }
  if (stream->captured.size() > kCaptureKeptSamples) {
    const size_t drop = stream->captured.size() - kCaptureKeptSamples;
    stream->captured.erase(stream->captured.begin(),
                           stream->captured.begin() + static_cast<ptrdiff_t>(drop));
    stream->dropped += drop;
  }
}

void on_underflow(pa_stream*, void*) {
  underruns.fetch_add(1);
}

void on_state(pa_stream* s, void* data) {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
    static_cast<platform_audio_pulse_stream*>(data)->failed.store(true);
}

void on_context_state(pa_context* context, void* data) {
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
    static_cast<platform_audio_pulse_stream*>(data)->failed.store(true);
}

// Where the server reached through the pulse plugin saw the stream's latency from ALSA's
// side only, the native stream asks for a target of its own: small pieces, often.
pa_buffer_attr buffer_of(bool capture) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = capture ? static_cast<uint32_t>(-1) : kPlaybackTargetBytes;
  attr.prebuf = capture ? static_cast<uint32_t>(-1) : kPlaybackStartBytes;
  attr.minreq = capture ? static_cast<uint32_t>(-1) : kPeriodBytes;
  attr.fragsize = capture ? kPeriodBytes : static_cast<uint32_t>(-1);
  return attr;
}

}  // namespace

int32_t platform_audio_pulse_open(const std::string& device, platform_audio_direction direction,
                                  platform_audio_pulse_stream** out) {
  *out = nullptr;
  auto* stream = new (std::nothrow) platform_audio_pulse_stream;
  if (!stream) return platform_audio_error_memory;
  stream->capture = direction == platform_audio_direction::capture;
  if (!connect_locked(&stream->c)) {
    delete stream;
    return platform_audio_error_open;
  }
  pa_threaded_mainloop* loop = stream->c.loop;
  pa_context_set_state_callback(stream->c.context, on_context_state, stream);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
  pa_proplist_sets(properties, PA_PROP_FILTER_SUPPRESS, "echo-cancel");
  stream->stream = pa_stream_new_with_proplist(stream->c.context,
                                               stream->capture ? "Call microphone" : "Call speaker",
                                               &kSpec, nullptr, properties);
  pa_proplist_free(properties);
  bool ready = stream->stream != nullptr;
  if (ready) {
    pa_stream_set_state_callback(stream->stream, on_state, stream);
    if (stream->capture)
      pa_stream_set_read_callback(stream->stream, on_readable, stream);
    else
      pa_stream_set_underflow_callback(stream->stream, on_underflow, nullptr);
    const pa_buffer_attr attr = buffer_of(stream->capture);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    const int connected =
        stream->capture ? pa_stream_connect_record(stream->stream, device.c_str(), &attr, flags)
                        : pa_stream_connect_playback(stream->stream, device.c_str(), &attr, flags,
                                                     nullptr, nullptr);
    ready = connected >= 0 &&
            wait_locked(loop,
                        [stream] {
                          const pa_stream_state_t state = pa_stream_get_state(stream->stream);
                          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                        }) &&
            pa_stream_get_state(stream->stream) == PA_STREAM_READY;
  }
  if (!ready) {
    std::fprintf(stderr, "platform: PulseAudio %s \"%s\" did not open: %s\n",
                 stream->capture ? "source" : "sink", device.c_str(),
                 pa_strerror(pa_context_errno(stream->c.context)));
    pa_threaded_mainloop_unlock(loop);
    platform_audio_pulse_close(stream);
    return platform_audio_error_open;
  }
  stream->failed.store(false);
  pa_threaded_mainloop_unlock(loop);
  *out = stream;
  return 0;
}

void platform_audio_pulse_close(platform_audio_pulse_stream* stream) {
  if (!stream) return;
  if (stream->stream) {
    pa_threaded_mainloop_lock(stream->c.loop);
    // What playback still holds is played out first (at most the bound).
    if (!stream->capture && !stream->failed.load())
      run_locked(stream->c.loop, pa_stream_drain(stream->stream, nullptr, nullptr));
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream->stream, nullptr, nullptr);
    pa_stream_disconnect(stream->stream);
    pa_stream_unref(stream->stream);
    pa_context_set_state_callback(stream->c.context, nullptr, nullptr);
    pa_threaded_mainloop_unlock(stream->c.loop);
  }
  disconnect(&stream->c);
  delete stream;
}

size_t platform_audio_pulse_read(platform_audio_pulse_stream* stream, int16_t* samples, size_t max,
                                 uint64_t* dropped) {
  pa_threaded_mainloop_lock(stream->c.loop);
  const size_t count = std::min(max, stream->captured.size());
  std::copy_n(stream->captured.begin(), count, samples);
  stream->captured.erase(stream->captured.begin(),
                         stream->captured.begin() + static_cast<ptrdiff_t>(count));
  *dropped += stream->dropped;
  stream->dropped = 0;
  pa_threaded_mainloop_unlock(stream->c.loop);
  return count;
}

long platform_audio_pulse_write(platform_audio_pulse_stream* stream, const int16_t* samples,
                                size_t count) {
  if (stream->failed.load()) return -1;
  pa_threaded_mainloop_lock(stream->c.loop);
  const size_t room = pa_stream_writable_size(stream->stream) / 2;
  const size_t taken = std::min(room, count);
  long result = static_cast<long>(taken);
  if (taken > 0 &&
      pa_stream_write(stream->stream, samples, taken * 2, nullptr, 0, PA_SEEK_RELATIVE) < 0)
    result = -1;
  pa_threaded_mainloop_unlock(stream->c.loop);
  return result;
}

bool platform_audio_pulse_failed(const platform_audio_pulse_stream* stream) {
  return stream->failed.load();
}

namespace {

// The frames the server holds for a capture stream: the source's own latency and what waits
// in the stream's buffer, as the server last told (not interpolated: between its figures the
// interpolation counts on while the source has delivered nothing yet, and a null sink's
// monitor delivers late at first).
uint64_t capture_held_frames_locked(platform_audio_pulse_stream* stream) {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream->stream);
  if (!timing) return stream->captured.size();
  int64_t buffered = 0;
  if (!timing->read_index_corrupt && !timing->write_index_corrupt)
    buffered = std::max<int64_t>(timing->write_index - timing->read_index, 0) / 2;
  return timing->source_usec * platform_audio_rate_hz / 1'000'000 +
         static_cast<uint64_t>(buffered) + stream->captured.size();
}

// Playback: what was written and not yet heard, the sink's latency included.
uint64_t playback_held_frames_locked(platform_audio_pulse_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream->stream, &latency, &negative) < 0 || negative) return 0;
  return latency * platform_audio_rate_hz / 1'000'000;
}

}  // namespace

uint32_t platform_audio_pulse_held_frames(platform_audio_pulse_stream* stream) {
  pa_threaded_mainloop_lock(stream->c.loop);
  const uint64_t frames =
      stream->capture ? capture_held_frames_locked(stream) : playback_held_frames_locked(stream);
  pa_threaded_mainloop_unlock(stream->c.loop);
  return static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
}

bool platform_audio_pulse_hungry(platform_audio_pulse_stream* stream) {
  constexpr size_t kLowSamples = 2 * platform_audio_period_frames;
  pa_threaded_mainloop_lock(stream->c.loop);
  bool hungry = false;
  if (stream->capture) {
    hungry = stream->captured.size() >= 2 * kLowSamples;
  } else {
    // The bytes queued in the stream's buffer (the sink's latency aside): the server starts
    // playing again after an underrun only once its start level is there.
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream->stream);
    const size_t room = pa_stream_writable_size(stream->stream);
    const size_t target = attr ? attr->tlength : kPlaybackTargetBytes;
    hungry = room != static_cast<size_t>(-1) && room + 2 * kLowSamples > target;
  }
  pa_threaded_mainloop_unlock(stream->c.loop);
  return hungry;
}

uint64_t platform_audio_pulse_underruns_for_tests() {
  return underruns.load();
}
