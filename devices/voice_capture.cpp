// Voice capture into a counted sample buffer, the endpoint walks and the GUID-to-index match.
#include "devices/voice_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "devices/echo_canceller.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "platform/audio_device.h"
#include "platform/settings.h"

// Opens a voice-capture object for a chosen microphone and speaker and hands its samples out in
// caller-sized reads. voice_capture_create logs both device lists, matches the two GUIDs to
// positions in those lists, sets the output format and places a counted SampleBuffer over one
// malloc'd area. Each read then lets the device append behind the unread bytes, copies samples
// from the front and moves the rest down. The endpoint walks also serve the device lists through a
// callback. Creation comes first, reads follow, and voice_capture_release drops the buffer before
// the area beneath it.
const platform_guid IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const platform_guid IID_IMediaBuffer = {
    0x59eff8b9, 0x938c, 0x4a26, {0x82, 0xf2, 0x95, 0xcb, 0x84, 0xcd, 0xc8, 0x37}};

namespace {

constexpr int32_t kOk = 0;
constexpr uint32_t kBytesPerSample = 2;

// Names the one creation step that is forced to fail, for the whole process, until it is set
// again. No other data is published through it, so relaxed order is enough, and no call site
// passes none, so that value disables the hook.
std::atomic<voice_step> failing_step{voice_step::none};

bool step_fails(voice_step step) {
  return failing_step.load(std::memory_order_relaxed) == step;
}

// --- SampleBuffer ---

int32_t buffer_query_interface(SampleBuffer* buffer, const platform_guid& iid, void** out) {
  if (!out) return voice_e_pointer;
  // Both ids yield the same pointer. The reference added here belongs to the caller, who has to
  // give it back through Release.
  if (iid == IID_IUnknown || iid == IID_IMediaBuffer) {
    buffer->references.fetch_add(1, std::memory_order_relaxed);
    *out = buffer;
    return kOk;
  }
  *out = nullptr;
  return voice_e_nointerface;
}

uint32_t buffer_add_ref(SampleBuffer* buffer) {
  return buffer->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t buffer_release(SampleBuffer* buffer) {
  // fetch_sub returns the count before the subtraction, so the last holder sees 1 and gets left ==
  // 0. The acquire-release order makes the other holders' earlier writes visible to the thread
  // that deletes. The result comes from the local, since the buffer may be gone by then.
  uint32_t left = buffer->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete buffer;  // the area is the capture's
  return left;
}

int32_t buffer_set_length(SampleBuffer* buffer, uint32_t length) {
  // A length equal to max_length is accepted; a larger one is refused and the old length stays.
  // The cast makes the code negative, the form that the `result < 0` tests here take as failure.
  if (length > buffer->max_length) return static_cast<int32_t>(0x80070057);
  buffer->length = length;
  return kOk;
}

int32_t buffer_get_max_length(SampleBuffer* buffer, uint32_t* max_length) {
  if (!max_length) return voice_e_pointer;
  *max_length = buffer->max_length;
  return kOk;
}

int32_t buffer_get_buffer_and_length(SampleBuffer* buffer, uint8_t** data, uint32_t* length) {
  // Either out pointer may be null when the caller wants just the other value. The data pointer is
  // the start of the area, where the oldest unread sample lies.
  if (data) *data = buffer->data;
  if (length) *length = buffer->length;
  return kOk;
}

// Initialised by position, so the order has to follow sample_buffer_ops. AddRef and Release have
// the same signature: swapping those two would still compile and would turn every release into a
// leak.
constexpr sample_buffer_ops kSampleBufferOps{buffer_query_interface, buffer_add_ref,
                                             buffer_release,         buffer_set_length,
                                             buffer_get_max_length,  buffer_get_buffer_and_length};

// --- The voice-capture object's operations ---

// The output format: PCM, one channel, `rate_hz`, `bits` per sample.
struct media_type {
  uint32_t rate_hz;
  uint16_t channels;
  uint16_t bits;
};

int32_t MoInitMediaType(media_type* type) {
  *type = media_type{};
  return kOk;
}

int32_t SetOutputType(IMediaObject* dmo, const media_type& type) {
  return platform_voice_capture_set_output_type(dmo, type.rate_hz, type.channels, type.bits);
}

int32_t AllocateStreamingResources(IMediaObject* dmo) {
  return platform_voice_capture_allocate(dmo);
}

// The stand-in's property store. Its one property is the device-index word (pid 4, a 32-bit
// integer): (render index << 16) | capture index.
struct IPropertyStore {
  IMediaObject* dmo;
};
constexpr uint32_t kDeviceIndexesPid = 4;

int32_t QueryPropertyStore(IMediaObject* dmo, IPropertyStore* store) {
  if (!dmo) return voice_e_pointer;
  // The store only borrows the object; nothing is counted or released, so it must not outlive dmo.
  store->dmo = dmo;
  return kOk;
}

int32_t SetValue(IPropertyStore* store, uint32_t pid, int32_t value) {
  if (pid != kDeviceIndexesPid) return platform_audio_error_argument;
  return platform_voice_capture_set_indices(store->dmo, value);
}

int32_t GetValue(IPropertyStore* store, uint32_t pid, int32_t* value) {
  if (pid != kDeviceIndexesPid) return platform_audio_error_argument;
  return platform_voice_capture_get_indices(store->dmo, value);
}

// Appends what was captured behind the buffer's current length.
int32_t ProcessOutput(IMediaObject* dmo, DMO_OUTPUT_DATA_BUFFER* output) {
  SampleBuffer* buffer = output->buffer;
  // Goes in as the bytes already waiting and comes back as the new total, which keeps unread
  // samples ahead of new ones.
  uint32_t length = buffer->length;
  int32_t result =
      platform_voice_capture_process_output(dmo, buffer->data, buffer->max_length, &length);
  buffer->ops->SetLength(buffer, length);  // what came before a failure is kept
  return result;
}

// --- Logging ---

void log_text(int32_t level, const std::string& text) {
  as_log_text(0, level, text.c_str());
}

std::string hex32(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(value));
  return text;
}

platform_audio_direction direction_of(voice_data_flow flow) {
  return flow == voice_data_flow::eCapture ? platform_audio_direction::capture
                                           : platform_audio_direction::playback;
}

// The walk that both the index lookup and the enumeration start with.
std::vector<platform_audio_endpoint> collection(voice_data_flow flow) {
  log_text(0, "Created IMMDeviceEnumerator");
  std::vector<platform_audio_endpoint> endpoints = platform_audio_endpoints(direction_of(flow));
  log_text(0, "Have IMMDeviceCollection");
  log_text(0, "Enumerated " + std::to_string(endpoints.size()) + " audio endpoints");
  return endpoints;
}

// --- Endpoints into records ---

struct record_sink {
  audio_device_append_fn append;
  void* user;
  bool capture;
};

// Matches voice_endpoint_fn, so the walk can call it for each endpoint; `user` is the record_sink
// that enumerate_into set up. When no record can be made, the endpoint is left out and the walk
// goes on.
void append_endpoint(const platform_guid& guid, const char* name, bool is_default, void* user) {
  auto* sink = static_cast<record_sink*>(user);
  audio_device_record* record = audio_device_record_create(guid, name, sink->capture, is_default);
  if (record) sink->append(record, sink->user);
}

int32_t enumerate_into(voice_data_flow flow, audio_device_append_fn append, void* user) {
  // COM's initialisation has nothing to do here and always succeeds.
  record_sink sink{append, user, flow == voice_data_flow::eCapture};
  // The sink lives in this stack frame. That works because the walk makes its callbacks before it
  // returns and keeps no pointer to the sink.
  return voice_enumerate_endpoints(flow, append_endpoint, &sink);
}

// Frees a capture at any stage of creation. The record is zeroed right after its allocation, so
// after an early failure the canceller and dmo passed on here are still null. It does not release
// the SampleBuffer: voice_capture_release does that first, and in creation no failure exit follows
// the buffer's making.
void free_capture(VoiceCapture* capture) {
  if (!capture) return;
  echo_canceller_release(&capture->canceller);
  platform_voice_capture_release(capture->dmo);
  std::free(capture->area);
  // Has to pair with the os_aligned_malloc in voice_capture_create. No destructor runs, so a
  // member that needs one would have to be torn down above.
  os_aligned_free(capture);
}

// The four lines every endpoint walk logs, then its GUID read from its text; false (logged at
// level 3) when the text is no GUID, and the walk skips that endpoint.
bool log_endpoint_guid(size_t index, const platform_audio_endpoint& endpoint,
                       const std::string& name_suffix, platform_guid* guid) {
  log_text(0, "Audio endpoint " + std::to_string(index));
  log_text(0, "Device id " + endpoint.id);
  log_text(0, "Device name " + endpoint.friendly_name + name_suffix);
  log_text(0, "Device guid " + endpoint.guid_text);
  int32_t result = platform_audio_guid_from_text(endpoint.guid_text.c_str(), guid);
  if (result < 0) {
    log_text(3, "CLSIDFromString failed " + hex32(result));
    return false;
  }
  log_text(0, "Got guid");
  return true;
}

}  // namespace

