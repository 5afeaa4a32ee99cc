// The ALSA backend of the sound-device layer: "default" when it opens, each card's PCM devices
// as "plughw:CARD=<id>,DEV=<n>", then the PCMs named in TB_ALSA_PCMS. A PCM named in
// TB_ALSA_CLOCK_PACED (a file or null PCM, which delivers as fast as it is read) moves one
// period per 10 ms of platform clock; other PCMs are read by a capture thread of their own.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/audio_device_internal.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "platform/thread_priority.h"

namespace {

constexpr uint64_t kTickMs = 10;
constexpr unsigned kBufferPeriods = 16;

snd_pcm_stream_t stream_of(platform_audio_direction direction) {
  return direction == platform_audio_direction::capture ? SND_PCM_STREAM_CAPTURE
                                                        : SND_PCM_STREAM_PLAYBACK;
}

// The hint's description of a PCM, its lines joined by one space; the name when none.
std::string hint_description(const std::string& name) {
  std::string description;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return name;
  for (void** hint = hints; *hint && description.empty(); ++hint) {
    char* hint_name = snd_device_name_get_hint(*hint, "NAME");
    if (hint_name && name == hint_name) {
      char* text = snd_device_name_get_hint(*hint, "DESC");
      if (text) {
        description = text;
        std::replace(description.begin(), description.end(), '\n', ' ');
      }
      free(text);
    }
    free(hint_name);
  }
  snd_device_name_free_hint(hints);
  return description.empty() ? name : description;
}

// An errno of libasound as a negative result code.
int32_t code_of(int error) {
  return static_cast<int32_t>(0x88780000u | static_cast<uint32_t>(-error & 0xFFFF));
}

int32_t probe_name(const std::string& name, platform_audio_direction direction) {
  platform_audio_alsa_quiet();
  snd_pcm_t* pcm = nullptr;
  int error = snd_pcm_open(&pcm, name.c_str(), stream_of(direction), SND_PCM_NONBLOCK);
  if (error < 0) return code_of(error);
  snd_pcm_close(pcm);
  return 0;
}

void add_entry(std::vector<platform_audio_entry>* entries, platform_audio_direction direction,
               const std::string& name, const std::string& description, bool is_default) {
  for (const platform_audio_entry& entry : *entries)
    if (entry.module == name) return;  // named twice
  entries->push_back({platform_audio_guid_of_name(direction, name), description, name, is_default});
}

void add_cards(std::vector<platform_audio_entry>* entries, platform_audio_direction direction) {
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* control = nullptr;
    const std::string hw = "hw:" + std::to_string(card);
    if (snd_ctl_open(&control, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_pcm_info_t* pcm_info = nullptr;
    snd_ctl_card_info_malloc(&info);
    snd_pcm_info_malloc(&pcm_info);
    if (info && pcm_info && snd_ctl_card_info(control, info) == 0) {
      int device = -1;
      while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
        snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(device));
        snd_pcm_info_set_subdevice(pcm_info, 0);
        snd_pcm_info_set_stream(pcm_info, stream_of(direction));
        if (snd_ctl_pcm_info(control, pcm_info) < 0) continue;  // not of this direction
        const std::string name = std::string("plughw:CARD=") + snd_ctl_card_info_get_id(info) +
                                 ",DEV=" + std::to_string(device);
        add_entry(
            entries, direction, name,
            std::string(snd_ctl_card_info_get_name(info)) + ", " + snd_pcm_info_get_name(pcm_info),
            false);
      }
    }
    snd_pcm_info_free(pcm_info);
    snd_ctl_card_info_free(info);
    snd_ctl_close(control);
  }
}

std::vector<platform_audio_entry> alsa_list(platform_audio_direction direction) {
  platform_audio_alsa_quiet();
  std::vector<platform_audio_entry> entries;
  // "default" is the system's route (a sound server, or the first card); listed when it opens.
  if (probe_name("default", direction) == 0)
    add_entry(&entries, direction, "default", hint_description("default"), true);
  add_cards(&entries, direction);
  for (const std::string& name : platform_audio_alsa_names(platform_setting::alsa_pcms))
    add_entry(&entries, direction, name, hint_description(name), false);
  return entries;
}

int32_t alsa_probe(const platform_audio_entry& entry, platform_audio_direction direction) {
  return probe_name(entry.module, direction);
}

std::string alsa_guid_text(const platform_audio_entry& entry) {
  return platform_audio_guid_text(entry.guid);
}

