// The sound-device layer: aliases, GUID texts, endpoints and the voice capture over the chosen
// backend, and the headless virtual sound card.
#include "platform/audio_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <numbers>

#include "platform/audio_device_internal.h"
#include "platform/audio_ring_internal.h"
#include "platform/clock.h"
#include "platform/hotplug.h"
#include "platform/mutex.h"
#include "platform/settings.h"
#include "platform/md5.h"

// Every device request goes to one table of backend operations (ALSA, Pulse or the virtual card),
// chosen from the settings. A caller's GUID, which may be one of the four aliases below, is first
// matched against a fresh device list and the entry found is then handed to the backend. A voice
// capture is created, given its output type and optionally an index, allocated, read repeatedly
// and released. The virtual card is one shared state under `card_mutex`: its setters choose a
// sample source, and its streams draw from that source at the pace of the platform clock.
const platform_guid platform_audio_default_playback = {
    0xdef00000, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};
const platform_guid platform_audio_default_capture = {
    0xdef00001, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};
const platform_guid platform_audio_default_voice_playback = {
    0xdef00002, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};
const platform_guid platform_audio_default_voice_capture = {
    0xdef00003, 0x9c6d, 0x47ed, {0xaa, 0xf1, 0x4d, 0xda, 0x8f, 0x2b, 0x5c, 0x03}};

