// shared/tunnel/klav_tunnel.cpp: the product tunnel layer (see klav_tunnel.h).
#include "shared/tunnel/klav_tunnel.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/mutex.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/message_queue.h"
#include "shared/misc/pointer_storage.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/timer/timer.h"

// Joins client tunnels to the server code that owns their calls, with one object per tunnel in a
// list behind the layer mutex. Incoming signalling, camera control, fast-update and destroy
// requests are copied into a message queue, and its thread calls the owner with no mutex held;
// incoming media skips the queue and goes straight to the channel's port. Outgoing media names its
// object by handle, copies the tunnel id under the mutex and sends after releasing it.
// klav_tunnel_init must run before the rest, since it sets up the mutexes, the handle store and
// the queue.
struct KlavTunnelChannel {
  KlavTunnelObject* object = nullptr;
  void* port_handle = nullptr;
  uint32_t packets_sent = 0;
  uint32_t packets_received = 0;
  uint32_t packets_without_port = 0;  // media received before the owner set the channel's port
  uint64_t last_fast_update_ms = 0;
  uint64_t fast_update_interval_ms = klav_tunnel_fast_update_interval_ms;
  // Set by a failed video send and cleared by the next dropped packet that carries the marker bit;
  // the other channels leave it at 0.
  uint8_t dropping = 0;
  uint8_t fast_update_seen = 0;  // no request yet: the first one always goes
};

// The audio, video and content values must stay equal to their mux ids 1 to 3, because
// klav_tunnel_on_data indexes the channels array with the mux id itself.
enum klav_tunnel_channel_index : uint32_t { channel_signalling, channel_audio, channel_video, channel_content };

// The layer mutex guards the fields. Two keys lead here: the tunnel's call-ups search by id, while
// media sends look up the handle, so neither holds an address that a destroy could leave dangling.
struct KlavTunnelObject {
  ListNode link;
  uint32_t handle = 0;
  TunnelSocket* tunnel = nullptr;  // never dereferenced here: tunnel_id names it
  // 0 means no tunnel, and channel_send then reports nothing sent.
  uint32_t tunnel_id = 0;
  // Null on an accepted tunnel until klav_tunnel_set_owner. Only the pointer is kept, so the table
  // must outlive the object.
  const KlavTunnelOwnerOps* owner = nullptr;
  uint32_t id = 0;
  void* owner_user = nullptr;
  uint32_t remote_address = 0;
  uint16_t remote_port = 0;
  KlavTunnelChannel channels[4];
  // A destroy request the full queue could not take: the queue thread hands
  // it to the owner after the message it is working on.
  uint8_t destroy_pending = 0;
  // Meaningful only while destroy_pending is set; a later held request overwrites it.
  uint32_t pending_reason = 0;
  TunnelMediaDestination* destinations[tunnel_destinations_per_tunnel] = {};
};

namespace {

// Kinds 3 and 4 are the layer's own work on its queue thread: refreshing an
// object's destinations after a connected call-up, and releasing the
// destinations of a destroyed object (so the two never overlap).
enum message_kind : uint32_t {
  message_byte = 0,
  message_data = 1,
  message_reason = 2,
  message_refresh = 3,
  message_release = 4,
};
// Lets klav_tunnel_destroy_object see that it runs inside an owner call-up, where waiting for room
// in the queue would block the one thread that empties it.
thread_local bool on_queue_thread = false;

struct klav_tunnel_settings {
  uint32_t enabled = 0;
  uint32_t tcp_fallback_allowed = 0;
  uint32_t maximum_objects = 0;
  uint32_t listen_parameter_1 = 0;
  uint32_t listen_parameter_2 = 0;
};

// The layer mutex guards the object list, the settings and the objects. unique_id_mutex guards
// next_id and the two counters where objects come and go, so klav_tunnel_get_counts can read them
// without the layer mutex.
struct klav_tunnel_module {
  platform_mutex mutex;
  platform_mutex unique_id_mutex;
  List objects;
  PointerStorage* handles = nullptr;
  const TunnelPortHandleOps* port_handles = nullptr;
  klav_tunnel_listen_fn listen = nullptr;
  klav_tunnel_count_fn count = nullptr;
  klav_tunnel_settings settings;
  uint32_t next_id = 1;
  uint32_t created = 0;
  uint32_t destroyed = 0;
  MessageQueue* queue = nullptr;
  // Lives in the module because each accepted tunnel is given its address, so it has to outlast
  // them.
  TunnelOwnerOps tunnel_owner = {};
};

klav_tunnel_module& layer() {
  // Never freed: tunnel threads may call in until the process ends.
  static klav_tunnel_module* module = new klav_tunnel_module;
  return *module;
}

void lock() { debug_pthread_mutex_lock(&layer().mutex, __FILE__, __LINE__); }
void unlock() { debug_pthread_mutex_unlock(&layer().mutex, __FILE__, __LINE__); }

// type_identity_t keeps the format out of template deduction: Args comes from the arguments alone,
// and the format is then converted to match them.
template <typename... Args>
void klav_log(int32_t level, print_format<std::type_identity_t<Args>...> format, const Args&... arguments) {
  log_output_print_typed<Args...>(-1, level, format, arguments...);
}

// The id travels in the pointer's own bits and is never dereferenced: id 7 becomes the pointer
// value 7, and id_of turns it back into 7.
void* user_of(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t id_of(void* user) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)); }

