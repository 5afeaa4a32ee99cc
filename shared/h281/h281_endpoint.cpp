// The endpoints: their sockets, the start-up exchange and the sending
// operations, the socket receiver's call-ups that parse what arrives, and the
// FECC queue that hands it to the listeners.
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "shared/encryption_support/host_rtp_encryption.h"
#include "shared/encryption_support/rtp_crypto_params.h"
#include "shared/h281/h281.h"
#include "shared/h281/h281_internal.h"
#include "shared/misc/message_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/socket_receiver.h"

namespace {

// Start-up frames go out this many times each: they travel over UDP unanswered.
constexpr uint32_t kStartupRepeat = 3;

// The module's whole state. The mutex guards both tables and the receiver pointer; the queue
// pointer is set once in init and only read afterwards. endpoints and entries are separate tables
// because an entry outlives its endpoint's listening: it stays taken until the receiver reports
// the socket stopped.
struct H281Module {
  platform_mutex mutex;
  std::atomic<bool> initialised{false};  // set once, at the end of a successful init
  H281Endpoint endpoints[h281_max_endpoints];
  H281ReceiveEntry entries[h281_max_endpoints];
  MessageQueue* queue = nullptr;
  SocketReceiver* receiver = nullptr;  // null once the receiver reported its end
  // Set by feccQueueHandler just before it dispatches a message and compared by
  // message_is_current. Only that one thread touches it, so it needs no lock.
  uint32_t current_generation = 0;     // the FECC queue thread's own
};

// Never freed: the receiver's and the queue's threads may outlive main.
H281Module& module() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once. The mutex inside still needs init before module_lock may be used.
  static H281Module* state = new H281Module;
  return *state;
}

// Holds the module mutex for one scope, so every early return releases it. Callers pass their own
// __LINE__, so the debug mutex sees the line that took the lock rather than a line in this class.
class module_lock {
 public:
  explicit module_lock(unsigned line) : line_(line) {
    debug_pthread_mutex_lock(&module().mutex, __FILE__, line_);
  }
  ~module_lock() { debug_pthread_mutex_unlock(&module().mutex, __FILE__, line_); }
  // A copy would unlock the mutex a second time, so copying is ruled out.
  module_lock(const module_lock&) = delete;
  module_lock& operator=(const module_lock&) = delete;

 private:
  unsigned line_;
};