namespace {

// uuid.uuid3(uuid.NAMESPACE_DNS, "audio.tallowbridge.invalid"), in network order.
constexpr uint8_t kNamespace[16] = {0xc2, 0xcf, 0x6e, 0x32, 0xda, 0xcd, 0x32, 0xc3,
                                    0xa3, 0x14, 0x2c, 0x86, 0x3d, 0xc7, 0x2d, 0x74};

// Length of one virtual card tick; an open stream is owed `samples_per_tick` samples for each 10
// ms of platform clock.
constexpr uint32_t kTickMs = 10;

// --- Virtual card ---

// Played samples the speaker source keeps beyond its delay.
constexpr size_t kSpeakerSlackSamples = platform_audio_rate_hz;

// The whole state of the virtual card, guarded by `card_mutex`. The sample queues and positions
// live here and not in the stream, so streams open at the same time share one source and take
// samples from each other.
struct virtual_card {
  std::vector<platform_audio_virtual_device> devices;
  platform_audio_virtual_source source = platform_audio_virtual_source::silence;
  uint32_t samples_per_tick = platform_audio_period_frames;
  uint32_t tone_frequency_hz = 0;
  int16_t tone_amplitude = 0;
  // Counts tone samples across reads, which keeps the wave continuous from one read to the next;
  // setting a tone starts it again at 0.
  uint64_t tone_position = 0;
  std::deque<int16_t> pushed;
  std::vector<int16_t> wav;
  size_t wav_position = 0;
  platform_audio_wav_end wav_end = platform_audio_wav_end::loop;
  bool source_broken = false;   // the settings named a WAV file that cannot be used
  std::deque<int16_t> speaker;  // played, waiting for their delay to pass
  size_t speaker_delay = 0;     // samples
  bool acoustic = false;        // a test's room stands between speaker and microphone
};

// The product's microphone file, looped; a bad one is said once and keeps the card's
// microphone from opening, so the failure shows where capture starts.
void load_settings_wav_locked(virtual_card* card) {
  std::string path;
  // Without a file named, the card keeps the silent source it was reset to.
  if (!platform_settings_text(platform_setting::mic_wav, &path) || path.empty()) return;
  std::string error;
  if (!platform_audio_wav_read(path, &card->wav, &error)) {
    std::fprintf(stderr, "platform: TB_MIC_WAV=\"%s\": %s\n", path.c_str(), error.c_str());
    card->wav.clear();
    card->source_broken = true;
    return;
  }
  card->source = platform_audio_virtual_source::wav_file;
  card->wav_end = platform_audio_wav_end::loop;
}

// Overwrites the whole card first, dropping queued samples and any acoustic flag, then adds one
// microphone and speaker pair. The settings' WAV file comes last, because the overwrite would wipe
// it.
void card_reset_locked(virtual_card* card) {
  *card = virtual_card{};
  card->devices = platform_audio_virtual_default_devices(1);
  load_settings_wav_locked(card);
}

platform_mutex card_mutex;
// Hands out the one card, built on first use. The caller must hold `card_mutex` for as long as it
// uses the pointer.
virtual_card* card_locked() {
  static virtual_card* card = [] {
    auto* made = new virtual_card;  // lives to the end: the notifier may list at exit
    card_reset_locked(made);
    return made;
  }();
  return card;
}

// Needs both direction and GUID to match. The pointer leads into the card's device vector, so it
// is good only until the lock is released: setting new devices replaces the elements.
const platform_audio_virtual_device* virtual_find_locked(const platform_audio_entry& entry,
                                                         platform_audio_direction direction) {
  for (const platform_audio_virtual_device& device : card_locked()->devices)
    if (device.direction == direction && device.guid == entry.guid) return &device;
  return nullptr;
}

std::vector<platform_audio_entry> virtual_list(platform_audio_direction direction) {
  platform_lock_guard guard(card_mutex);
  std::vector<platform_audio_entry> entries;
  for (const platform_audio_virtual_device& device : card_locked()->devices) {
    if (device.direction != direction) continue;
    // `entries.empty()` is evaluated before the push, so the first device of the wanted direction
    // becomes the default and the later ones do not.
    entries.push_back({device.guid, device.name, device.name, entries.empty()});
  }
  return entries;
}

// Separates a device that is gone (not found) from one that is listed but set to refuse opening
// (open error).
int32_t virtual_probe(const platform_audio_entry& entry, platform_audio_direction direction) {
  platform_lock_guard guard(card_mutex);
  const platform_audio_virtual_device* device = virtual_find_locked(entry, direction);
  if (!device) return platform_audio_error_not_found;
  return device->probe_fails ? platform_audio_error_open : 0;
}

// A text given with the device wins over the one formatted from its GUID, which lets endpoint text
// and GUID differ.
std::string virtual_guid_text(const platform_audio_entry& entry) {
  platform_lock_guard guard(card_mutex);
  for (const platform_audio_virtual_device& device : card_locked()->devices)
    if (device.guid == entry.guid && !device.guid_text.empty()) return device.guid_text;
  return platform_audio_guid_text(entry.guid);
}

// Only the pacing of one reader: when it opened and how many ticks it has been paid. The samples
// themselves come from the card.
struct virtual_stream {
  uint64_t start_ms = 0;
  uint64_t ticks_delivered = 0;
};

// Checks in order: the device must be listed and openable, the card's source must be usable, and
// memory must be there. On null, `*result` holds the reason. The probe takes and releases
// `card_mutex` itself, so the lock is taken only afterwards.
void* virtual_stream_open(const platform_audio_entry& entry, int32_t* result) {
  *result = virtual_probe(entry, platform_audio_direction::capture);
  if (*result < 0) return nullptr;
  {
    platform_lock_guard guard(card_mutex);
    if (card_locked()->source_broken) {
      *result = platform_audio_error_bad_file;
      return nullptr;
    }
  }
  auto* stream = new (std::nothrow) virtual_stream;
  if (!stream) {
    *result = platform_audio_error_memory;
    return nullptr;
  }
  // Ticks count from this moment, so a new stream owes nothing for the time before it was opened.
  stream->start_ms = platform_clock_ms();
  return stream;
}

// The source's next sample; false when it has run dry (pushed samples all taken).
bool virtual_next_sample_locked(virtual_card* card, int16_t* sample) {
  *sample = 0;
  switch (card->source) {
    case platform_audio_virtual_source::silence:
      return true;
    case platform_audio_virtual_source::tone: {
      // The phase is 2 pi times frequency times position over the sample rate. With 1000 Hz at 16
      // kHz, position 4 is a quarter turn, so the sample equals the amplitude.
      double phase = 2.0 * std::numbers::pi * card->tone_frequency_hz *
                     static_cast<double>(card->tone_position++) / platform_audio_rate_hz;
      *sample = static_cast<int16_t>(std::lround(card->tone_amplitude * std::sin(phase)));
      return true;
    }
    case platform_audio_virtual_source::pushed:
      // The only source that can run dry; the reader then gets a short tick, not zeros.
      if (card->pushed.empty()) return false;
      *sample = card->pushed.front();
      card->pushed.pop_front();
      return true;
    case platform_audio_virtual_source::wav_file:
      // A looping file wraps to its start here. One that does not loop stays at its end and yields
      // silence from then on, still reporting success.
      if (card->wav_position >= card->wav.size() && card->wav_end == platform_audio_wav_end::loop)
        card->wav_position = 0;
      if (card->wav_position < card->wav.size()) *sample = card->wav[card->wav_position++];
      return true;
    case platform_audio_virtual_source::speaker:
      // An empty speaker queue gives silence and not a dry source, so the capture keeps its pace
      // while nothing is played.
      if (!card->speaker.empty()) {
        *sample = card->speaker.front();
        card->speaker.pop_front();
      }
      return true;
  }
  return true;
}

// Delivers what the ticks of platform clock since the last read owe, paced like a sound card.
int32_t virtual_stream_read(void* opaque, int16_t* samples, size_t max, size_t* count,
                            uint64_t* /*dropped*/) {
  auto* stream = static_cast<virtual_stream*>(opaque);
  // Counted from the opening time and not from the last read, so rounding does not add up. 35 ms
  // after opening, 3 ticks are due; if 1 was delivered, this read owes 2.
  uint64_t ticks = (platform_clock_ms() - stream->start_ms) / kTickMs;
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  *count = 0;
  while (stream->ticks_delivered < ticks) {
    // Only whole ticks are handed out. One that does not fit stays uncounted and is still owed, so
    // no sample is lost to a small buffer.
    if (*count + card->samples_per_tick > max) break;  // the rest on the next read
    // The tick counts as delivered even if the pushed queue runs dry within it. Samples pushed
    // later therefore arrive at the normal pace and not in a burst that makes up for the gap.
    ++stream->ticks_delivered;
    for (uint32_t i = 0; i < card->samples_per_tick; ++i)
      if (!virtual_next_sample_locked(card, &samples[*count]))
        break;
      else
        ++*count;
  }
  return 0;
}

void virtual_stream_close(void* stream) {
  delete static_cast<virtual_stream*>(stream);
}

// What a driver and a sound server would hold: the figure a test gave the card's capture side.
uint32_t virtual_stream_held(void*) {
  return platform_audio_virtual_device_delay(platform_audio_direction::capture) / 2;
}

// One flag answers for each device and both directions of the card.
bool virtual_acoustic(const platform_audio_entry&, platform_audio_direction) {
  platform_lock_guard guard(card_mutex);
  return card_locked()->acoustic;
}

constexpr platform_audio_backend kVirtual{virtual_list,        virtual_probe,
                                          virtual_guid_text,   virtual_stream_open,
                                          virtual_stream_read, virtual_stream_close,
                                          virtual_stream_held, virtual_acoustic};

// Asks the settings on each call. Code that needs several operations on the same entry keeps the
// returned pointer, so that listing, probing and closing stay with one backend.
const platform_audio_backend* backend() {
  switch (platform_audio_chosen_backend()) {
    case platform_audio_backend_kind::alsa:
      return platform_audio_alsa_backend();
    case platform_audio_backend_kind::pulse:
      return platform_audio_pulse_backend();
    case platform_audio_backend_kind::virtual_card:
      break;
  }
  return &kVirtual;
}

// An alias counts only in its own direction. A playback alias asked for as capture is treated as
// an ordinary GUID and must match a listed device.
bool is_alias_of(const platform_guid& guid, platform_audio_direction direction) {
  return direction == platform_audio_direction::capture
             ? guid == platform_audio_default_capture ||
                   guid == platform_audio_default_voice_capture
             : guid == platform_audio_default_playback ||
                   guid == platform_audio_default_voice_playback;
}

// Turns a GUID into a listed device. An alias takes the entry marked default, or the first one if
// none is marked; both aliases of a direction thus lead to the same device. Any other GUID must
// match exactly. With no match `*found` is left as it was.
bool find_entry(const platform_guid& guid, platform_audio_direction direction,
                platform_audio_entry* found) {
  std::vector<platform_audio_entry> entries = backend()->list(direction);
  if (entries.empty()) return false;
  if (is_alias_of(guid, direction)) {
    auto chosen = std::find_if(entries.begin(), entries.end(),
                               [](const platform_audio_entry& e) { return e.is_default; });
    *found = chosen != entries.end() ? *chosen : entries.front();
    return true;
  }
  for (const platform_audio_entry& entry : entries) {
    if (entry.guid == guid) {
      *found = entry;
      return true;
    }
  }
  return false;
}

// Gives 0 to 15 for a hex digit of either case and -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform_audio_backend_kind platform_audio_chosen_backend() {
  switch (platform_settings_device(platform_device_kind::sound, platform_settings_platform())) {
    case platform_device_backend::headless:
      return platform_audio_backend_kind::virtual_card;
    case platform_device_backend::alsa:
      return platform_audio_backend_kind::alsa;
    case platform_device_backend::pulse:
      return platform_audio_backend_kind::pulse;
    case platform_device_backend::native:
      break;
  }
  // Unset, ALSA: its "default" reaches a desktop's sound server through the pulse PCM, and
  // whole calls through a server cancelled their echo no worse that way than on the server's
  // own protocol.
  return platform_audio_backend_kind::alsa;
}