SampleBuffer* sample_buffer_create(uint8_t* data, uint32_t max_length) {
  if (step_fails(voice_step::sample_buffer)) return nullptr;
  auto* buffer = new (std::nothrow) SampleBuffer;
  if (!buffer) return nullptr;
  // The caller holds the single starting reference. `data` is borrowed and must stay valid for as
  // long as the buffer is used.
  buffer->ops = &kSampleBufferOps;
  buffer->data = data;
  buffer->max_length = max_length;
  buffer->length = 0;
  buffer->references.store(1, std::memory_order_relaxed);
  return buffer;
}

void voice_guid_format(const platform_guid& guid, char text[40]) {
  // The text takes 32 hex digits and 4 dashes, 36 characters, and the terminator makes 37, which
  // fits the 40 bytes callers provide.
  std::snprintf(text, 40, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
}

void guid_print(const platform_guid& guid) {
  char text[40];
  voice_guid_format(guid, text);
  log_text(0, std::string(text) + "\n");
}

int32_t voice_enumerate_capture(audio_device_append_fn append, void* user) {
  return enumerate_into(voice_data_flow::eCapture, append, user);
}

int32_t voice_enumerate_render(audio_device_append_fn append, void* user) {
  return enumerate_into(voice_data_flow::eRender, append, user);
}

// Finds the default endpoint in a first pass, then reports the endpoints in a second. A null
// callback makes it a logging walk, as in voice_capture_create. It returns 1 even for an empty
// list or one without a default.
int32_t voice_enumerate_endpoints(voice_data_flow flow, voice_endpoint_fn callback, void* user) {
  std::vector<platform_audio_endpoint> endpoints = collection(flow);
  // Points into `endpoints`, which is not changed afterwards. If several endpoints carry the flag,
  // the last one is taken.
  const platform_audio_endpoint* default_endpoint = nullptr;
  for (const platform_audio_endpoint& endpoint : endpoints)
    if (endpoint.is_default_communications) default_endpoint = &endpoint;
  if (!default_endpoint)
    log_text(3, "Could not get id for default device " + hex32(platform_audio_error_not_found));
  size_t index = 0;
  for (const platform_audio_endpoint& endpoint : endpoints) {
    bool is_default = default_endpoint && default_endpoint->id == endpoint.id;
    platform_guid guid;
    // The index advances even when the GUID cannot be read, so the logged numbers remain positions
    // in the collection.
    if (!log_endpoint_guid(index++, endpoint, is_default ? " (default)" : "", &guid)) continue;
    // The name belongs to this function's local vector, so a callback that wants to keep it has to
    // copy it.
    if (callback) callback(guid, endpoint.friendly_name.c_str(), is_default, user);
  }
  return 1;
}

// Compares every endpoint with the GUID as given and with the one it resolves to, if any. With no
// match `*index` is untouched. With matches at 1 and 3 it ends as 3 but the result is false,
// because an ambiguous device is not accepted.
bool voice_find_endpoint_index(const platform_guid& guid, int32_t* index, voice_data_flow flow) {
  platform_guid resolved{};
  bool has_resolved = platform_audio_resolve(guid, direction_of(flow), &resolved);
  std::vector<platform_audio_endpoint> endpoints = collection(flow);
  int32_t matches = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    platform_guid endpoint_guid;
    // An endpoint without a readable GUID cannot match but still takes up its position, so `i`
    // stays the index in the full collection.
    if (!log_endpoint_guid(i, endpoints[i], "", &endpoint_guid)) continue;
    log_text(0, "Checking GUID " + std::to_string(i));
    guid_print(endpoint_guid);
    guid_print(guid);
    // One endpoint counts once even if both comparisons hold; two endpoints, one equal to each
    // GUID, count as two matches and fail the lookup.
    if (endpoint_guid == guid || (has_resolved && endpoint_guid == resolved)) {
      log_text(0, "GUID matches");
      *index = static_cast<int32_t>(i);
      ++matches;
    }
  }
  return matches == 1;
}