// Caller holds the layer mutex.
KlavTunnelObject* find_by_id(uint32_t id) {
  klav_tunnel_module& module = layer();
  for (auto* object = static_cast<KlavTunnelObject*>(list_first(&module.objects)); object != nullptr;
       object = static_cast<KlavTunnelObject*>(list_next(&module.objects, &object->link))) {
    if (object->id == id) return object;
  }
  return nullptr;
}

// Caller holds the layer mutex, and the result is good only while it is held. 0 is the value of an
// object without a handle, so it is never looked up.
KlavTunnelObject* find_by_handle(uint32_t handle) {
  if (handle == 0) return nullptr;
  return static_cast<KlavTunnelObject*>(pointer_storage_get(layer().handles, handle));
}

// Unsigned subtraction stays right when created wraps: 2 created after the wrap less 0xFFFFFFFF
// destroyed gives 3.
uint32_t live_objects() { return layer().created - layer().destroyed; }

// Stores header and payload as one record, the header first, which is the layout
// klav_tunnel_queue_callup takes apart. It does not wait: false means the queue had no room, and
// the caller decides what to do with the loss.
bool post(const klav_tunnel_message& header, const uint8_t* payload, uint32_t length) {
  return message_queue_post2(layer().queue, payload, length, &header, sizeof(header)) != 0;
}

// The caller has checked that the owner and its fast_update are set. User and function are copied
// now, so the queue thread needs no object to make the call.
klav_tunnel_message byte_message(const KlavTunnelObject* object, uint8_t value) {
  klav_tunnel_message message{};
  message.kind = message_byte;
  message.user = object->owner_user;
  message.function = reinterpret_cast<void (*)()>(object->owner->fast_update);
  message.value = value;
  return message;
}

klav_tunnel_message reason_message(void* user, void (*function)(void*, uint32_t), uint32_t reason) {
  klav_tunnel_message message{};
  message.kind = message_reason;
  message.user = user;
  message.function = reinterpret_cast<void (*)()>(function);
  message.value = reason;
  return message;
}

// Whether a video fast update may go now (at most one per interval); records
// the time when it may. Caller holds the layer mutex.
bool video_fast_update_due(KlavTunnelChannel& channel) {
  const uint64_t now = timer_now();
  // Without fast_update_seen, a clock still at 400 would fail against 0 + 1000 and hold back the
  // very first request.
  if (channel.fast_update_seen != 0 && now < channel.last_fast_update_ms + channel.fast_update_interval_ms) {
    return false;
  }
  channel.fast_update_seen = 1;
  channel.last_fast_update_ms = now;
  return true;
}

// Caller holds the layer mutex.
void request_fast_update(KlavTunnelObject* object, uint32_t content) {
  // The queue thread calls the function without testing it, so a null one must be stopped before
  // it is posted.
  if (object->owner == nullptr || object->owner->fast_update == nullptr) return;
  // Only video is limited. The test on content comes first, so a content request neither waits for
  // the video interval nor restarts it.
  if (content == 0 && !video_fast_update_due(object->channels[channel_video])) return;
  (void)post(byte_message(object, static_cast<uint8_t>(content)), nullptr, 0);
}

void init_channels(KlavTunnelObject* object) {
  for (KlavTunnelChannel& channel : object->channels) {
    channel = KlavTunnelChannel{};
    channel.object = object;
  }
}

// Admission, id, handle and list entry of a new object; null when refused
// (`reason` says why). Caller holds the layer mutex.
KlavTunnelObject* admit(uint32_t* reason) {
  // The checks run before anything is allocated or numbered, so a refusal uses up no id and leaves
  // the counters alone.
  klav_tunnel_module& module = layer();
  if (module.settings.enabled == 0) {
    *reason = klav_tunnel_refused_disabled;
    return nullptr;
  }
  // The limit counts live objects: with a maximum of 2 and 2 alive, the third is refused until one
  // is destroyed. A maximum of 0 refuses all.
  if (live_objects() >= module.settings.maximum_objects) {
    *reason = klav_tunnel_refused_full;
    return nullptr;
  }
  auto* object = new (std::nothrow) KlavTunnelObject;
  if (object == nullptr) {
    klav_log(log_level_error, "Could not allocate KWE tunnel object");
    *reason = 9;
    return nullptr;
  }
  {
    debug_pthread_scoped_lock ids(&module.unique_id_mutex, __FILE__, __LINE__);
    object->id = module.next_id++;
    // After id 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so no object gets id 0,
    // whose user value would be a null pointer.
    if (module.next_id == 0) module.next_id = 1;
    module.created++;
  }
  object->handle = pointer_storage_add(module.handles, object);
  init_channels(object);
  list_append(&module.objects, &object->link, object);
  return object;
}