// A capture stream. A clock-paced PCM is read on the reader's thread, one period per 10 ms of
// platform clock. Any other PCM has its own thread ("alsa_capture") that waits on the PCM and
// a stop event and reads one period at a time into a queue of at most the delay bound (the
// oldest dropped and counted, as the reader's area does); the reader empties the queue.
struct alsa_stream {
  snd_pcm_t* pcm = nullptr;
  bool clock_paced = false;
  uint64_t start_ms = 0;
  uint64_t periods_read = 0;

  platform_thread* thread = nullptr;
  int stop_fd = -1;  // an eventfd the thread polls beside the PCM
  platform_mutex mutex;
  std::vector<int16_t> queue;  // a ring of queue.size() samples
  size_t queue_head = 0;       // the oldest
  size_t queue_count = 0;
  uint64_t dropped = 0;  // since the reader last asked
  int32_t failure = 0;   // the device failed for good (the thread has ended)
  // Frames the PCM (its driver, a sound server) held after the capture thread's last read.
  std::atomic<uint32_t> held{0};
};

std::atomic<int> injected_failure{0};

// A read of one period, or the injected failure.
snd_pcm_sframes_t read_period(alsa_stream* stream, int16_t* period) {
  if (int injected = injected_failure.exchange(0); injected != 0) return injected;
  return snd_pcm_readi(stream->pcm, period, platform_audio_period_frames);
}

void queue_push(alsa_stream* stream, const int16_t* samples, size_t count) {
  platform_lock_guard guard(stream->mutex);
  const size_t size = stream->queue.size();
  for (size_t i = 0; i < count; ++i) {
    if (stream->queue_count == size) {  // full: the oldest goes
      stream->queue_head = (stream->queue_head + 1) % size;
      --stream->queue_count;
      ++stream->dropped;
    }
    stream->queue[(stream->queue_head + stream->queue_count++) % size] = samples[i];
  }
}