// Listener slots a caller left empty do nothing, so no call site checks for null.
void ignore_receive(void*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void ignore_request(void*) {}
void ignore_data(void*, const char*, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void ignore_status(void*, bool, bool) {}

// Returns a copy of the caller's table with the empty slots filled. The caller's struct need not
// outlive the call, but whatever its user value points to is still the caller's to keep alive.
H281ListenerA complete(const H281ListenerA* listener) {
  H281ListenerA table = listener != nullptr ? *listener : H281ListenerA{};
  if (table.onReceive == nullptr) table.onReceive = ignore_receive;
  if (table.onCapabilitiesRequest == nullptr) table.onCapabilitiesRequest = ignore_request;
  if (table.onClientListRequest == nullptr) table.onClientListRequest = ignore_request;
  return table;
}
H281ListenerB complete(const H281ListenerB* listener) {
  H281ListenerB table = listener != nullptr ? *listener : H281ListenerB{};
  if (table.onData == nullptr) table.onData = ignore_data;
  if (table.onStatus == nullptr) table.onStatus = ignore_status;
  return table;
}

// An allocated endpoint of ours (the handle may be anything a caller passes).
// Under the lock.
H281Endpoint* endpoint_of(H281EndpointHandle handle) {
  // The range test comes first, so the allocated flag is only read from inside the table and a
  // null or foreign pointer yields nullptr. The result holds only while the lock is held, since
  // another thread may deallocate the endpoint afterwards.
  H281Module& state = module();
  if (handle < std::begin(state.endpoints) || handle >= std::end(state.endpoints)) return nullptr;
  return handle->allocated ? handle : nullptr;
}

// Resetting the variable makes a second call harmless. deallocateEndpoint relies on this when it
// closes sockets that the stop helpers may already have closed.
void close_socket(platform_socket* socket) {
  if (*socket != platform_socket_none) (void)platform_socket_close(*socket);
  *socket = platform_socket_none;
}

// Under the lock. The receive pair is the endpoint's own only while it is not
// handed to the receiver.
bool open_receive_pair(H281Endpoint* endpoint) {
  // A pair is reused only when both halves exist. After a stop the receive half is gone, so
  // whatever is left is closed and a fresh pair is opened.
  if (endpoint->receive_socket != platform_socket_none &&
      endpoint->companion_socket != platform_socket_none)
    return true;
  // While receive_entry is set the socket belongs to the receiver, and closing it here would pull
  // it away from the receiver's thread.
  if (endpoint->receive_entry == nullptr) close_socket(&endpoint->receive_socket);
  close_socket(&endpoint->companion_socket);
  platform_socket first = platform_socket_none;
  platform_socket second = platform_socket_none;
  // Results go into locals first, so a failure leaves the endpoint with no sockets instead of half
  // a pair.
  if (network_udp_port_pair(&first, &second, 1) != 1) {
    h281_log(log_level_error, "Failed to open H281 RX socket");
    return false;
  }
  endpoint->receive_socket = first;
  endpoint->companion_socket = second;
  return true;
}

// Keeps a socket that is already open, so one obtained early through getSockets is the same one
// startTransmitting later sends from.
bool open_transmit_socket(H281Endpoint* endpoint) {
  if (endpoint->transmit_socket != platform_socket_none) return true;
  endpoint->transmit_socket = network_udp_socket_parity(1);
  if (endpoint->transmit_socket != platform_socket_none) return true;
  h281_log(log_level_error, "Failed to open H281 TX socket");
  return false;
}

// Builds one frame with the endpoint's RTP fields and terminal and sends it
// `repeat` times. Under the lock.
template <typename Build>
bool send_frame(H281Endpoint* endpoint, uint32_t repeat, Build build) {
  // The null test lets callers pass the result of endpoint_of unchecked. A repeat count of 0
  // counts as nothing sent and uses up no sequence number.
  if (endpoint == nullptr || !endpoint->transmitting || repeat == 0) return false;
  uint8_t buffer[h281_send_buffer_bytes];
  const h281_rtp_fields rtp{endpoint->sequence, endpoint->ssrc, endpoint->payload_type};
  // The builder gets only values copied from the endpoint, so the callers' lambdas differ just in
  // which H281::build function they call. A return of 0 means the buffer holds nothing usable.
  uint32_t length = build(buffer, static_cast<uint32_t>(sizeof buffer), rtp, endpoint->framing,
                          endpoint->terminal);
  if (length == 0) {
    // An empty datagram would tell the peer nothing: send none at all.
    ++h281_module_counters().frames_not_built;
    h281_log(log_level_warning,
             "Frame too big for the %u-byte send buffer on handle %08X, not sent",
             h281_send_buffer_bytes, h281_handle_text(endpoint));
    return false;
  }
  // Advanced once per built frame, not once per copy: with repeat 3 the peer gets three datagrams
  // with the same sequence number. The number is spent even if encrypting or sending then fails.
  ++endpoint->sequence;
  if (rtp_crypto_params_is_enabled(&endpoint->transmit_key)) {
    // Without a context (no cipher pool) the frame goes out unprotected.
    if (host_rtp_encryption_context* context = host_rtp_encryption_create()) {
      (void)host_rtp_encryption_configure(context, &endpoint->transmit_key);
      // The buffer is protected in place and its length may change, so the send below must use the
      // new length. The context lives for this one frame only.
      const uint32_t protected_length = host_rtp_encryption_encrypt(buffer, length, context);
      host_rtp_encryption_destroy(context);
      if (protected_length == 0 || protected_length > sizeof buffer) return false;
      length = protected_length;
    }
  }
  // A negative result is the failure case, and the callers see it as false.
  return network_send_to_address_repeat(endpoint->transmit_socket, buffer, length,
                                        endpoint->remote_address, endpoint->remote_port,
                                        repeat) >= 0;
}

bool send_capabilities_reply(H281Endpoint* endpoint, uint32_t repeat) {
  return send_frame(endpoint, repeat,
                    [](uint8_t* out, uint32_t size, h281_rtp_fields rtp, h281_framing framing,
                       h224_terminal source) {
                      return H281::buildCapabilitiesResponse(out, size, rtp, framing, source);
                    });
}

bool send_client_list_reply(H281Endpoint* endpoint, uint32_t repeat) {
  // Read before send_frame has done its null test, so this line needs its own. The flag is
  // captured by value and decides whether the reply lists the string client.
  const bool string_client = endpoint != nullptr && endpoint->string_client;
  return send_frame(endpoint, repeat,
                    [string_client](uint8_t* out, uint32_t size, h281_rtp_fields rtp,
                                    h281_framing framing, h224_terminal source) {
                      return H281::buildClientListResponse(out, size, rtp, framing, source,
                                                           string_client);
                    });
}

bool send_client_list_request(H281Endpoint* endpoint, uint32_t repeat) {
  return send_frame(endpoint, repeat,
                    [](uint8_t* out, uint32_t size, h281_rtp_fields rtp, h281_framing framing,
                       h224_terminal source) {
                      return H281::buildClientListCommand(out, size, rtp, framing, source);
                    });
}

// Once both directions run. Under the lock.
void send_startup_exchange(H281Endpoint* endpoint) {
  (void)send_client_list_reply(endpoint, kStartupRepeat);
  (void)send_capabilities_reply(endpoint, kStartupRepeat);
  // The list is asked for once per transmit session: client_list_requested is cleared in
  // startTransmitting, client_list_received in startListening. Restarting only the listening side
  // therefore repeats the two replies but not the request.
  if (endpoint->string_client && !endpoint->client_list_received &&
      !endpoint->client_list_requested) {
    (void)send_client_list_request(endpoint, kStartupRepeat);
    endpoint->client_list_requested = true;
  }
}

// Under the lock: the socket to take out of the receiver once the lock is
// released (or none). The receiver keeps the socket until it calls
// onListeningStopped, which closes it; the endpoint lets go of it now.
platform_socket stop_listening_locked(H281Endpoint* endpoint) {
  // An endpoint that is not listening keeps its sockets here, because a pair opened by getSockets
  // is still its own. deallocateEndpoint closes that pair itself.
  if (!endpoint->listening) return platform_socket_none;
  close_socket(&endpoint->companion_socket);
  const platform_socket handed = endpoint->receive_socket;
  endpoint->receive_socket = platform_socket_none;
  // Letting go of the entry makes onDataReceived ignore datagrams still arriving on the old
  // socket. The entry itself stays in use until onListeningStopped clears it, so no other endpoint
  // can take it over too early.
  endpoint->receive_entry = nullptr;
  endpoint->listening = false;
  return handed;
}

// A transmit socket opened by getSockets on an endpoint that is not transmitting is left open by
// the early return.
void stop_transmitting_locked(H281Endpoint* endpoint) {
  if (!endpoint->transmitting) return;
  endpoint->transmitting = false;
  close_socket(&endpoint->transmit_socket);
}

// Must be called with the lock released; it takes the lock only to read the receiver pointer. The
// handle is used for the log text alone, so it may already be deallocated.
void remove_from_receiver(H281EndpointHandle handle, platform_socket socket) {
  if (socket == platform_socket_none) return;
  SocketReceiver* receiver = nullptr;
  {
    module_lock lock(__LINE__);
    receiver = module().receiver;
  }
  socket_receiver_remove_socket(receiver, socket);
  h281_log(log_level_trace, "Stopped listening on handle %08X", h281_handle_text(handle));
}

// --- Received frames to the FECC queue ---

struct post_target {
  // Lives on the stack of onDataReceived for the length of one parse. Both values were read under
  // the lock, so every message of a packet carries the generation that was current when the packet
  // was accepted.
  H281Endpoint* endpoint;
  uint32_t generation;
};

// Runs on the receiver's thread, once for each message found in a packet, without the module lock.
// It stamps the message with its endpoint and generation so the queue's thread can tell later
// whether the endpoint is still the same one.
void post_to_queue(void* context, FeccMessage* message) {
  const auto* target = static_cast<const post_target*>(context);
  message->endpoint = target->endpoint;
  message->generation = target->generation;
  // Only the used part of the record is posted, so short messages take little of the 2880-byte
  // queue. When the post fails the message is counted and dropped, and the receiver's thread
  // carries on without waiting.
  if (message_queue_post(module().queue, message, fecc_message_bytes(*message)) != 1) {
    ++h281_module_counters().queue_full;
    h281_log(log_level_warning, "FECC queue full, message %u dropped", message->type);
    return;
  }
  ++h281_module_counters().messages_posted;
}

// --- The endpoint's own interface, on the FECC queue's thread ---

// Under the lock: false for a message whose endpoint was deallocated since.
bool message_is_current(const H281Endpoint* endpoint) {
  // Both tests are needed. A slot may be free, or it may have been given out again: a message
  // stamped with generation 4 is stale once deallocation has moved the slot to 5, even if the slot
  // is allocated again.
  if (endpoint->allocated && endpoint->generation == module().current_generation) return true;
  ++h281_module_counters().stale_messages;
  return false;
}

void endpoint_on_receive(H281Endpoint* endpoint, const FeccMessage& message) {
  H281ListenerA listener;
  {
    module_lock lock(__LINE__);
    if (!message_is_current(endpoint)) return;
    // The table is copied under the lock and called after it is released, so a slow listener does
    // not block other threads and may itself call the module's operations. The callback can still
    // run while another thread deallocates the endpoint.
    listener = endpoint->listener_a;
  }
  listener.onReceive(listener.user, message.action, message.pan, message.tilt, message.zoom,
                     message.focus, message.timeout);
}

// A request is answered here while transmitting, else passed to listener A.
template <typename Reply, typename Forward>
void endpoint_on_request(H281Endpoint* endpoint, const char* what, Reply reply, Forward forward) {
  // The transmitting flag is tested and the reply sent under one lock, so the transmit socket
  // cannot be closed in between. The result of the reply is ignored: if sending fails, listener A
  // is not asked instead.
  H281ListenerA listener;
  {
    module_lock lock(__LINE__);
    if (!message_is_current(endpoint)) return;
    if (endpoint->transmitting) {
      h281_log(log_level_trace, "Sending automatic reply to %s", what);
      (void)reply(endpoint, 1);
      return;
    }
    listener = endpoint->listener_a;
  }
  forward(listener);
}

void endpoint_on_capabilities_request(H281Endpoint* endpoint, const FeccMessage&) {
  endpoint_on_request(
      endpoint, "capabilities request", send_capabilities_reply,
      [](const H281ListenerA& listener) { listener.onCapabilitiesRequest(listener.user); });
}

void endpoint_on_client_list_request(H281Endpoint* endpoint, const FeccMessage&) {
  endpoint_on_request(
      endpoint, "client list request", send_client_list_reply,
      [](const H281ListenerA& listener) { listener.onClientListRequest(listener.user); });
}

void endpoint_on_status(H281Endpoint* endpoint, const FeccMessage& message) {
  H281ListenerB listener;
  {
    module_lock lock(__LINE__);
    if (!message_is_current(endpoint)) return;
    // Stored before the listener runs, so clientListReceived and peerHasStringClient already give
    // the new answer inside onStatus. It also keeps a later start-up exchange from asking again
    // while listening goes on.
    endpoint->client_list_received = true;
    endpoint->peer_has_string_client = message.has_string_client != 0;
    listener = endpoint->listener_b;
  }
  listener.onStatus(listener.user, message.has_fecc != 0, message.has_string_client != 0);
}

void endpoint_on_data(H281Endpoint* endpoint, const FeccMessage& message) {
  H281ListenerB listener;
  {
    module_lock lock(__LINE__);
    if (!message_is_current(endpoint)) return;
    listener = endpoint->listener_b;
  }
  // text points into the handler's local record and is valid only during the call. A listener that
  // needs it later must copy it.
  listener.onData(listener.user, message.text, message.text_length, message.source.mcu,
                  message.source.terminal, message.destination.mcu, message.destination.terminal);
}

using endpoint_operation = void (*)(H281Endpoint*, const FeccMessage&);
// By message type, from fecc_message_camera_action (1).
constexpr endpoint_operation kEndpointOperations[] = {
    endpoint_on_receive,
    endpoint_on_capabilities_request,
    endpoint_on_client_list_request,
    endpoint_on_status,
    endpoint_on_data,
};

}  // namespace

// Kept outside H281Module, so counting does not need the module lock and works before init.
h281_counters& h281_module_counters() {
  static h281_counters counters;
  return counters;
}

// Registers the category on the first call and returns the same number afterwards.
int32_t h281_log_category() {
  static const int32_t category = log_output_register_category("H.281");
  return category;
}

// One attempt per process. If a step fails, result stays false and later calls return false
// without trying again, and the other operations keep refusing because initialised was not set.
bool H281::init() {
  static std::once_flag once;
  static bool result = false;
  std::call_once(once, [] {
    H281Module& state = module();
    (void)h281_log_category();
    // The mutex comes first because the receiver's call-ups and every operation lock it.
    if (debug_pthread_mutex_init(&state.mutex, "&H281::H281Mutex", __FILE__, __LINE__) != 0) {
      h281_log(log_level_error, "Failed to init H281Mutex mutex");
      return;
    }
    for (uint32_t i = 0; i < h281_max_endpoints; ++i) {
      H281Endpoint& endpoint = state.endpoints[i];
      endpoint.allocated = false;
      endpoint.generation = 0;
      endpoint.transmit_socket = endpoint.receive_socket = endpoint.companion_socket =
          platform_socket_none;
      endpoint.receive_entry = nullptr;
      state.entries[i] = H281ReceiveEntry{};
    }
    message_queue_init();
    // The queue must exist before the receiver does, because onDataReceived posts into it through
    // parseMessage.
    state.queue = message_queue_create_variable(nullptr, &H281::feccQueueHandler,
                                                h281_fecc_queue_bytes, __FILE__, __LINE__);
    if (state.queue == nullptr) {
      h281_log(log_level_error, "Failed to create FECC message queue");
      return;
    }
    state.receiver = socket_receiver_create(h281_max_endpoints, &H281::onDataReceived,
                                            &H281::onListeningStopped, &H281::onReceiverDestroyed);
    if (state.receiver == nullptr) {
      h281_log(log_level_error, "Failed to create socket receiver");
      return;
    }
    // Set last: the operations test this flag without the lock, and a thread that reads true also
    // sees the finished mutex, queue and receiver.
    state.initialised = true;
    result = true;
  });
  return result;
}

H281EndpointHandle H281::allocateEndpoint(const H281ListenerA* listener_a,
                                          const H281ListenerB* listener_b, h281_framing framing,
                                          bool string_client, uint8_t terminal_mcu,
                                          uint8_t terminal_number) {
  H281Module& state = module();
  if (!state.initialised) return nullptr;
  H281Endpoint* endpoint = nullptr;
  {
    module_lock lock(__LINE__);
    // Takes the first free slot, so a slot just given back is often the next one handed out and an
    // old handle can equal a new one. The generation tells the two uses apart for messages and
    // entries, not for callers.
    for (H281Endpoint& candidate : state.endpoints) {
      if (candidate.allocated) continue;
      endpoint = &candidate;
      break;
    }
    if (endpoint == nullptr) {
      h281_log(log_level_error, "Unable to allocate H281 endpoint, No space left");
      return nullptr;
    }
    // The generation must survive the reset. If it went back to 0, messages still queued for an
    // earlier use of this slot could match again and reach the new listeners.
    const uint32_t generation = endpoint->generation;
    *endpoint = H281Endpoint{};
    endpoint->generation = generation;
    endpoint->listener_a = complete(listener_a);
    endpoint->listener_b = complete(listener_b);
    endpoint->allocated = true;
    endpoint->transmit_socket = endpoint->receive_socket = endpoint->companion_socket =
        platform_socket_none;
    rtp_crypto_params_clear(&endpoint->transmit_key);
    rtp_crypto_params_clear(&endpoint->receive_key);
    endpoint->string_client = string_client;
    endpoint->framing = framing;
    endpoint->terminal = {terminal_mcu, terminal_number};
  }
  h281_log(log_level_trace, "Allocated endpoint, handle = %08X", h281_handle_text(endpoint));
  return endpoint;
}

// Sockets are released and the slot freed under one lock, then the receiver is told. A second call
// with the same handle finds the slot free and returns, unless it has been allocated again.
void H281::deallocateEndpoint(H281EndpointHandle handle) {
  if (!module().initialised) return;
  platform_socket handed = platform_socket_none;
  {
    module_lock lock(__LINE__);
    H281Endpoint* endpoint = endpoint_of(handle);
    if (endpoint == nullptr) return;
    stop_transmitting_locked(endpoint);
    // For a listening endpoint this empties receive_socket, so the close further down finds
    // nothing and the receiver's socket stays open until the receiver is done with it.
    handed = stop_listening_locked(endpoint);
    close_socket(&endpoint->transmit_socket);
    close_socket(&endpoint->companion_socket);
    // Never handed to the receiver (opened by getSockets), so still ours.
    close_socket(&endpoint->receive_socket);
    endpoint->allocated = false;
    // From here on, queued messages and receive entries stamped with the old number no longer
    // match.
    ++endpoint->generation;
  }
  remove_from_receiver(handle, handed);
  h281_log(log_level_trace, "Deallocated endpoint, handle = %08X", h281_handle_text(handle));
}

// Chooses a receive entry, opens the pair and marks the endpoint as listening under the lock, then
// hands the socket over after releasing it. Each refusal comes before the entry is claimed, so a
// failed start has no entry to give back.
bool H281::startListening(H281EndpointHandle handle, const rtp_crypto_params* receive_key) {
  H281Module& state = module();
  if (!state.initialised) return false;
  SocketReceiver* receiver = nullptr;
  H281ReceiveEntry* entry = nullptr;
  platform_socket socket = platform_socket_none;
  {
    module_lock lock(__LINE__);
    H281Endpoint* endpoint = endpoint_of(handle);
    if (endpoint == nullptr) return false;
    // The key is updated before the listening test, so calling this on a listening endpoint
    // changes the key for the next packet and leaves the sockets alone. A null key turns
    // decryption off.
    if (receive_key == nullptr)
      rtp_crypto_params_clear(&endpoint->receive_key);
    else if (!rtp_crypto_params_equal(&endpoint->receive_key, receive_key))
      rtp_crypto_params_copy(&endpoint->receive_key, receive_key);
    if (endpoint->listening) return true;
    if (state.receiver == nullptr) {
      h281_log(log_level_error, "No socket receiver, unable to listen on handle %08X",
               h281_handle_text(endpoint));
      return false;
    }
    // The receiver holds at most socket_receiver_max_sockets: an entry is in
    // use for exactly as long as the receiver holds its socket.
    uint32_t in_use = 0;
    // The loop runs through the whole table even after finding a free entry, because the count of
    // used ones is needed too. Entries of stopped endpoints still count until their
    // onListeningStopped, so a quick stop and start briefly takes two.
    for (H281ReceiveEntry& candidate : state.entries) {
      if (candidate.in_use)
        ++in_use;
      else if (entry == nullptr)
        entry = &candidate;
    }
    if (entry == nullptr || in_use >= socket_receiver_max_sockets) {
      ++h281_module_counters().listeners_refused;
      h281_log(log_level_error,
               "Unable to listen on handle %08X, the socket receiver holds %u sockets",
               h281_handle_text(endpoint), in_use);
      return false;
    }
    if (!open_receive_pair(endpoint)) return false;
    // What the previous peer announced no longer counts. This must come before the start-up
    // exchange, which reads client_list_received to decide whether to ask.
    endpoint->client_list_received = false;
    endpoint->peer_has_string_client = false;
    *entry = {true, endpoint->generation, endpoint};
    // The entry records the current generation and the endpoint points back to it. onDataReceived
    // accepts a packet only while both links agree.
    endpoint->receive_entry = entry;
    endpoint->listening = true;
    // Whichever direction starts second triggers the exchange: here if transmitting came first,
    // otherwise in startTransmitting.
    if (endpoint->transmitting) send_startup_exchange(endpoint);
    receiver = state.receiver;
    socket = endpoint->receive_socket;
  }
  socket_receiver_add_socket(receiver, entry, socket);
  h281_log(log_level_trace, "Started listening on handle %08X", h281_handle_text(handle));
  return true;
}

bool H281::startTransmitting(H281EndpointHandle handle, IpAddress remote_address,
                             uint16_t remote_port, const rtp_crypto_params* transmit_key,
                             uint8_t payload_type) {
  // On an endpoint that already transmits, this only redirects it: address, port, key and payload
  // type change, while the socket and the sequence count go on as they were.
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  H281Endpoint* endpoint = endpoint_of(handle);
  if (endpoint == nullptr) return false;
  endpoint->remote_address = remote_address;
  endpoint->remote_port = remote_port;
  endpoint->payload_type = payload_type;
  if (transmit_key == nullptr) {
    rtp_crypto_params_clear(&endpoint->transmit_key);
  } else {
    rtp_crypto_params_copy(&endpoint->transmit_key, transmit_key);
    // In this mode the key carries its own payload type, which replaces the argument. With
    // argument 100 and a key saying 110, frames go out as 110.
    if (transmit_key->mode == rtp_crypto_mode_keyed_payload)
      endpoint->payload_type = transmit_key->payload_type;
  }
  if (endpoint->transmitting) return true;
  if (!open_transmit_socket(endpoint)) return false;
  endpoint->transmitting = true;
  // A new session numbers its frames from 0 and may ask for the client list again. These lines
  // must precede the exchange below, which already uses them.
  endpoint->sequence = 0;
  endpoint->ssrc = 0;
  endpoint->client_list_requested = false;
  if (endpoint->listening) send_startup_exchange(endpoint);
  h281_log(log_level_trace, "Started transmitting on handle %08X", h281_handle_text(endpoint));
  return true;
}

void H281::stopListening(H281EndpointHandle handle) {
  if (!module().initialised) return;
  platform_socket handed = platform_socket_none;
  {
    module_lock lock(__LINE__);
    H281Endpoint* endpoint = endpoint_of(handle);
    if (endpoint == nullptr) return;
    // Gives platform_socket_none when the endpoint was not listening, and remove_from_receiver
    // then returns at once, so stopping twice does no harm.
    handed = stop_listening_locked(endpoint);
  }
  remove_from_receiver(handle, handed);
}

void H281::stopTransmitting(H281EndpointHandle handle) {
  if (!module().initialised) return;
  module_lock lock(__LINE__);
  H281Endpoint* endpoint = endpoint_of(handle);
  if (endpoint == nullptr || !endpoint->transmitting) return;
  stop_transmitting_locked(endpoint);
  h281_log(log_level_trace, "Stopped transmitting on handle %08X", h281_handle_text(endpoint));
}

// With open false it only reports, and sockets not open come back as platform_socket_none. The
// endpoint keeps ownership of what it reports, so callers must not close the sockets. Each output
// pointer may be null.
bool H281::getSockets(H281EndpointHandle handle, bool open, platform_socket* receive,
                      platform_socket* companion, platform_socket* transmit) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  H281Endpoint* endpoint = endpoint_of(handle);
  if (endpoint == nullptr) return false;
  // While listening, the receive socket is with the receiver and no new pair is opened. If the
  // transmit socket then fails to open, the pair stays with the endpoint for the next attempt.
  if (open && !endpoint->listening && !open_receive_pair(endpoint)) return false;
  if (open && !open_transmit_socket(endpoint)) return false;
  if (receive != nullptr) *receive = endpoint->receive_socket;
  if (companion != nullptr) *companion = endpoint->companion_socket;
  if (transmit != nullptr) *transmit = endpoint->transmit_socket;
  return true;
}