// The refresh of an object's enabled destinations. Queue thread.
void refresh_destinations(uint32_t id) {
  // Stays all null when the object was destroyed before its refresh message ran, and the loop
  // below then does nothing.
  TunnelMediaDestination* destinations[tunnel_destinations_per_tunnel] = {};
  uint32_t handle = 0;
  lock();
  KlavTunnelObject* object = find_by_id(id);
  if (object != nullptr) {
    // Copied so that refresh can be called without the layer mutex. The pointers stay good
    // meanwhile: a destroy elsewhere queues their release behind the message now running.
    std::memcpy(destinations, object->destinations, sizeof(destinations));
    handle = object->handle;
  }
  unlock();
  for (TunnelMediaDestination* destination : destinations) {
    if (destination != nullptr) (void)ts_destination_ops.refresh(destination, 0, 0, handle, 0);
  }
}

void release_destinations(TunnelMediaDestination* const* destinations) {
  for (uint32_t index = 0; index < tunnel_destinations_per_tunnel; ++index) {
    // An empty slot is a channel that was never enabled.
    if (destinations[index] == nullptr) continue;
    (void)ts_destination_ops.destroy(destinations[index]);
    (void)ts_destination_ops.context_release(destinations[index]);
  }
}

// Reads the object under the mutex, calls the tunnel without it to keep the lock order, then
// stores the result under it again. Enabling a channel twice returns the first destination, and an
// object without a tunnel gets null.
TunnelMediaDestination* enable_destination(KlavTunnelObject* object, uint32_t index, uint8_t mux_id,
                                           tunnel_destination_sink_fn send) {
  lock();
  TunnelSocket* tunnel = object->tunnel;
  const uint32_t handle = object->handle;
  TunnelMediaDestination* existing = object->destinations[index];
  unlock();
  if (tunnel == nullptr || existing != nullptr) return existing;
  // The tunnel is alive here: the owner enables from its listen function,
  // while the first GET's connection holds the tunnel.
  TunnelMediaDestination* destination = ts_enable_media_configuration(tunnel, index, mux_id, send, handle);
  lock();
  object->destinations[index] = destination;
  unlock();
  return destination;
}

// Called without the layer mutex, so the callback may call back into the layer.
void report_count(uint32_t created) {
  klav_tunnel_count_fn count = layer().count;
  if (count != nullptr) count(created, live_objects());
}

// Channel send toward the client: audio on send connection 0, the other
// channels through the tunnel's control path. Called without the layer mutex.
uint32_t channel_send(uint32_t tunnel_id, const void* bytes, uint32_t length, uint8_t mux_id, int media) {
  if (tunnel_id == 0) return 0;
  if (mux_id == klav_tunnel_mux_audio) return tunnel_socket_send_by_id(tunnel_id, bytes, length, mux_id, media, 0);
  return tunnel_socket_send_control_by_id(tunnel_id, bytes, length, mux_id, media);
}

// The tunnel id of the object (0 when gone), and counts a packet sent.
uint32_t tunnel_of_object(KlavTunnelObject* object) {
  lock();
  const uint32_t tunnel_id = object->tunnel_id;
  unlock();
  return tunnel_id;
}

void count_sent(uint32_t handle, uint32_t channel, uint32_t sent) {
  if (sent == 0) return;
  lock();
  // Looked up afresh because the send ran without the mutex and the object may have been destroyed
  // meanwhile. A nonzero `sent` counts as one packet, whatever its value.
  KlavTunnelObject* object = find_by_handle(handle);
  if (object != nullptr) object->channels[channel].packets_sent++;
  unlock();
}

// Media sends by handle: the object's tunnel id, copied under the mutex.
uint32_t tunnel_of_handle(uint32_t handle) {
  lock();
  KlavTunnelObject* object = find_by_handle(handle);
  const uint32_t tunnel_id = object != nullptr ? object->tunnel_id : 0;
  unlock();
  return tunnel_id;
}

