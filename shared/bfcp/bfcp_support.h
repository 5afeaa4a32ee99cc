// shared/bfcp/bfcp_support.h: floor control (BFCP, RFC 4582 over TCP).
//
// Two halves. The SIP side uses only the record of a call's floor-control peer
// (the SDP answer parser fills it, the connection clears and copies it, the SDP
// builder writes it) and bfcp_get_port. The rest is the floor-control server,
// which an application may start with bfcp_init (this client does not): it
// accepts connections as service 13 of a TCP service manager or connects out,
// keeps a table of participants and one queue of floor requests, lets the
// application decide who holds a floor, and speaks the byte layer below.
//
// Threads: the record functions and the codec keep no state (any thread). The
// server's entry points may be called from any thread once bfcp_init has run;
// the TCP service manager's listener runs the accept callback, one receive
// thread per connection reads and handles its messages, and the thread of the
// module's message queue does every connect and send. Call-ups 0, 1 and 2 run
// on a receive thread or the queue thread with "&bfcp_mutex" held (recursive,
// so they may call the entry points at once); call-up 3 runs on the queue
// thread without it.
// Lock order: "&(tsm->mutex)" -> "&bfcp_mutex" -> message queue -> log mutex.
// Ownership: participants and floor requests come from pools sized at
// bfcp_init; every socket is a platform_socket, closed by the one thread that
// cleared it from its participant under the mutex.
// Logs under the category "BFCP".
#pragma once
#include <cstddef>
#include <cstdint>

struct TcpServiceManager;
struct TextBuffer;

// --- The SIP side's record ---

struct bfcp_participant_info {
  uint32_t address;        // IPv4 address of the floor-control peer, host byte order
  uint16_t port;           // its TCP port
  uint8_t connect;         // 1: this side connects out; 0: this side waits for the peer
  uint32_t conference_id;  // 0: the call has no floor control
  uint16_t floor_id;
  uint16_t user_id;   // this participant's user id
  uint8_t peer_kind;  // the peer is of the "veldmark" kind, answered in its own forms
};

void bfcp_participant_info_clear(bfcp_participant_info* info);
void bfcp_participant_info_copy(bfcp_participant_info* destination,
                                const bfcp_participant_info* source);

// The TCP port of the floor-control server on the interface of
// `local_address` (IPv4, host byte order); 0 while no server runs or when
// service 13 has no port there.
uint16_t bfcp_get_port(uint32_t local_address);

// --- Protocol numbers (RFC 4582) ---

enum bfcp_primitive : uint32_t {
  bfcp_primitive_unknown = 0,
  bfcp_primitive_floor_request = 1,
  bfcp_primitive_floor_release = 2,
  bfcp_primitive_floor_request_query = 3,
  bfcp_primitive_floor_request_status = 4,
  bfcp_primitive_user_query = 5,
  bfcp_primitive_user_status = 6,
  bfcp_primitive_floor_query = 7,
  bfcp_primitive_floor_status = 8,
  bfcp_primitive_chair_action = 9,
  bfcp_primitive_chair_action_ack = 10,
  bfcp_primitive_hello = 11,
  bfcp_primitive_hello_ack = 12,
  bfcp_primitive_error = 13,
};

enum bfcp_attribute_type : uint32_t {
  bfcp_attribute_unknown = 0,
  bfcp_attribute_beneficiary_id = 1,
  bfcp_attribute_floor_id = 2,
  bfcp_attribute_floor_request_id = 3,
  bfcp_attribute_priority = 4,
  bfcp_attribute_request_status = 5,
  bfcp_attribute_error_code = 6,
  bfcp_attribute_error_info = 7,
  bfcp_attribute_participant_provided_info = 8,
  bfcp_attribute_status_info = 9,
  bfcp_attribute_supported_attributes = 10,
  bfcp_attribute_supported_primitives = 11,
  bfcp_attribute_user_display_name = 12,
  bfcp_attribute_user_uri = 13,
  bfcp_attribute_beneficiary_information = 14,
  bfcp_attribute_floor_request_information = 15,
  bfcp_attribute_requested_by_information = 16,
  bfcp_attribute_floor_request_status = 17,
  bfcp_attribute_overall_request_status = 18,
};