std::vector<platform_audio_entry> platform_audio_list(platform_audio_direction direction) {
  return backend()->list(direction);
}

// Replaces an alias by the GUID of the device it stands for at this moment. A later call may
// answer differently once the device list changes. On false, `*device` is not written.
bool platform_audio_resolve(const platform_guid& guid, platform_audio_direction direction,
                            platform_guid* device) {
  platform_audio_entry entry;
  if (!find_entry(guid, direction, &entry)) return false;
  *device = entry.guid;
  return true;
}

// Looks the device up first, so a GUID that is not listed gives "not found", while a listed device
// gives whatever its backend's probe reports.
int32_t platform_audio_probe(const platform_guid& guid, platform_audio_direction direction) {
  platform_audio_entry entry;
  if (!find_entry(guid, direction, &entry)) return platform_audio_error_not_found;
  return backend()->probe(entry, direction);
}

std::vector<platform_audio_endpoint> platform_audio_endpoints(platform_audio_direction direction) {
  const platform_audio_backend* ops = backend();
  std::vector<platform_audio_endpoint> endpoints;
  for (const platform_audio_entry& entry : ops->list(direction)) {
    if (ops->probe(entry, direction) < 0) continue;  // active endpoints only
    const char* prefix = direction == platform_audio_direction::capture ? "capture/" : "playback/";
    // The id is built in the same form that `platform_audio_guid_of_name` hashes: direction
    // prefix, then name.
    endpoints.push_back({prefix + entry.module, entry.description, ops->endpoint_guid_text(entry),
                         entry.is_default});
  }
  return endpoints;
}