// Destroy requests the full queue refused, handed over now. Queue thread.
void deliver_pending_destroys() {
  klav_tunnel_module& module = layer();
  // Each round takes one request, drops the mutex and calls the owner. The walk then starts again
  // from the head, because the owner normally destroys the object and the old list position would
  // be gone.
  for (;;) {
    void* user = nullptr;
    void (*function)(void*, uint32_t) = nullptr;
    uint32_t reason = 0;
    bool found = false;
    lock();
    for (auto* object = static_cast<KlavTunnelObject*>(list_first(&module.objects)); object != nullptr;
         object = static_cast<KlavTunnelObject*>(list_next(&module.objects, &object->link))) {
      if (object->destroy_pending == 0) continue;
      // Cleared before the owner is called, so each held request is delivered once and the loop
      // comes to an end.
      object->destroy_pending = 0;
      if (object->owner != nullptr) {
        user = object->owner_user;
        function = object->owner->destroy_request;
      }
      reason = object->pending_reason;
      found = true;
      break;
    }
    unlock();
    if (!found) return;
    if (function != nullptr) function(user, reason);
  }
}

}  // namespace

MessageQueue* klav_tunnel_init(UdpPortManager* port_manager, const TunnelPortHandleOps* port_handles) {
  klav_tunnel_module& module = layer();
  // A repeated call returns the running queue and changes nothing.
  if (module.queue != nullptr) return module.queue;
  debug_pthread_mutex_init(&module.mutex, "&klav_tunnel_mutex", __FILE__, __LINE__);
  debug_pthread_mutex_init(&module.unique_id_mutex, "&klav_tunnel_unique_id_mutex", __FILE__, __LINE__);
  list_init(&module.objects, __FILE__, __LINE__);
  module.handles = pointer_storage_new(klav_tunnel_handle_capacity);
  if (module.handles == nullptr) return nullptr;
  module.port_handles = port_handles;
  if (!tunnel_socket_init_with_port_handles(port_manager, 0, port_handles)) return nullptr;
  // The table is filled before the prefix is registered below, since a tunnel may arrive as soon
  // as the service name is known.
  module.tunnel_owner = TunnelOwnerOps{klav_tunnel_on_connected, klav_tunnel_on_data, nullptr, nullptr,
                                       klav_tunnel_on_teardown};
  module.settings = klav_tunnel_settings{};
  module.next_id = 1;
  module.created = module.destroyed = 0;
  message_queue_init();
  module.queue = message_queue_create_variable(nullptr, klav_tunnel_queue_callup, klav_tunnel_queue_bytes, __FILE__,
                                               __LINE__);
  if (module.queue == nullptr) return nullptr;
  if (!tunnel_socket_register_http_prefix(klav_tunnel_on_incoming, klav_tunnel_service_name)) return nullptr;
  return module.queue;
}

void klav_tunnel_configure(uint32_t enabled, uint32_t tcp_fallback_allowed, uint32_t maximum_objects,
                           uint32_t listen_parameter_1, uint32_t listen_parameter_2) {
  klav_tunnel_module& module = layer();
  lock();
  // The old settings are kept to spot a change from on to off. Configuring "off" a second time
  // asks no owner again.
  const klav_tunnel_settings before = module.settings;
  module.settings = klav_tunnel_settings{enabled, tcp_fallback_allowed, maximum_objects, listen_parameter_1,
                                         listen_parameter_2};
  if (before.tcp_fallback_allowed != 0 && tcp_fallback_allowed == 0) {
    klav_log(log_level_warning, "Media via TCP fall back has been disabled");
  }
  if (before.enabled != 0 && enabled == 0) {
    uint32_t asked = 0;
    for (auto* object = static_cast<KlavTunnelObject*>(list_first(&module.objects)); object != nullptr;
         object = static_cast<KlavTunnelObject*>(list_next(&module.objects, &object->link))) {
      if (object->owner == nullptr || object->owner->destroy_request == nullptr) continue;
      // Posting inside the walk cannot change the list, because the owner acts on the request
      // later, on the queue thread, and must take the mutex to remove its object.
      if (post(reason_message(object->owner_user, object->owner->destroy_request, 2), nullptr, 0)) {
        ++asked;
      } else {
        // Held requests count as asked too, since deliver_pending_destroys hands them over.
        object->destroy_pending = 1;
        object->pending_reason = 2;
        ++asked;
      }
    }
    klav_log(log_level_info, "Closed %u Tallowbridge connection%s as Tallowbridge no longer enabled", asked,
             asked > 1 ? "s" : "");
  }
  unlock();
}

void klav_tunnel_set_listen_function(klav_tunnel_listen_fn listen) {
  lock();
  layer().listen = listen;
  unlock();
}

void klav_tunnel_set_count_callback(klav_tunnel_count_fn count) {
  lock();
  layer().count = count;
  unlock();
}