enum bfcp_priority : uint32_t {
  bfcp_priority_lowest = 0,
  bfcp_priority_low = 1,
  bfcp_priority_normal = 2,
  bfcp_priority_high = 3,
  bfcp_priority_highest = 4,
};

enum bfcp_request_status : uint32_t {
  bfcp_status_none = 0,
  bfcp_status_pending = 1,
  bfcp_status_accepted = 2,
  bfcp_status_granted = 3,
  bfcp_status_denied = 4,
  bfcp_status_cancelled = 5,
  bfcp_status_released = 6,
  bfcp_status_revoked = 7,
};

enum bfcp_error_code : uint32_t {
  bfcp_error_conference_does_not_exist = 1,
  bfcp_error_user_does_not_exist = 2,
  bfcp_error_unknown_primitive = 3,
  bfcp_error_unknown_mandatory_attribute = 4,
  bfcp_error_unauthorized_operation = 5,
  bfcp_error_invalid_floor_id = 6,
  bfcp_error_floor_request_id_does_not_exist = 7,
  bfcp_error_maximum_requests_reached = 8,
  bfcp_error_use_tls = 9,
};

constexpr size_t bfcp_header_bytes = 12;
// A wide text holds 63 characters and its terminator.
constexpr size_t bfcp_text_characters = 64;
// The 8-bit length byte counts the 2 header bytes, and an attribute's padded
// size must stay below 256 to fit the 8-bit result: 250 value bytes at most.
constexpr size_t bfcp_attribute_value_max_bytes = 250;
// A grouped attribute nested in a grouped attribute is the deepest we read
// (FLOOR-REQUEST-INFORMATION holding BENEFICIARY-INFORMATION).
constexpr uint32_t bfcp_group_depth_max = 2;
// Whole messages (header included) above this close the connection.
constexpr uint32_t bfcp_message_max_bytes = 65536;
// The payload area of a message the server sends, and the most it sends.
constexpr size_t bfcp_send_payload_bytes = 500;
constexpr size_t bfcp_send_max_bytes = bfcp_header_bytes + bfcp_send_payload_bytes;
constexpr uint32_t bfcp_floor_request_pool_size = 512;

// --- Byte layer ---

struct bfcp_message_header {
  uint32_t primitive;       // 0: unknown
  uint32_t payload_length;  // bytes
  uint32_t conference_id;
  uint16_t transaction_id;
  uint16_t user_id;
};

using bfcp_text = char32_t[bfcp_text_characters];

struct bfcp_user_information {  // BENEFICIARY- and REQUESTED-BY-INFORMATION
  uint32_t present;             // 1 << nested type
  uint16_t id;
  bfcp_text display_name;
  bfcp_text uri;
};

struct bfcp_status_information {  // FLOOR-REQUEST-STATUS and OVERALL-REQUEST-STATUS
  uint32_t present;
  uint16_t id;  // floor id, or floor request id
  uint32_t request_status;
  uint8_t queue_position;
  bfcp_text status_info;
};

struct bfcp_floor_request_information {
  uint32_t present;
  uint16_t floor_request_id;
  bfcp_status_information overall_request_status;
  bfcp_status_information floor_request_status;
  bfcp_user_information beneficiary_information;
  bfcp_user_information requested_by_information;
  uint32_t priority;
  bfcp_text participant_provided_info;
};