// True only when both GUIDs resolve and the backend reports an acoustic path for each end; an
// unknown device counts as no path.
bool platform_audio_acoustic_path(const platform_guid& capture, const platform_guid& playback) {
  platform_audio_entry capture_entry;
  platform_audio_entry playback_entry;
  if (!find_entry(capture, platform_audio_direction::capture, &capture_entry) ||
      !find_entry(playback, platform_audio_direction::playback, &playback_entry))
    return false;
  const platform_audio_backend* ops = backend();
  return ops->acoustic(capture_entry, platform_audio_direction::capture) &&
         ops->acoustic(playback_entry, platform_audio_direction::playback);
}

// Walks the text beside a template: '0' marks a hex digit, and any other template character must
// appear literally. The length is checked first, so the loop cannot run past the text. Digits
// collect in a local array, so on failure `*guid` is unchanged.
int32_t platform_audio_guid_from_text(const char* text, platform_guid* guid) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  static constexpr char kShape[] = "{00000000-0000-0000-0000-000000000000}";
  if (!text || std::strlen(text) != sizeof kShape - 1) return platform_audio_error_bad_text;
  uint8_t bytes[16];
  int nibbles = 0;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    if (kShape[i] != '0') {
      if (text[i] != kShape[i]) return platform_audio_error_bad_text;
      continue;
    }
    int value = hex_value(text[i]);
    if (value < 0) return platform_audio_error_bad_text;
    // The first digit of a pair is the high half: "7a" stores 0x70 and then becomes 0x7a.
    if (nibbles % 2 == 0)
      bytes[nibbles / 2] = static_cast<uint8_t>(value << 4);
    else
      bytes[nibbles / 2] = static_cast<uint8_t>(bytes[nibbles / 2] | value);
    ++nibbles;
  }
  // The text writes the first three groups with the high byte first, so they are assembled by
  // shifts, which gives the same values on any host byte order. The last eight bytes are copied as
  // they stand.
  guid->data1 =
      uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  guid->data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->data4, bytes + 8, 8);
  return 0;
}