KlavTunnelObject* klav_tunnel_create_object(const KlavTunnelOwnerOps* owner) {
  lock();
  uint32_t reason = 0;
  KlavTunnelObject* object = admit(&reason);
  // There is no owner_user yet: call-ups pass null until klav_tunnel_set_owner supplies one.
  if (object != nullptr) object->owner = owner;
  unlock();
  if (object != nullptr) report_count(1);
  return object;
}

// The pointer is dead on return. Whatever is still needed, the tunnel id and the destinations, is
// copied first, because the tunnel can only be torn down after the mutex is released.
void klav_tunnel_destroy_object(KlavTunnelObject* object, uint32_t reason) {
  if (object == nullptr) return;
  klav_tunnel_module& module = layer();
  lock();
  const uint32_t tunnel_id = object->tunnel_id;
  klav_tunnel_message release{};
  release.kind = message_release;
  TunnelMediaDestination* destinations[tunnel_destinations_per_tunnel] = {};
  std::memcpy(destinations, object->destinations, sizeof(destinations));
  // Leaving the list, leaving the handle store and the delete share one hold of the mutex, so no
  // lookup by id or handle can return a freed object.
  list_remove(&module.objects, &object->link);
  if (object->handle != 0) pointer_storage_remove(module.handles, object->handle);
  delete object;
  {
    debug_pthread_scoped_lock ids(&module.unique_id_mutex, __FILE__, __LINE__);
    module.destroyed++;
  }
  unlock();
  // After the object is gone: the tunnel's call-ups may run until it closes,
  // and they find no object for the id.
  if (tunnel_id != 0) tunnel_socket_teardown_by_id(tunnel_id, reason, __FILE__, __LINE__);
  // The destinations go on the queue thread, after any refresh queued for
  // them; they hold the tunnel until then.
  bool any = false;
  for (TunnelMediaDestination* destination : destinations) any = any || destination != nullptr;
  if (any) {
    if (on_queue_thread) {
      // Direct release keeps the order here: no refresh can be in progress on this thread, and one
      // still queued will find no object for its id.
      release_destinations(destinations);
    } else if (message_queue_post2_wait(module.queue, destinations, sizeof(destinations), &release, sizeof(release)) ==
               0) {
      klav_log(log_level_error, "Klav tunnel: could not post the release of its media destinations");
    }
  }
  report_count(0);
}

void klav_tunnel_close_tunnel(KlavTunnelObject* object) {
  lock();
  const uint32_t tunnel_id = object->tunnel_id;
  // Cleared before the teardown, so later sends see id 0 and a second close does nothing. The
  // object stays listed under its own id.
  object->tunnel = nullptr;
  object->tunnel_id = 0;
  unlock();
  if (tunnel_id != 0) tunnel_socket_teardown_by_id(tunnel_id, 3, __FILE__, __LINE__);
}

void klav_tunnel_set_owner(KlavTunnelObject* object, const KlavTunnelOwnerOps* owner, void* owner_user) {
  lock();
  // Both fields change under one hold, so a new message never pairs one owner's functions with
  // another's user value. Messages already queued carry the old pair, so the old user value must
  // stay valid until they have run.
  object->owner = owner;
  object->owner_user = owner_user;
  unlock();
}

void klav_tunnel_set_audio_handle(KlavTunnelObject* object, void* port_handle) {
  lock();
  // Until this is set, received audio is counted in packets_without_port and dropped. Delivery
  // uses a copy taken under the mutex, so a packet in progress may still reach the previous port
  // after this returns.
  object->channels[channel_audio].port_handle = port_handle;
  unlock();
}
void klav_tunnel_set_video_handle(KlavTunnelObject* object, void* port_handle) {
  lock();
  object->channels[channel_video].port_handle = port_handle;
  unlock();
}
void klav_tunnel_set_content_handle(KlavTunnelObject* object, void* port_handle) {
  lock();
  object->channels[channel_content].port_handle = port_handle;
  unlock();
}

uint32_t klav_tunnel_get_handle(KlavTunnelObject* object) {
  lock();
  const uint32_t handle = object->handle;
  unlock();
  return handle;
}

void klav_tunnel_enable_audio(KlavTunnelObject* object) {
  (void)enable_destination(object, 0, klav_tunnel_mux_audio, klav_tunnel_send_audio);
}
void klav_tunnel_enable_video(KlavTunnelObject* object) {
  (void)enable_destination(object, 1, klav_tunnel_mux_video, klav_tunnel_send_video);
}
void klav_tunnel_enable_content(KlavTunnelObject* object) {
  (void)enable_destination(object, 2, klav_tunnel_mux_content, klav_tunnel_send_content);
}

TunnelMediaDestination* klav_tunnel_get_destination(KlavTunnelObject* object, uint32_t index) {
  if (index >= tunnel_destinations_per_tunnel) return nullptr;
  lock();
  TunnelMediaDestination* destination = object->destinations[index];
  unlock();
  return destination;
}