struct bfcp_attribute {
  uint32_t type;
  uint8_t mandatory;
  uint16_t beneficiary_id;
  uint16_t floor_id;
  uint16_t floor_request_id;
  uint32_t priority;
  uint32_t request_status;
  uint8_t queue_position;
  uint32_t error_code;
  bfcp_text error_info;
  bfcp_text participant_provided_info;
  bfcp_text status_info;
  bfcp_text user_display_name;
  bfcp_text user_uri;
  bfcp_user_information beneficiary_information;
  bfcp_floor_request_information floor_request_information;
  bfcp_user_information requested_by_information;
  bfcp_status_information floor_request_status;
  bfcp_status_information overall_request_status;
};

// Every field 0, both priorities Normal, every presence mask 0.
void bfcp_attribute_init(bfcp_attribute* attribute);

// Needs 12 bytes and version 1 in the top 3 bits of byte 0; a primitive byte
// of 14 or more is stored as 0.
[[nodiscard]] uint8_t bfcp_decode_header(const uint8_t* bytes, size_t count,
                                         bfcp_message_header* header);
[[nodiscard]] uint8_t bfcp_encode_header(uint8_t* buffer, size_t room,
                                         const bfcp_message_header* header);

// The bytes the attribute occupies, padding included, or 0 when it cannot be
// read. The caller resets the record first.
[[nodiscard]] uint8_t bfcp_decode_attribute(const uint8_t* bytes, size_t count,
                                            bfcp_attribute* attribute);
// The bytes written for the one attribute the record describes, padding
// included, or 0 on failure. `peer_kind` exchanges the type numbers 10 and 11.
[[nodiscard]] uint8_t bfcp_encode_attributes(uint8_t* buffer, size_t room,
                                             const bfcp_attribute* attribute, uint8_t peer_kind);

// Grouped values: the decoders take the value bytes (identifier first).
[[nodiscard]] bool bfcp_decode_beneficiary_information(const uint8_t* value, size_t length,
                                                       bfcp_user_information* record);
[[nodiscard]] bool bfcp_decode_requested_by_information(const uint8_t* value, size_t length,
                                                        bfcp_user_information* record);
[[nodiscard]] bool bfcp_decode_floor_request_information(const uint8_t* value, size_t length,
                                                         bfcp_floor_request_information* record);
[[nodiscard]] bool bfcp_decode_floor_request_status(const uint8_t* value, size_t length,
                                                    bfcp_status_information* record);
[[nodiscard]] bool bfcp_decode_overall_request_status(const uint8_t* value, size_t length,
                                                      bfcp_status_information* record);
// The value length written, or 0 when it does not fit (or exceeds 250 bytes).
[[nodiscard]] uint8_t bfcp_encode_beneficiary_information(uint8_t* buffer, size_t room,
                                                          const bfcp_user_information* record);
[[nodiscard]] uint8_t bfcp_encode_requested_by_information(uint8_t* buffer, size_t room,
                                                           const bfcp_user_information* record);
[[nodiscard]] uint8_t bfcp_encode_floor_request_information(
    uint8_t* buffer, size_t room, const bfcp_floor_request_information* record);
[[nodiscard]] uint8_t bfcp_encode_floor_request_status(uint8_t* buffer, size_t room,
                                                       const bfcp_status_information* record);
[[nodiscard]] uint8_t bfcp_encode_overall_request_status(uint8_t* buffer, size_t room,
                                                         const bfcp_status_information* record);

// UTF-8 of the wide text, cut on a character boundary to fit the room and
// 250 bytes; the bytes written (no terminator).
size_t bfcp_encode_text_value(uint8_t* buffer, size_t room, const char32_t* text);
// The lists in standard or peer-kind form; 0 when they do not fit.
size_t bfcp_encode_supported_attributes(uint8_t* buffer, size_t room, uint8_t peer_kind);
size_t bfcp_encode_supported_primitives(uint8_t* buffer, size_t room, uint8_t peer_kind);

const char* bfcp_primitive_name(uint32_t primitive);
const char* bfcp_attribute_name(uint32_t type);
const char* bfcp_priority_name(uint32_t priority);
const char* bfcp_request_status_name(uint32_t status);
const char* bfcp_error_code_name(uint32_t code);