// Writes lower-case hex in the shape `platform_audio_guid_from_text` accepts, so the two
// round-trip. The text is 38 characters, which with its terminator fits the 40-byte buffer.
std::string platform_audio_guid_text(const platform_guid& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

// Derives a stable GUID from a name: MD5 over the namespace and the prefixed name, as a version 3
// UUID. Equal names give equal GUIDs on each run, while the prefix keeps a capture and a playback
// device of the same name apart. Changing the prefix or namespace would change every GUID derived
// here.
platform_guid platform_audio_guid_of_name(platform_audio_direction direction,
                                          const std::string& name) {
  const std::string text =
      (direction == platform_audio_direction::capture ? "capture/" : "playback/") + name;
  Md5Context context;
  md5_init(&context);
  md5_update(&context, kNamespace, sizeof kNamespace);
  md5_update(&context, text.data(), text.size());
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  // Keeps the low four bits and sets the version above them: 0xC7 becomes 0x37.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x30);  // version 3
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  platform_guid guid;
  guid.data1 =
      uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 | digest[3];
  guid.data2 = static_cast<uint16_t>(digest[4] << 8 | digest[5]);
  guid.data3 = static_cast<uint16_t>(digest[6] << 8 | digest[7]);
  std::memcpy(guid.data4, digest + 8, 8);
  return guid;
}

// --- Voice capture ---

struct platform_voice_capture {
  // Fixed at creation, so a stream is read and closed by the backend that opened it, whatever the
  // settings say later.
  const platform_audio_backend* ops = nullptr;
  int32_t indices = -1;  // none set
  bool output_type_set = false;
  void* stream = nullptr;
  // Running total over the capture's life: what the backend reports plus what
  // `platform_voice_capture_process_output` discards for lack of room.
  uint64_t dropped = 0;
  std::vector<int16_t> scratch;
};

int32_t platform_voice_capture_create(platform_voice_capture** out) {
  auto* capture = new (std::nothrow) platform_voice_capture;
  if (!capture) return platform_audio_error_memory;
  capture->ops = backend();
  *out = capture;
  return 0;
}

// Accepted only before a stream is open, since the device is chosen during allocation. A negative
// word means no choice, which leaves the default device.
int32_t platform_voice_capture_set_indices(platform_voice_capture* capture, int32_t word) {
  if (capture->stream) return platform_audio_error_state;
  capture->indices = word;
  return 0;
}

int32_t platform_voice_capture_get_indices(platform_voice_capture* capture, int32_t* word) {
  if (capture->indices < 0) return platform_audio_error_state;
  *word = capture->indices;
  return 0;
}

// Only checks the format: nothing is converted, so whatever differs from the layer's own rate,
// mono and 16 bits is refused. Allocation requires that this has succeeded.
int32_t platform_voice_capture_set_output_type(platform_voice_capture* capture, uint32_t rate_hz,
                                               uint16_t channels, uint16_t bits) {
  if (rate_hz != platform_audio_rate_hz || channels != 1 || bits != 16)
    return platform_audio_error_argument;
  capture->output_type_set = true;
  return 0;
}

// Picks the device and opens its stream; it fails with a state error before the output type is set
// or when a stream is already open. After a failed open `stream` stays null, so the call may be
// repeated.
int32_t platform_voice_capture_allocate(platform_voice_capture* capture) {
  if (!capture->output_type_set || capture->stream) return platform_audio_error_state;
  const platform_audio_direction direction = platform_audio_direction::capture;
  std::vector<platform_audio_entry> entries = capture->ops->list(direction);
  platform_audio_entry chosen;
  bool found = false;
  if (capture->indices >= 0) {
    // The index counts the active endpoints, as the endpoint view lists them.
    int32_t wanted = capture->indices & 0xFFFF;
    for (const platform_audio_entry& entry : entries) {
      if (capture->ops->probe(entry, direction) < 0) continue;
      // Compares before counting down, and only endpoints that pass the probe reach this line.
      // Word 0x00010002 keeps its low half, 2, and so picks the third active endpoint.
      if (wanted-- == 0) {
        chosen = entry;
        found = true;
        break;
      }
    }
  } else {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [](const platform_audio_entry& e) { return e.is_default; });
    // If no entry is marked default, the first in the list is used.
    if (entry == entries.end() && !entries.empty()) entry = entries.begin();
    if (entry != entries.end()) {
      chosen = *entry;
      found = true;
    }
  }
  if (!found) return platform_audio_error_not_found;
  int32_t result = 0;
  capture->stream = capture->ops->stream_open(chosen, &result);
  // A null stream with a result that is not negative would look like success to the caller, so it
  // is turned into an open error.
  if (!capture->stream) return result < 0 ? result : platform_audio_error_open;
  // Four times the longest delay, twice the largest tick the virtual card allows, so a whole tick
  // fits into one read.
  capture->scratch.resize(4 * platform_audio_delay_samples_max);
  return 0;
}