bool H281::clientListReceived(H281EndpointHandle handle) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  const H281Endpoint* endpoint = endpoint_of(handle);
  return endpoint != nullptr && endpoint->client_list_received;
}

bool H281::peerHasStringClient(H281EndpointHandle handle) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  const H281Endpoint* endpoint = endpoint_of(handle);
  return endpoint != nullptr && endpoint->peer_has_string_client;
}

bool H281::sendActionMessage(H281EndpointHandle handle, uint32_t repeat, uint8_t action,
                             uint8_t pan, uint8_t tilt, uint8_t zoom, uint8_t focus,
                             uint8_t timeout, h224_terminal destination) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  // The lambda captures by reference, which is fine because send_frame calls it before returning.
  // Codes out of range make encodeActionMessage return 0, so they end up as a frame not built and
  // false here.
  return send_frame(endpoint_of(handle), repeat,
                    [&](uint8_t* out, uint32_t size, h281_rtp_fields rtp, h281_framing framing,
                        h224_terminal source) {
                      return encodeActionMessage(rtp.sequence, rtp.ssrc, rtp.payload_type, action,
                                                 pan, tilt, zoom, focus, timeout, framing, out,
                                                 size, destination, source);
                    });
}

bool H281::sendCapabilitiesReply(H281EndpointHandle handle, uint32_t repeat) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  return send_capabilities_reply(endpoint_of(handle), repeat);
}

