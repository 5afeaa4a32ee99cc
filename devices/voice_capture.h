// devices/voice_capture.h: voice capture through the platform's voice-capture object
// (platform/audio_device.h) into one sample area read 10 ms at a time, the endpoint walk
// that fills the device lists, and the matching of chosen device GUIDs to endpoint indexes.
// The capture holds the echo canceller of the chosen speaker's output (echo_canceller.h)
// when the speaker can reach the microphone and TB_ECHO_CANCEL is not "off"; the device layer feeds it the speaker's blocks
// and cleans each captured block through it. Reads here deliver the samples as captured.
// Threads: creation and the endpoint walks on the media-control thread; reading on as_thread.
// Ownership: a VoiceCapture is its creator's until voice_capture_release; the
// SampleBuffer is counted and freed at its last release; the area belongs to the capture.
#pragma once
#include <atomic>
#include <cstdint>

#include "devices/audio_device_lists.h"
#include "platform/guid.h"

struct echo_canceller;
struct platform_voice_capture;
struct SampleBuffer;

extern const platform_guid IID_IUnknown;
extern const platform_guid IID_IMediaBuffer;
constexpr int32_t voice_e_nointerface = static_cast<int32_t>(0x80004002);
constexpr int32_t voice_e_pointer = static_cast<int32_t>(0x80004003);
constexpr uint32_t voice_sample_area_bytes = 320'000;  // 10 s at 32,000 bytes a second

// The buffer's operations in table order.
struct sample_buffer_ops {
  int32_t (*QueryInterface)(SampleBuffer* buffer, const platform_guid& iid, void** out);
  uint32_t (*AddRef)(SampleBuffer* buffer);
  uint32_t (*Release)(SampleBuffer* buffer);
  int32_t (*SetLength)(SampleBuffer* buffer, uint32_t length);
  int32_t (*GetMaxLength)(SampleBuffer* buffer, uint32_t* max_length);
  int32_t (*GetBufferAndLength)(SampleBuffer* buffer, uint8_t** data, uint32_t* length);
};

struct SampleBuffer {
  const sample_buffer_ops* ops;
  uint8_t* data;
  uint32_t max_length;
  uint32_t length;  // bytes waiting
  std::atomic<uint32_t> references;
};

// Null when the object cannot be allocated. References start at 1.
SampleBuffer* sample_buffer_create(uint8_t* data, uint32_t max_length);

struct voice_output_buffer {
  SampleBuffer* buffer;
  uint32_t status;
  int64_t time_stamp;
  int64_t time_length;
};

// The voice-capture object and the descriptor its output goes through.
using IMediaObject = platform_voice_capture;
using DMO_OUTPUT_DATA_BUFFER = voice_output_buffer;

struct VoiceCapture {
  DMO_OUTPUT_DATA_BUFFER output;
  IMediaObject* dmo;
  uint8_t* area;    // the SampleBuffer's data
  int32_t failure;  // the device's failure, logged once
  echo_canceller* canceller;  // null: no acoustic path, or the library did not start
};

// Creation, one step after another; null when a step fails (logged at level 3).
VoiceCapture* voice_capture_open(const platform_guid& capture_guid,
                                            const platform_guid& render_guid);
VoiceCapture* voice_capture_create(const platform_guid& capture_guid,
                                              const platform_guid& render_guid);
void voice_capture_release(VoiceCapture* capture);
// Up to `samples` samples into `destination`; the rest of it is left as it was. A capture
// device that fails (gone from the system) is logged once at level 3 ("ProcessOutput failed
// %08x"); reads then deliver what was captured before, then 0.
int32_t voice_capture_read(VoiceCapture* capture, int16_t* destination, int32_t samples);
int32_t voice_capture_read_body(VoiceCapture* capture, int16_t* destination, int32_t samples);
// Samples captured and not yet read (after the last read): how long the next ones waited.
uint32_t voice_capture_waiting_samples(const VoiceCapture* capture);
// Samples the capture device (driver, sound server) holds beyond those: captured, not yet
// handed to the capture, as the device last told (0 where it cannot tell).
uint32_t voice_capture_device_held_samples(const VoiceCapture* capture);

// The endpoints of a direction into the list's append call-up; nonzero on success.
int32_t voice_enumerate_capture(audio_device_append_fn append, void* user);
int32_t voice_enumerate_render(audio_device_append_fn append, void* user);
using voice_endpoint_fn = void (*)(const platform_guid& guid, const char* name, bool is_default,
                                   void* user);
enum class voice_data_flow : uint8_t { eRender, eCapture };
int32_t voice_enumerate_endpoints(voice_data_flow flow, voice_endpoint_fn callback, void* user);
// True when exactly one endpoint matched (`*index` the last match).
bool voice_find_endpoint_index(const platform_guid& guid, int32_t* index, voice_data_flow flow);
int32_t voice_set_device_indices(platform_voice_capture* dmo, const platform_guid& capture_guid,
                                 const platform_guid& render_guid);
int32_t voice_set_output_type(platform_voice_capture* dmo, uint32_t rate_hz,
                              uint32_t bytes_per_sample);
// Logs the GUID as "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x\n" (level 0), the
// 8-4-4-4-12 form other tools print (python3's str() of a UUID).
void guid_print(const platform_guid& guid);
// The same text without the line end.
void voice_guid_format(const platform_guid& guid, char text[40]);

// --- Tests ---

// Creation steps that can be made to fail, in creation order.
enum class voice_step : uint8_t {
  none,
  record,
  area,
  stand_in,
  output_type,
  streaming_resources,
  sample_buffer
};
void voice_fail_step_for_tests(voice_step step);