// On entry `*length_bytes` says how much unread audio already lies at the start of `area`; on
// return it covers that audio plus what was captured since. When both do not fit, the oldest
// samples go first. A backend error is returned after the samples that came with it have been
// stored.
int32_t platform_voice_capture_process_output(platform_voice_capture* capture, uint8_t* area,
                                              uint32_t area_bytes, uint32_t* length_bytes) {
  if (!capture->stream) return platform_audio_error_state;
  if (*length_bytes > area_bytes) return platform_audio_error_argument;
  // Limited by the caller's area and by the longest delay, so a larger area does not let more
  // latency build up.
  const size_t room = std::min<size_t>(area_bytes / 2, platform_audio_delay_samples_max);
  size_t waiting = *length_bytes / 2;
  int32_t result = 0;
  for (;;) {
    size_t got = 0;
    result = capture->ops->stream_read(capture->stream, capture->scratch.data(),
                                       capture->scratch.size(), &got, &capture->dropped);
    if (got == 0) break;
    // Keep the newest `room` samples of what waited and what came.
    size_t total = waiting + got;
    // With room for 100, 60 waiting and 70 new, the total is 130 and 30 are dropped: the last 30
    // waiting samples move to the front and the 70 follow.
    size_t drop = total > room ? total - room : 0;
    capture->dropped += drop;
    if (drop >= waiting) {
      // The drop uses up everything that waited and reaches into the new samples. With room 100,
      // 60 waiting and 150 new, 110 are dropped, so 50 new ones are skipped and 100 copied.
      size_t skip = drop - waiting;
      std::memcpy(area, capture->scratch.data() + skip, (got - skip) * 2);
      waiting = got - skip;
    } else {
      // Source and destination overlap within the same area, which is why this is a memmove; the
      // new samples can be appended only after it.
      std::memmove(area, area + drop * 2, (waiting - drop) * 2);
      std::memcpy(area + (waiting - drop) * 2, capture->scratch.data(), got * 2);
      waiting = total - drop;
    }
    // A read that did not fill the scratch ends the loop; a full one may have left more behind, so
    // the backend is asked again.
    if (got < capture->scratch.size() || result < 0) break;
  }
  *length_bytes = static_cast<uint32_t>(waiting * 2);
  return result;
}

// Before a stream is allocated nothing can be held, so the answer is 0.
uint32_t platform_voice_capture_held_samples(const platform_voice_capture* capture) {
  return capture->stream ? capture->ops->stream_held(capture->stream) : 0;
}

uint64_t platform_voice_capture_dropped(const platform_voice_capture* capture) {
  return capture->dropped;
}

// Accepts null. The stream is closed first, because the backend table needed for it is lost with
// the capture.
void platform_voice_capture_release(platform_voice_capture* capture) {
  if (!capture) return;
  if (capture->stream) capture->ops->stream_close(capture->stream);
  delete capture;
}

// --- Virtual card set-up ---

std::vector<platform_audio_virtual_device> platform_audio_virtual_default_devices(int pairs) {
  std::vector<platform_audio_virtual_device> devices;
  for (int pair = 0; pair < pairs; ++pair) {
    // The first pair carries plain names and later ones a number from 2 on: "Virtual Speaker",
    // then "Virtual Speaker 2".
    const std::string suffix = pair == 0 ? "" : " " + std::to_string(pair + 1);
    // Last byte of both GUIDs of a pair, which tells pairs apart (distinct for up to 256 pairs);
    // the second GUID group tells microphone from speaker.
    const auto pair_byte = static_cast<uint8_t>(pair);
    devices.push_back({"Virtual Microphone" + suffix,
                       platform_audio_direction::capture,
                       {0x7a110c00, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, pair_byte}},
                       false,
                       ""});
    devices.push_back({"Virtual Speaker" + suffix,
                       platform_audio_direction::playback,
                       {0x7a110c00, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, pair_byte}},
                       false,
                       ""});
  }
  return devices;
}

void platform_audio_virtual_set_devices(const std::vector<platform_audio_virtual_device>& devices,
                                        platform_audio_event event) {
  {
    platform_lock_guard guard(card_mutex);
    card_locked()->devices = devices;
  }
  // Sent after the lock is released: a listener that reacts by listing the devices needs
  // `card_mutex` itself.
  if (event == platform_audio_event::send) hotplug_simulate(platform_hotplug_class::audio);
}