bool H281::sendClientListReply(H281EndpointHandle handle, uint32_t repeat) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  return send_client_list_reply(endpoint_of(handle), repeat);
}

bool H281::sendClientListRequest(H281EndpointHandle handle, uint32_t repeat) {
  if (!module().initialised) return false;
  module_lock lock(__LINE__);
  return send_client_list_request(endpoint_of(handle), repeat);
}

bool H281::sendString(H281EndpointHandle handle, uint32_t repeat, const char* text, uint32_t length,
                      h224_terminal destination) {
  // Null text is accepted with length 0, which sends an empty string.
  if (!module().initialised || (text == nullptr && length > 0)) return false;
  module_lock lock(__LINE__);
  return send_frame(endpoint_of(handle), repeat,
                    [&](uint8_t* out, uint32_t size, h281_rtp_fields rtp, h281_framing framing,
                        h224_terminal source) {
                      return buildString(text, length, out, size, rtp, framing, source,
                                         destination);
                    });
}

void H281::onDataReceived(platform_socket socket, void* context, const void* packet,
                          uint32_t length) {
  // The entry, not the endpoint, is the receiver's context. It stays taken as long as the receiver
  // holds the socket, so it can be read here even after the endpoint was deallocated.
  auto* entry = static_cast<H281ReceiveEntry*>(context);
  h281_log(log_level_trace, "Data received on H281 socket for hande = %08X",
           h281_handle_text(entry->endpoint));
  // Before anything reads or rewrites the packet: the receiver delivers empty
  // datagrams too.
  if (length < h281_min_packet_bytes) {
    ++h281_module_counters().short_datagrams;
    h281_log(log_level_debug, "Dropped a datagram of %u bytes", length);
    return;
  }
  uint8_t buffer[h281_max_packet_bytes];
  const uint8_t* bytes = static_cast<const uint8_t*>(packet);
  h281_framing framing;
  post_target target{};
  {
    module_lock lock(__LINE__);
    H281Endpoint* endpoint = entry->endpoint;
    // Covers datagrams that arrive after a stop, after deallocation, or after the endpoint began
    // listening again through another entry. In the last case only the comparison of the entries
    // tells them apart.
    if (!endpoint->allocated || endpoint->generation != entry->generation || !endpoint->listening ||
        endpoint->receive_entry != entry) {
      ++h281_module_counters().ignored_datagrams;
      return;
    }
    framing = endpoint->framing;
    target = {endpoint, endpoint->generation};
    // An oversized packet goes to the parser as it is, which only reports it.
    if (length <= h281_max_packet_bytes) {
      // Decryption rewrites the bytes in place, so it works on a private copy and the receiver's
      // buffer stays unchanged. 300 bytes still fit; a packet of 301 skips the copy and bytes
      // keeps pointing at the receiver's memory.
      std::memcpy(buffer, bytes, length);
      bytes = buffer;
      if (rtp_crypto_params_is_enabled(&endpoint->receive_key)) {
        if (host_rtp_encryption_context* context_made = host_rtp_encryption_create()) {
          // Byte 1 of an RTP header holds the marker bit and the payload type. It is set to the
          // key's value before decryption, which works on the whole packet, header included.
          buffer[1] = endpoint->receive_key.payload_type;
          (void)host_rtp_encryption_configure(context_made, &endpoint->receive_key);
          uint32_t result = 0;
          host_rtp_decrypt_status status{};
          const uint32_t plain =
              host_rtp_encryption_decrypt(buffer, length, context_made, &result, &status);
          if (status.authentication_failed == 1)
            h281_log(log_level_warning, "Authentication of encrypted H.281 packet failed");
          host_rtp_encryption_destroy(context_made);
          // A result longer than the input is treated as nothing, which keeps length within the
          // buffer. A length of 0 is then dropped by the second minimum check below.
          length = plain <= length ? plain : 0;
        }
      }
    }
  }
  // Stays 0 if the lookup fails, which the parser takes as a port not to be named.
  uint16_t local_port = 0;
  (void)network_get_sock_name(socket, nullptr, &local_port);
  if (length < h281_min_packet_bytes) return;
  // Called after the lock is released. buffer and target are locals, so the parser and its sink
  // may use them only until this returns.
  parseMessage(bytes, length, framing, local_port, {&post_to_queue, &target});
}