int32_t voice_set_device_indices(platform_voice_capture* dmo, const platform_guid& capture_guid,
                                 const platform_guid& render_guid) {
  int32_t capture_index = 0;
  int32_t render_index = 0;
  // Both lookups run before either result is tested, so the log shows both walks even when the
  // microphone is not found.
  const bool capture_found =
      voice_find_endpoint_index(capture_guid, &capture_index, voice_data_flow::eCapture);
  const bool render_found =
      voice_find_endpoint_index(render_guid, &render_index, voice_data_flow::eRender);
  if (!capture_found || !render_found) {
    log_text(3, "Failed to get device indices");
    return 0;
  }
  as_log(0, 0, "Device indices: capture=%i render=%i", capture_index, render_index);
  IPropertyStore store{};
  int32_t result = QueryPropertyStore(dmo, &store);
  if (result < 0) {
    log_text(3, "Failed to get property store " + hex32(result));
    return 0;
  }
  log_text(0, "Got property store");
  // The shift binds tighter than the `|`. Render index 1 and capture index 2 give 0x00010002,
  // logged as 00010002. The capture index has to stay below 65536, or it would run into the render
  // half.
  const int32_t word = render_index << 16 | capture_index;
  log_text(0, "Setting device indices: " + hex32(word));
  result = SetValue(&store, kDeviceIndexesPid, word);
  if (result < 0) {
    log_text(3, "Failed to set device indices (or indexes as Microsoft call it). " + hex32(result));
    return 0;
  }
  log_text(0, "Set device indices ok");
  int32_t read_back = 0;
  // The read-back serves the log alone; if it fails, the function still returns 1.
  if (GetValue(&store, kDeviceIndexesPid, &read_back) == 0)
    log_text(0, "Device indices are " + hex32(read_back));
  return 1;
}