// Returns a copy, so the caller can read it without the lock while another thread changes the
// devices.
std::vector<platform_audio_virtual_device> platform_audio_virtual_devices() {
  platform_lock_guard guard(card_mutex);
  return card_locked()->devices;
}

// Switches the source without clearing any queue or position: pushed samples and the place in a
// WAV file are still there when their source is chosen again. With 0 samples per tick, time passes
// but nothing is delivered.
void platform_audio_virtual_set_source(platform_audio_virtual_source source,
                                       uint32_t samples_per_tick) {
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  card->source = source;
  // Bounded so that one tick always fits the reader's scratch.
  card->samples_per_tick = std::min(samples_per_tick, 2 * platform_audio_delay_samples_max);
}

// Sets the tone's parameters and restarts its phase; it is heard only once the tone source is
// selected.
void platform_audio_virtual_set_tone(uint32_t frequency_hz, int16_t amplitude) {
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  card->tone_frequency_hz = frequency_hz;
  card->tone_amplitude = amplitude;
  card->tone_position = 0;
}

// Appends to the queue whatever source is active; the samples wait until the pushed source is
// read.
void platform_audio_virtual_push(const int16_t* samples, size_t count) {
  platform_lock_guard guard(card_mutex);
  card_locked()->pushed.insert(card_locked()->pushed.end(), samples, samples + count);
}

void platform_audio_virtual_set_acoustic(bool acoustic) {
  platform_lock_guard guard(card_mutex);
  card_locked()->acoustic = acoustic;
}

void platform_audio_virtual_reset() {
  {
    platform_lock_guard guard(card_mutex);
    card_reset_locked(card_locked());
  }
  // Called outside the block above, so `card_mutex` is no longer held while the rings are reset.
  platform_audio_virtual_rings_reset();
}

// Takes samples straight from the source without the clock's pacing. They are consumed, so an open
// stream will not see them; a dry source is filled up with zeros.
void platform_audio_virtual_take(int16_t* samples, size_t count) {
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  for (size_t i = 0; i < count; ++i)
    if (!virtual_next_sample_locked(card, &samples[i])) samples[i] = 0;
}

// Reads and parses the file into a local vector before taking the lock. A bad file therefore
// leaves the card playing what it had, and other users of the card do not wait for the disk.
bool platform_audio_virtual_set_wav(const std::string& path, platform_audio_wav_end end,
                                    std::string* error) {
  std::vector<int16_t> samples;
  std::string reason;
  if (!platform_audio_wav_read(path, &samples, &reason)) {
    if (error) *error = reason;
    return false;
  }
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  card->source = platform_audio_virtual_source::wav_file;
  // A usable file clears the mark left by a bad one in the settings, so the microphone can open
  // again.
  card->source_broken = false;
  card->wav = std::move(samples);
  card->wav_position = 0;
  card->wav_end = end;
  return true;
}