// The last call for an entry, after a requested stop or a failure. After a requested stop the
// endpoint has already let go, so the test below fails and only the entry is freed.
void H281::onListeningStopped(platform_socket socket, void* context, uint32_t reason) {
  auto* entry = static_cast<H281ReceiveEntry*>(context);
  if (reason != socket_receiver_user_stop)
    h281_log(log_level_error, "Listening stopped unexpectedly on handle %08X: %s",
             h281_handle_text(entry->endpoint), socket_receiver_reason_text(reason));
  platform_socket closing = socket;
  close_socket(&closing);
  module_lock lock(__LINE__);
  H281Endpoint* endpoint = entry->endpoint;
  // All three must match before the endpoint is touched: it may have been deallocated, or may be
  // listening again on another entry and socket, and that new state must be left alone.
  if (endpoint->generation == entry->generation && endpoint->receive_entry == entry &&
      endpoint->receive_socket == socket) {
    // Stopped without being asked: the endpoint may listen again on a new pair.
    endpoint->receive_socket = platform_socket_none;
    endpoint->receive_entry = nullptr;
    endpoint->listening = false;
  }
  *entry = H281ReceiveEntry{};
}

void H281::onReceiverDestroyed(SocketReceiver* receiver) {
  module_lock lock(__LINE__);
  // A report about any other receiver is ignored. Once the pointer is null, startListening refuses
  // for good, since init is the only place that creates a receiver.
  if (module().receiver != receiver) return;
  module().receiver = nullptr;
  h281_log(log_level_error, "Socket receiver destroyed, unable to listen for H.281 messages");
}