uint32_t klav_tunnel_get_id(KlavTunnelObject* object) {
  lock();
  const uint32_t id = object->id;
  unlock();
  return id;
}

uint32_t klav_tunnel_get_tunnel_id(KlavTunnelObject* object) { return tunnel_of_object(object); }

uint32_t klav_tunnel_video_dropping(KlavTunnelObject* object) {
  lock();
  const uint32_t dropping = object->channels[channel_video].dropping;
  unlock();
  return dropping;
}

klav_tunnel_counts klav_tunnel_get_counts() {
  klav_tunnel_module& module = layer();
  // One hold covers both counters, so `live` always matches the other two: 7 created and 5
  // destroyed give 2.
  debug_pthread_scoped_lock ids(&module.unique_id_mutex, __FILE__, __LINE__);
  return klav_tunnel_counts{module.created, module.destroyed, module.created - module.destroyed};
}

uint32_t klav_tunnel_send_signalling(KlavTunnelObject* object, const void* bytes, uint32_t length) {
  const uint32_t sent = channel_send(tunnel_of_object(object), bytes, length, klav_tunnel_mux_signalling, 0);
  if (sent != 0) {
    lock();
    object->channels[channel_signalling].packets_sent++;
    unlock();
  }
  return sent;
}

uint32_t klav_tunnel_send_fast_update(KlavTunnelObject* object, uint32_t content) {
  // Any nonzero content sends 'c', not just 1.
  const char text = content != 0 ? 'c' : 'v';
  return channel_send(tunnel_of_object(object), &text, 1, klav_tunnel_mux_fast_update, 0);
}

uint32_t klav_tunnel_send_codec_switch(KlavTunnelObject* object, uint32_t codec) {
  // The texts the client knows: "3" H.263, "4" H.264.
  static constexpr struct {
    uint32_t codec;
    char text;
  } switches[] = {{1, '3'}, {8, '4'}};
  // Codec 8 matches the second entry and sends '4'. Codec 5 matches none and returns 0 without
  // touching the tunnel, which looks the same to the caller as a failed send.
  for (const auto& entry : switches) {
    if (entry.codec == codec) return channel_send(tunnel_of_object(object), &entry.text, 1, klav_tunnel_mux_codec_switch, 0);
  }
  return 0;
}

int klav_tunnel_send_audio(uint32_t handle, const uint8_t* packet, uint32_t length) {
  const uint32_t sent = channel_send(tunnel_of_handle(handle), packet, length, klav_tunnel_mux_audio, 1);
  count_sent(handle, channel_audio, sent);
  return sent != 0 ? 1 : 0;
}

// If the first of three packets fails, dropping is set and a fast update requested. The second is
// discarded, the third carries the marker and is discarded too but clears dropping, and the next
// frame's first packet is sent. Discarded packets return 0.
int klav_tunnel_send_video(uint32_t handle, const uint8_t* packet, uint32_t length) {
  lock();
  KlavTunnelObject* object = find_by_handle(handle);
  if (object == nullptr) {
    unlock();
    return 0;
  }
  KlavTunnelChannel& channel = object->channels[channel_video];
  if (channel.dropping != 0) {
    // The rest of a frame whose start was lost is useless; its last packet
    // (the marker) ends the drop, and the next frame goes out.
    if (rtp_marker_bit(packet, length) != 0) channel.dropping = 0;
    unlock();
    return 0;
  }
  const uint32_t tunnel_id = object->tunnel_id;
  unlock();
  const uint32_t sent = channel_send(tunnel_id, packet, length, klav_tunnel_mux_video, 1);
  lock();
  // The earlier pointer and channel reference ended with the first unlock; a destroy may have run
  // during the send.
  object = find_by_handle(handle);
  if (object != nullptr) {
    KlavTunnelChannel& after = object->channels[channel_video];
    if (sent != 0) {
      after.packets_sent++;
    } else {
      after.dropping = 1;
      // Shares the one-per-interval limit with the client's own 'v' requests, so a run of failed
      // frames does not flood the owner.
      request_fast_update(object, 0);
    }
  }
  unlock();
  return sent != 0 ? 1 : 0;
}

int klav_tunnel_send_content(uint32_t handle, const uint8_t* packet, uint32_t length) {
  const uint32_t sent = channel_send(tunnel_of_handle(handle), packet, length, klav_tunnel_mux_content, 1);
  if (sent == 0) std::printf("unable to send content packet\n");
  count_sent(handle, channel_content, sent);
  return sent != 0 ? 1 : 0;
}