// What the PCM still holds beyond the period just read, for the echo's delay; asked on the
// thread that reads it (a PCM is not to be used from two threads at once).
void note_held(alsa_stream* stream) {
  snd_pcm_sframes_t frames = 0;
  if (snd_pcm_delay(stream->pcm, &frames) < 0 || frames < 0) frames = 0;
  stream->held.store(static_cast<uint32_t>(std::min<snd_pcm_sframes_t>(frames, 48'000)));
}

void capture_thread(void* argument) {
  auto* stream = static_cast<alsa_stream*>(argument);
  // As the rings' threads: a capture read late on a busy machine reaches the canceller late,
  // and what the device held meanwhile is a delay the echo did not have.
  static_cast<void>(platform_thread_raise_to_time_critical());
  const int descriptors = snd_pcm_poll_descriptors_count(stream->pcm);
  std::vector<pollfd> fds(1 + static_cast<size_t>(descriptors > 0 ? descriptors : 0));
  fds[0] = {stream->stop_fd, POLLIN, 0};
  const auto pcm_fds = static_cast<unsigned>(fds.size() - 1);
  int error = 0;
  if (descriptors <= 0 || snd_pcm_poll_descriptors(stream->pcm, fds.data() + 1, pcm_fds) < 0)
    error = -EBADFD;  // nothing to wait on
  int16_t period[platform_audio_period_frames];
  while (error == 0) {
    for (pollfd& fd : fds) fd.revents = 0;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      error = -errno;
      break;
    }
    if (fds[0].revents != 0) break;  // stopped
    unsigned short events = 0;
    if (snd_pcm_poll_descriptors_revents(stream->pcm, fds.data() + 1, pcm_fds, &events) < 0)
      continue;
    if ((events & (POLLIN | POLLERR)) == 0) continue;
    const snd_pcm_sframes_t got = read_period(stream, period);
    if (got > 0) {
      note_held(stream);
      queue_push(stream, period, static_cast<size_t>(got));
    } else if (got == -EPIPE || got == -ESTRPIPE || got == -EINTR) {
      // An overrun (or a suspend): what the device lost is gone; start again.
      if (snd_pcm_recover(stream->pcm, static_cast<int>(got), 1) < 0)
        error = static_cast<int>(got);
      else
        static_cast<void>(snd_pcm_start(stream->pcm));
    } else if (got != -EAGAIN && got != 0) {
      error = static_cast<int>(got);  // -ENODEV: the device went away; others as bad
    }
  }
  if (error != 0) {
    platform_lock_guard guard(stream->mutex);
    stream->failure = code_of(error);
  }
}

void close_stream(alsa_stream* stream) {
  if (stream->thread) {
    const uint64_t one = 1;
    static_cast<void>(write(stream->stop_fd, &one, sizeof one));
    platform_thread_join(stream->thread);
  }
  if (stream->stop_fd >= 0) close(stream->stop_fd);
  if (stream->pcm) snd_pcm_close(stream->pcm);
  delete stream;
}

void* alsa_stream_open(const platform_audio_entry& entry, int32_t* result) {
  platform_audio_alsa_quiet();
  auto* stream = new (std::nothrow) alsa_stream;
  if (!stream) {
    *result = platform_audio_error_memory;
    return nullptr;
  }
  stream->clock_paced =
      platform_audio_alsa_named_in(platform_setting::alsa_clock_paced, entry.module);
  int error = platform_audio_alsa_open(entry.module, platform_audio_direction::capture,
                                       kBufferPeriods, &stream->pcm);
  if (error >= 0 && !stream->clock_paced) {
    stream->queue.resize(platform_audio_delay_samples_max);
    stream->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stream->stop_fd < 0) error = -errno;
    if (error >= 0) error = snd_pcm_start(stream->pcm);
    if (error >= 0) {
      stream->thread = platform_thread_start("alsa_capture", capture_thread, stream);
      if (!stream->thread) error = -EAGAIN;
    }
  }
  if (error < 0) {
    close_stream(stream);
    *result = code_of(error);
    return nullptr;
  }
  stream->start_ms = platform_clock_ms();
  *result = 0;
  return stream;
}

int32_t alsa_stream_read(void* opaque, int16_t* samples, size_t max, size_t* count,
                         uint64_t* dropped) {
  auto* stream = static_cast<alsa_stream*>(opaque);
  *count = 0;
  if (stream->clock_paced) {
    const uint64_t due = (platform_clock_ms() - stream->start_ms) / kTickMs;
    while (stream->periods_read < due && *count + platform_audio_period_frames <= max) {
      snd_pcm_sframes_t got =
          snd_pcm_readi(stream->pcm, samples + *count, platform_audio_period_frames);
      if (got == -EPIPE || got == -ESTRPIPE) {
        if (snd_pcm_recover(stream->pcm, static_cast<int>(got), 1) < 0) break;
        continue;
      }
      if (got == -ENODEV) return code_of(static_cast<int>(got));
      if (got <= 0) break;
      ++stream->periods_read;
      *count += static_cast<size_t>(got);
    }
    return 0;
  }
  platform_lock_guard guard(stream->mutex);
  const size_t size = stream->queue.size();
  while (*count < max && stream->queue_count > 0) {
    const size_t run = std::min({max - *count, stream->queue_count, size - stream->queue_head});
    std::copy_n(stream->queue.begin() + static_cast<ptrdiff_t>(stream->queue_head), run,
                samples + *count);
    *count += run;
    stream->queue_head = (stream->queue_head + run) % size;
    stream->queue_count -= run;
  }
  *dropped += stream->dropped;
  stream->dropped = 0;
  return stream->queue_count == 0 ? stream->failure : 0;
}

void alsa_stream_close(void* opaque) {
  close_stream(static_cast<alsa_stream*>(opaque));
}

// A clock-paced PCM (a file or null device) holds nothing that reaches a room.
uint32_t alsa_stream_held(void* opaque) {
  return static_cast<alsa_stream*>(opaque)->held.load();
}

// File and null PCMs (the tests' devices, or a user's) carry no sound through the air. A PCM
// that does not open now (a card busy elsewhere) is a real one.
bool alsa_acoustic(const platform_audio_entry& entry, platform_audio_direction direction) {
  platform_audio_alsa_quiet();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, entry.module.c_str(), stream_of(direction), SND_PCM_NONBLOCK) < 0)
    return true;
  const snd_pcm_type_t type = snd_pcm_type(pcm);
  snd_pcm_close(pcm);
  return type != SND_PCM_TYPE_FILE && type != SND_PCM_TYPE_NULL;
}

constexpr platform_audio_backend kAlsa{alsa_list,         alsa_probe,       alsa_guid_text,
                                       alsa_stream_open,  alsa_stream_read, alsa_stream_close,
                                       alsa_stream_held,  alsa_acoustic};

}  // namespace

const platform_audio_backend* platform_audio_alsa_backend() {
  return &kAlsa;
}

void platform_audio_alsa_fail_next_read_for_tests(int error) {
  injected_failure.store(error);
}

int platform_audio_alsa_pending_failure_for_tests() {
  return injected_failure.load();
}