void H281::feccQueueHandler(void*, void* stored, uint32_t length) {
  // Zeroed first because the stored record usually ends soon after its text; the bytes not copied
  // stay zero. Copying also gives the operations a properly aligned record of their own.
  FeccMessage message{};
  const uint32_t header = static_cast<uint32_t>(offsetof(FeccMessage, text));
  // The fixed fields must be complete and the record must fit the struct, so the copy below stays
  // in bounds at both ends.
  if (stored == nullptr || length < header || length > sizeof message) return;
  std::memcpy(&message, stored, length);
  h281_log(log_level_trace, "Entering FECC Message Queue with action %d",
           static_cast<int>(message.type));
  // The text array has 275 bytes, so a length of 274 still leaves room for the zero. A larger
  // length is reset to 0, and the message goes on with empty text.
  if (message.text_length > h281_max_text_bytes) message.text_length = 0;
  message.text[message.text_length] = '\0';
  // Must be set before the dispatch, because each operation checks it through message_is_current.
  module().current_generation = message.generation;
  if (message.endpoint != nullptr && message.type >= fecc_message_camera_action &&
      message.type < fecc_message_camera_action + std::size(kEndpointOperations))
    kEndpointOperations[message.type - fecc_message_camera_action](message.endpoint, message);
  h281_log(log_level_trace, "Leaving FECC Message Queue");
}

h281_stats H281::stats() {
  h281_stats result{};
  H281Module& state = module();
  // Before init the mutex is not ready, so both totals stay 0. The counters below need no set-up
  // and are reported either way.
  if (state.initialised) {
    module_lock lock(__LINE__);
    for (const H281Endpoint& endpoint : state.endpoints)
      result.endpoints_allocated += endpoint.allocated;
    for (const H281ReceiveEntry& entry : state.entries)
      result.receive_entries_in_use += entry.in_use;
  }
  // Read after the lock is released, so a counter may be slightly newer than the two totals above.
  const h281_counters& counters = h281_module_counters();
  result.short_datagrams = counters.short_datagrams;
  result.oversize_datagrams = counters.oversize_datagrams;
  result.ignored_datagrams = counters.ignored_datagrams;
  result.bad_fcs = counters.bad_fcs;
  result.messages_posted = counters.messages_posted;
  result.queue_full = counters.queue_full;
  result.stale_messages = counters.stale_messages;
  result.frames_not_built = counters.frames_not_built;
  result.listeners_refused = counters.listeners_refused;
  return result;
}