namespace {

// Selects the loopback from speaker to microphone and discards whatever was queued. The caller
// holds `card_mutex`.
void speaker_source_locked(virtual_card* card, uint32_t delay_ms) {
  card->source = platform_audio_virtual_source::speaker;
  card->source_broken = false;
  // Bounded like everything the card keeps: at most ten seconds.
  card->speaker_delay = std::min<size_t>(delay_ms, 10'000) * (platform_audio_rate_hz / 1000);
  // The delay is made of silence placed ahead of anything played: 250 ms at 16 kHz queues 4000
  // zeros, so a sample played now is captured after those are read.
  card->speaker.assign(card->speaker_delay, 0);
}

}  // namespace

void platform_audio_virtual_set_speaker_delay(uint32_t delay_ms) {
  platform_lock_guard guard(card_mutex);
  speaker_source_locked(card_locked(), delay_ms);
}

void platform_audio_virtual_use_speaker_source() {
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  // Does nothing if the speaker is already the source, because starting it again would reset a
  // chosen delay to 0 and empty the queue.
  if (card->source != platform_audio_virtual_source::speaker) speaker_source_locked(card, 0);
}

void platform_audio_virtual_speaker_play(const int16_t* samples, size_t count) {
  platform_lock_guard guard(card_mutex);
  virtual_card* card = card_locked();
  // Played audio is kept only while the microphone listens to the speaker; otherwise the queue
  // would grow with nobody reading it.
  if (card->source != platform_audio_virtual_source::speaker) return;
  card->speaker.insert(card->speaker.end(), samples, samples + count);
  // Bounds the queue when playback outruns capture. A 100 ms delay is 1600 samples, and one second
  // of slack makes 17600; at 18000 queued, the oldest 400 are dropped.
  const size_t keep = card->speaker_delay + kSpeakerSlackSamples;
  if (card->speaker.size() > keep)
    card->speaker.erase(
        card->speaker.begin(),
        card->speaker.begin() + static_cast<ptrdiff_t>(card->speaker.size() - keep));
}

// --- WAV files ---

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of the address
// matters.
uint32_t read_le32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

uint16_t read_le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Returns false so that callers can store the reason and fail in one statement; `error` may be
// null.
bool wav_fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

// Walks the chunks until the first "data" chunk and takes its samples; the format chunk must have
// come before it. `*samples` is written only on success.
bool platform_audio_wav_parse(const uint8_t* bytes, size_t size, std::vector<int16_t>* samples,
                              std::string* error) {
  if (!bytes || size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 ||
      std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return wav_fail(error, "not a WAV file (no RIFF/WAVE head)");
  // The RIFF size is not trusted: the chunks are walked within the bytes there are.
  bool format_ok = false;
  size_t position = 12;
  // `position` is kept at or below `size`, so this unsigned subtraction cannot wrap; fewer than 8
  // bytes left cannot hold a chunk header.
  while (size - position >= 8) {
    const uint8_t* chunk = bytes + position;
    const size_t claimed = read_le32(chunk + 4);
    const size_t body = position + 8;
    const size_t available = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The 16 bytes are the fields read below; requiring them to be present keeps those reads
      // inside the buffer.
      if (claimed < 16 || claimed > available) return wav_fail(error, "format chunk cut short");
      const uint16_t tag = read_le16(chunk + 8);
      const uint16_t channels = read_le16(chunk + 10);
      const uint32_t rate = read_le32(chunk + 12);
      const uint16_t align = read_le16(chunk + 20);
      const uint16_t bits = read_le16(chunk + 22);
      // WAVE_FORMAT_EXTENSIBLE carries the PCM tag in its sub-format's first two bytes.
      const bool pcm = tag == 1 || (tag == 0xFFFE && claimed >= 40 && read_le16(chunk + 32) == 1);
      if (!pcm || channels != 1 || rate != platform_audio_rate_hz || bits != 16 || align != 2)
        return wav_fail(error, "not 16 kHz mono 16-bit PCM");
      format_ok = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format_ok) return wav_fail(error, "data before the format chunk");
      // Unlike other chunks, a data chunk may claim more than the file holds, and what is there is
      // used. A claim of 1000 bytes with 601 left gives 300 samples, the odd byte being ignored.
      const size_t taken = std::min(claimed, available) / 2;
      if (taken == 0) return wav_fail(error, "no samples");
      samples->resize(taken);
      for (size_t i = 0; i < taken; ++i)
        (*samples)[i] = static_cast<int16_t>(read_le16(bytes + body + 2 * i));
      return true;
    }
    if (claimed > available) return wav_fail(error, "chunk runs past the end of the file");
    // A 5-byte chunk at position 12 has its body at 20 and the next chunk at 26. The padding byte
    // itself may be missing at the end of the file, hence the second check.
    position = body + claimed + (claimed & 1);  // chunks are padded to an even length
    if (position > size) return wav_fail(error, "chunk runs past the end of the file");
  }
  return wav_fail(error, format_ok ? "no data chunk" : "no format chunk");
}

// Loads the file piece by piece and leaves its meaning to `platform_audio_wav_parse`. An empty
// file passes through here and is refused there as too short.
bool platform_audio_wav_read(const std::string& path, std::vector<int16_t>* samples,
                             std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return wav_fail(error, "cannot be opened");
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  bool too_large = false;
  while (!too_large && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Tested before the piece is appended, so the buffer does not grow beyond the limit however
    // large the file is.
    too_large = bytes.size() + got > platform_audio_wav_bytes_max;
    if (!too_large) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // The error flag belongs to the open stream, so it must be fetched before the file is closed.
  // Without it a failed read would look like a shorter file.
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) return wav_fail(error, "cannot be read");
  if (too_large) return wav_fail(error, "larger than 64 MiB");
  return platform_audio_wav_parse(bytes.data(), bytes.size(), samples, error);
}