int32_t voice_set_output_type(platform_voice_capture* dmo, uint32_t rate_hz,
                              uint32_t bytes_per_sample) {
  media_type type;
  int32_t result = MoInitMediaType(&type);
  if (result < 0) {
    log_text(3, "MoInitMediaType failed " + hex32(result));
    return 0;
  }
  log_text(0, "Created mediaType object");
  // One channel, with the width turned from bytes into bits: 2 bytes per sample become 16. A
  // forced failure below takes the place of the device call, so the object's format is not touched
  // then.
  type = {rate_hz, 1, static_cast<uint16_t>(bytes_per_sample * 8)};
  result = step_fails(voice_step::output_type) ? platform_audio_error_argument
                                               : SetOutputType(dmo, type);
  if (result < 0) {
    log_text(3, "Set output type failed " + hex32(result));
    return 0;
  }
  log_text(0, "Set output type succeeded");
  return 1;
}

VoiceCapture* voice_capture_open(const platform_guid& capture_guid,
                                            const platform_guid& render_guid) {
  return voice_capture_create(capture_guid, render_guid);
}

// Builds the capture step by step; each fatal failure logs, frees what exists so far through
// free_capture and returns null. Two things are not fatal: device indices that cannot be set and a
// canceller that is left out or does not start.
VoiceCapture* voice_capture_create(const platform_guid& capture_guid,
                                              const platform_guid& render_guid) {
  log_text(0, "Attempting to use Vista Core Audio");
  auto* capture =
      step_fails(voice_step::record)
          ? nullptr
          : static_cast<VoiceCapture*>(os_aligned_malloc(sizeof(VoiceCapture)));
  if (!capture) {
    log_text(3, "Failed to create VistaAudioCapture object");
    return nullptr;
  }
  *capture = VoiceCapture{};
  log_text(0, "Created VistaAudioCapture object");
  capture->area = step_fails(voice_step::area)
                      ? nullptr
                      : static_cast<uint8_t*>(std::malloc(voice_sample_area_bytes));
  if (!capture->area) {
    log_text(3, "Failed to allocate output buffer");
    free_capture(capture);
    return nullptr;
  }
  log_text(0, "Allocated sample_buffer");
  log_text(0, "CoInitialize suceeded");
  // With a null callback these two walks only write the devices of both directions to the log.
  voice_enumerate_endpoints(voice_data_flow::eCapture, nullptr, nullptr);
  voice_enumerate_endpoints(voice_data_flow::eRender, nullptr, nullptr);
  log_text(0, "Attempting to create CWMAudioAEC object");
  int32_t result = step_fails(voice_step::stand_in) ? platform_audio_error_memory
                                                    : platform_voice_capture_create(&capture->dmo);
  if (result < 0) {
    log_text(3, "CoCreateInstance CWMAudioAEC failed " + hex32(result));
    free_capture(capture);
    return nullptr;
  }
  log_text(0, "Created CWMAudioAEC object");
  // The result is not tested: when the GUIDs match no single endpoint, the index property is not
  // written and creation carries on.
  voice_set_device_indices(capture->dmo, capture_guid, render_guid);
  // 16,000 samples of 2 bytes are 32,000 bytes a second, the rate voice_sample_area_bytes is sized
  // for: 320,000 bytes hold 160,000 samples. A change of rate or width changes how many seconds
  // fit.
  if (!voice_set_output_type(capture->dmo, 16'000, kBytesPerSample)) {
    free_capture(capture);
    return nullptr;
  }
  result = step_fails(voice_step::streaming_resources) ? platform_audio_error_open
                                                       : AllocateStreamingResources(capture->dmo);
  if (result < 0) {
    log_text(3, "Allocate streaming resources failed " + hex32(result));
    free_capture(capture);
    return nullptr;
  }
  log_text(0, "Allocated streaming resources");
  // The buffer covers the whole area but does not own it. The capture keeps the one reference
  // until voice_capture_release.
  capture->output.buffer = sample_buffer_create(capture->area, voice_sample_area_bytes);
  if (!capture->output.buffer) {
    log_text(3, "Failed to create IMediaBuffer");
    free_capture(capture);
    return nullptr;
  }
  // The echo of the chosen speaker's output is cancelled by the device layer, which hands this
  // canceller both streams; a canceller that cannot start leaves the capture as it was.
  // TB_ECHO_CANCEL=off leaves it out, so that a call can be measured against itself.
  if (!platform_audio_acoustic_path(capture_guid, render_guid))
    log_text(0, "Echo cancellation off: the speaker cannot reach this microphone");
  else if (!platform_settings_echo_cancel())
    log_text(0, "Echo cancellation off: TB_ECHO_CANCEL=off");
  else
    capture->canceller = echo_canceller_start();
  log_text(1, "Finished initialisation");
  return capture;
}

void voice_capture_release(VoiceCapture* capture) {
  if (!capture) return;
  // Comes before free_capture because the buffer is reached through the record freed there. Anyone
  // holding a further reference must not touch its data after this call, since the area goes with
  // the capture.
  if (capture->output.buffer) capture->output.buffer->ops->Release(capture->output.buffer);
  free_capture(capture);
}

int32_t voice_capture_read(VoiceCapture* capture, int16_t* destination, int32_t samples) {
  return voice_capture_read_body(capture, destination, samples);
}

// Polls the device first, then serves the read from the front of the area. A device failure does
// not end the read: samples captured earlier are still delivered. `destination` needs room for
// `samples` samples.
int32_t voice_capture_read_body(VoiceCapture* capture, int16_t* destination, int32_t samples) {
  SampleBuffer* buffer = capture->output.buffer;
  capture->output.status = 0;
  const int32_t result = ProcessOutput(capture->dmo, &capture->output);  // nothing new: 0
  // Logs when the code differs from the last one logged, so a device failing the same way on each
  // read fills one line. Codes A, A, B give two lines. Success does not clear the stored code.
  if (result < 0 && result != capture->failure) {
    capture->failure = result;
    log_text(3, "ProcessOutput failed " + hex32(result));
  }
  uint32_t length = 0;
  uint8_t* data = nullptr;
  buffer->ops->GetBufferAndLength(buffer, &data, &length);
  const int32_t available = static_cast<int32_t>(length / kBytesPerSample);
  // Never negative: a zero or negative request gives 0, which keeps the size_t casts below from
  // wrapping. With 480 samples available and 160 asked for, 160 are copied and 320 stay.
  const int32_t count = samples < available ? (samples > 0 ? samples : 0) : available;
  std::memcpy(destination, data, static_cast<size_t>(count) * kBytesPerSample);
  const auto left = static_cast<size_t>(available - count);
  // memmove rather than memcpy, because the ranges overlap whenever more is left than was taken.
  // In the example above, 640 bytes move down from offset 320 to 0.
  std::memmove(data, data + static_cast<size_t>(count) * kBytesPerSample, left * kBytesPerSample);
  // The next ProcessOutput appends at this length, so it has to be set after the move; 320 samples
  // left make it 640.
  buffer->ops->SetLength(buffer, static_cast<uint32_t>(left * kBytesPerSample));
  return count;
}

uint32_t voice_capture_waiting_samples(const VoiceCapture* capture) {
  // The length is a plain field that reads change, so call this on the reading thread or while no
  // read runs.
  return capture->output.buffer->length / kBytesPerSample;
}

uint32_t voice_capture_device_held_samples(const VoiceCapture* capture) {
  return platform_voice_capture_held_samples(capture->dmo);
}

void voice_fail_step_for_tests(voice_step step) {
  // Stays in force for later creations too; a test ends it by passing voice_step::none.
  failing_step.store(step, std::memory_order_relaxed);
}