// Returns 1 when the tunnel is accepted, or 0 with `reason` filled in. The listen function and
// settings are copied under the mutex so that both can be used after it is released.
int klav_tunnel_on_incoming(TunnelSocket* tunnel, uint32_t remote_address, uint16_t remote_port, uint32_t* reason) {
  klav_tunnel_module& module = layer();
  lock();
  klav_tunnel_listen_fn listen = module.listen;
  if (listen == nullptr) {
    unlock();
    klav_log(log_level_error, "No listen function supplied to KWE tunnel");
    *reason = 9;
    return 0;
  }
  KlavTunnelObject* object = admit(reason);
  const klav_tunnel_settings settings = module.settings;
  unlock();
  if (object == nullptr) return 0;
  report_count(1);
  // The tunnel's id, read before the layer mutex is taken again (lock order).
  const uint32_t tunnel_id = tunnel_socket_id(tunnel);
  lock();
  object->tunnel = tunnel;
  object->tunnel_id = tunnel_id;
  object->owner = nullptr;
  object->remote_address = remote_address;
  object->remote_port = remote_port;
  const uint32_t id = object->id;
  unlock();
  // Comes after the object holds its tunnel id, so the first call-up finds it complete, and before
  // listen, which may already use the tunnel.
  tunnel_socket_set_owner(tunnel, &module.tunnel_owner, user_of(id));
  // Runs without the layer mutex because the listener calls back in to set the owner and enable
  // channels. Parameter 2 is passed before parameter 1, as klav_tunnel_listen_fn declares.
  listen(object, remote_address, remote_port, settings.listen_parameter_2, settings.listen_parameter_1);
  return 1;
}

int klav_tunnel_on_connected(void* user, uint32_t tcp_mode) {
  lock();
  KlavTunnelObject* object = find_by_id(id_of(user));
  // Only a known object can be refused. A call-up for an id already destroyed returns 1 and queues
  // nothing.
  const bool refused = object != nullptr && tcp_mode != 0 && layer().settings.tcp_fallback_allowed == 0;
  unlock();
  if (refused) {
    klav_log(log_level_warning, "Call ended: Media tunelling via TCP disabled");
    return 0;
  }
  // This runs under the tunnel's mutex, before the tunnel counts as
  // connected: the destinations are refreshed later, on the queue thread
  // (a second connected call-up, after "use_tcp", refreshes them again).
  if (object != nullptr) {
    klav_tunnel_message refresh{};
    refresh.kind = message_refresh;
    // Carries the id, not the address, so a refresh that runs after the destroy finds nothing to
    // do.
    refresh.value = id_of(user);
    if (!post(refresh, nullptr, 0)) klav_log(log_level_warning, "Klav tunnel: queue full, media routes not refreshed");
  }
  return 1;
}

// Runs on the tunnel's receiving thread. Owner messages are queued under the mutex, while for
// media only the port handle is copied there and the packet is delivered after the unlock.
void klav_tunnel_on_data(void* user, const uint8_t* payload, uint32_t length, uint8_t mux_id, uint32_t remote_address,
                         uint16_t remote_port, uint32_t local_address, uint16_t local_port) {
  klav_tunnel_module& module = layer();
  void* port_handle = nullptr;
  lock();
  KlavTunnelObject* object = find_by_id(id_of(user));
  if (object == nullptr) {
    unlock();
    return;
  }
  switch (mux_id) {
    case klav_tunnel_mux_signalling:
    case klav_tunnel_mux_fecc:
      if (object->owner != nullptr) {
        klav_tunnel_message message{};
        message.kind = message_data;
        message.user = object->owner_user;
        message.function = reinterpret_cast<void (*)()>(mux_id == klav_tunnel_mux_signalling ? object->owner->signalling
                                                                                               : object->owner->fecc);
        message.remote_address = remote_address;
        message.remote_port = remote_port;
        message.local_address = local_address;
        message.local_port = local_port;
        // A null function means the owner does not take this channel, and the payload is dropped
        // without a warning.
        if (message.function != nullptr && !post(message, payload, length)) {
          klav_log(log_level_warning, "Klav tunnel %u: queue full, mux %u message lost", object->id,
                   static_cast<uint32_t>(mux_id));
        }
      }
      // Counts what arrived, even with no owner or a full queue. Camera control has no channel
      // entry and is not counted.
      if (mux_id == klav_tunnel_mux_signalling) object->channels[channel_signalling].packets_received++;
      break;
    case klav_tunnel_mux_audio:
    case klav_tunnel_mux_video:
    case klav_tunnel_mux_content: {
      KlavTunnelChannel& channel = object->channels[mux_id];  // channel index = mux id for media
      channel.packets_received++;
      port_handle = channel.port_handle;
      if (port_handle == nullptr || module.port_handles == nullptr || module.port_handles->deliver == nullptr) {
        channel.packets_without_port++;
        klav_log(log_level_warning, "Klav tunnel %u: no port for mux %u, dropped a packet of %u bytes", object->id,
                 static_cast<uint32_t>(mux_id), length);
      }
      break;
    }
    case klav_tunnel_mux_fast_update:
      // The length test guards the read of the first byte. Texts other than 'v' and 'c' are
      // ignored.
      if (length > 0 && payload[0] == 'v') request_fast_update(object, 0);
      if (length > 0 && payload[0] == 'c') request_fast_update(object, 1);
      break;
    default:
      break;
  }
  unlock();
  // port_handle is still null for the non-media channels, so they skip this step.
  if (port_handle != nullptr && module.port_handles != nullptr && module.port_handles->deliver != nullptr) {
    module.port_handles->deliver(port_handle, payload, length, remote_address, remote_port);
  }
}