// What the server puts in one message it sends; also the one message type of
// its queue. Fields a post does not name are 0.
enum bfcp_queue_kind : uint32_t {
  bfcp_queue_connect = 0,
  bfcp_queue_floor_request = 1,  // ask the application (call-up 0)
  bfcp_queue_send = 2,
};
struct bfcp_queue_message {
  uint32_t participant;  // handle
  uint32_t kind;
  uint32_t primitive;
  uint32_t request_status;
  uint32_t priority;
  uint32_t error_code;
  uint32_t conference_id;
  uint16_t transaction_id;
  uint16_t user_id;
  uint16_t floor_id;
  uint16_t floor_request_id;
  uint16_t beneficiary_id;
  uint8_t queue_position;
  uint8_t floor_granted;
  uint8_t peer_kind;
};

// Header and body of the message described, in standard or peer-kind form
// (the message's flag); the bytes written, at most bfcp_send_max_bytes.
size_t bfcp_encode_message(uint8_t* buffer, size_t room, const bfcp_queue_message* message);

// A TCP byte stream cut into whole messages by their header's length.
struct bfcp_stream {
  uint8_t* buffer;  // bfcp_message_max_bytes, the owner's
  uint32_t used;
};
using bfcp_stream_deliver = void (*)(void* context, const uint8_t* message, uint32_t length);
enum class bfcp_stream_result : uint8_t { ok, bad_version, too_long };
// Appends `count` bytes and delivers every message they complete, in order.
// A header of another version, or a length above bfcp_message_max_bytes,
// breaks the stream (nothing more is delivered; the caller closes).
[[nodiscard]] bfcp_stream_result bfcp_stream_push(bfcp_stream* stream, const uint8_t* bytes,
                                                  size_t count, bfcp_stream_deliver deliver,
                                                  void* context);

// --- The server ---

struct bfcp_participant;  // defined in bfcp_support.cpp

// Filled by the application; the table and each slot may be null.
struct bfcp_callbacks {
  // 0: a request waits for the application's decision (bfcp_floor_request_status).
  void (*floor_request)(void* user, uint16_t floor_request_id);
  // 1: the participant released a request that was Granted or waiting.
  void (*floor_released)(void* user);
  // 2: the participant asked about its floor (bfcp_floor_query_status).
  void (*floor_query)(void* user);
  // 3: a message to this participant went out in full.
  void (*primitive_sent)(void* user, uint32_t primitive);
};

// Counted since bfcp_init (status page and tests).
struct bfcp_stats {
  uint64_t messages_handled;
  uint64_t messages_dropped;  // unreadable header or payload length
  uint64_t streams_broken;    // bad version or over-long message: connection closed
  uint64_t sends_failed;      // short or failed sends: connection shut down
  uint64_t posts_failed;      // the queue refused a message
};

// Registers service 13's handler with `manager` (may be null: connect-out
// only) and sizes the pools. Once per process; false when a pool cannot be made.
bool bfcp_init(TcpServiceManager* manager, uint32_t participant_count);
// Null when an id is 0 or no record is left.
[[nodiscard]] bfcp_participant* bfcp_add_participant(const bfcp_callbacks* callbacks, void* user,
                                                     const bfcp_participant_info* info);
void bfcp_remove_participant(bfcp_participant* participant);
// The answer to call-up 0.
void bfcp_floor_request_status(bfcp_participant* participant, uint16_t floor_request_id,
                               uint8_t granted);
// The answer to call-up 2.
void bfcp_floor_query_status(bfcp_participant* participant, uint8_t granted);
// The application reports whether the participant's floor is now held.
void bfcp_floor_status(bfcp_participant* participant, uint8_t granted);
bfcp_stats bfcp_get_stats();
// Appends the status page (HTML).
void bfcp_html_status(TextBuffer* buffer);