// Asks the owner to destroy the object and leaves it in the list. With no owner, or none that
// takes destroy requests, nothing is queued or held.
void klav_tunnel_on_teardown(void* user, uint32_t reason) {
  lock();
  KlavTunnelObject* object = find_by_id(id_of(user));
  if (object == nullptr) {
    unlock();
    klav_log(log_level_warning, "Kwe tunnel ignoring remote teardown message: No object associated with handle.");
    return;
  }
  // This is the tunnel's closed call-up, under the tunnel's mutex, which the
  // queue thread may need to drain (its owner's destroy tears the tunnel
  // down): waiting for room here could wait forever. A full queue leaves the
  // request with the object, and the queue thread delivers it next.
  if (object->owner != nullptr && object->owner->destroy_request != nullptr &&
      !post(reason_message(object->owner_user, object->owner->destroy_request, reason), nullptr, 0)) {
    // Set under the same hold of the mutex as the failed post. A full queue still has messages to
    // run, and each of them ends by looking for held requests.
    object->destroy_pending = 1;
    object->pending_reason = reason;
    klav_log(log_level_warning, "Kwe tunnel %u: queue full, destroy request held for the queue thread", object->id);
  }
  unlock();
}

void klav_tunnel_queue_callup(void* /*user*/, void* data, uint32_t length) {
  // Set on each call because the layer sees its queue thread for the first time here; repeating it
  // has no effect.
  on_queue_thread = true;
  if (length < sizeof(klav_tunnel_message)) {
    klav_log(log_level_error, "Klav tunnel message shorter than header");
    deliver_pending_destroys();
    return;
  }
  klav_tunnel_message message{};
  // Copied out rather than read in place, so the record needs no particular alignment.
  std::memcpy(&message, data, sizeof(message));
  const uint8_t* payload = static_cast<const uint8_t*>(data) + sizeof(message);
  switch (message.kind) {
    case message_byte:
      // Each cast must restore the exact type the function had when the message was built, since
      // calling it through any other type is undefined.
      reinterpret_cast<void (*)(void*, uint8_t)>(message.function)(message.user, static_cast<uint8_t>(message.value));
      break;
    case message_data:
      // The owner gets the length without the header: a record of header plus 100 bytes is passed
      // on as 100. The ports were widened from 16 bits when stored, so narrowing them loses
      // nothing.
      reinterpret_cast<void (*)(void*, const uint8_t*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t)>(
          message.function)(message.user, payload, length - static_cast<uint32_t>(sizeof(message)),
                            message.remote_address, static_cast<uint16_t>(message.remote_port),
                            message.local_address, static_cast<uint16_t>(message.local_port));
      break;
    case message_reason:
      reinterpret_cast<void (*)(void*, uint32_t)>(message.function)(message.user, message.value);
      break;
    case message_refresh:
      refresh_destinations(message.value);
      break;
    case message_release:
      // Only a payload of exactly one full pointer array is accepted. The subtraction cannot wrap,
      // because shorter records were turned away above.
      if (length - sizeof(message) == sizeof(TunnelMediaDestination*) * tunnel_destinations_per_tunnel) {
        TunnelMediaDestination* destinations[tunnel_destinations_per_tunnel];
        std::memcpy(destinations, payload, sizeof(destinations));
        release_destinations(destinations);
      }
      break;
    default:
      break;
  }
  // Held requests skip the queue altogether, so they get through even while it stays full.
  deliver_pending_destroys();
}

uint32_t rtp_marker_bit(const uint8_t* packet, uint32_t length) {
  // A second byte of 0xE0 gives 1 and 0x60 gives 0. A packet too short to have the byte counts as
  // unmarked, so it does not end a video drop.
  return length < 2 ? 0 : static_cast<uint32_t>(packet[1] >> 7);
}

uint32_t rtp_timestamp(const uint8_t* packet, uint32_t length) {
  if (length < 8) return 0;
  // Bytes 00 01 02 03 give 0x00010203, or 66051. The casts come before the shifts because a byte
  // of 0x80 or more, promoted to int, would reach the sign bit when shifted by 24.
  return static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
         static_cast<uint32_t>(packet[6]) << 8 | packet[7];
}
