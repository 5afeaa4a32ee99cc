// BFCP byte layer: the common header, single and grouped attributes, the
// bodies the server sends and the reassembly of a TCP stream into messages.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "shared/bfcp/bfcp_support_internal.h"
#include "shared/misc/text_convert.h"

namespace {

// Converts BFCP messages between wire bytes and in-memory records. Incoming data is cut into whole
// messages by bfcp_stream_push and handed to a callback, while the header and attribute decoders
// turn such bytes into records. Decoding and encoding both recurse: an attribute that is a group
// calls the group code, which calls the attribute code again for each member, and `present` bit
// masks record which members exist. Outgoing messages start at bfcp_encode_message, which picks a
// body writer by primitive and writes the header last. Functions returning a size use 0 for
// failure. The name tables serve logging and are indexed by numeric value.
constexpr const char* kPrimitiveNames[] = {"UNKNOWN",
                                           "FloorRequest",
                                           "FloorRelease",
                                           "FloorRequestQuery",
                                           "FloorRequestStatus",
                                           "UserQuery",
                                           "UserStatus",
                                           "FloorQuery",
                                           "FloorStatus",
                                           "ChairAction",
                                           "ChairActionAck",
                                           "Hello",
                                           "HelloAck",
                                           "Error"};
// The position in the table is the attribute type number, so an entry added or moved here must
// match the enumeration. Types above the last known one are decoded as unknown and print the first
// entry.
constexpr const char* kAttributeNames[] = {"UNKNOWN",
                                           "BENEFICIARY-ID",
                                           "FLOOR-ID",
                                           "FLOOR-REQUEST-ID",
                                           "PRIORITY",
                                           "REQUEST-STATUS",
                                           "ERROR-CODE",
                                           "ERROR-INFO",
                                           "PARTICIPANT-PROVIDED-INFO",
                                           "STATUS-INFO",
                                           "SUPPORTED-ATTRIBUTES",
                                           "SUPPORTED-PRIMITIVES",
                                           "USER-DISPLAY-NAME",
                                           "USER-URI",
                                           "BENEFICIARY-INFORMATION",
                                           "FLOOR-REQUEST-INFORMATION",
                                           "REQUESTED-BY-INFORMATION",
                                           "FLOOR-REQUEST-STATUS",
                                           "OVERALL-REQUEST-STATUS"};
// Index 0 is a real priority here, so the table has no UNKNOWN entry of its own; name_of supplies
// that word for values past the end.
constexpr const char* kPriorityNames[] = {"Lowest", "Low", "Normal", "High", "Highest"};
constexpr const char* kStatusNames[] = {"UNKNOWN", "Pending",   "Accepted", "Granted",
                                        "Denied",  "Cancelled", "Released", "Revoked"};
constexpr const char* kErrorNames[] = {
    "UNKNOWN",
    "Conference does not Exist",
    "User does not Exist",
    "Unknown Primitive",
    "Unknown Mandatory Attribute",
    "Unauthorized Operation",
    "Invalid Floor ID",
    "Floor Request ID Does Not Exist",
    ("You have Already Reached the Maximum Number of Ongoing Floor Requests for "
     "this Floor"),
    "Use TLS"};

// The table length is deduced from the array, so the bound follows when a table grows. The test
// against `first` comes before the subtraction, which would otherwise wrap around for smaller
// values. With the five priority names and `first` 0, value 4 gives "Highest" and value 5 gives
// "UNKNOWN".
template <size_t N>
const char* name_of(const char* const (&table)[N], uint32_t value, uint32_t first) {
  if (value < first || value - first >= N) return "UNKNOWN";
  return table[value - first];
}

// Network byte order, read one byte at a time so the pointer needs no alignment: 0x01 0x02 gives
// 258. The caller must have checked that two bytes are there.
uint16_t read16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}
// Only the low 16 bits of `value` are written, high byte first; anything above them is dropped.
void write16(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

// Zero bytes needed to bring a value plus its 2 header bytes to a multiple of four. A value of 5
// bytes makes 7 with the header, so 1 is added; a value of 2 makes 4 and needs none.
size_t padding_of(size_t value_length) {
  return (4 - (value_length + 2) % 4) % 4;
}

// The record fields of each type that carries a text.
char32_t* text_field(bfcp_attribute* attribute, uint32_t type) {
  // The encoder and decoder call this only from case labels that list the same five types, and use
  // the result without a null check. A new text type has to be added here as well as there.
  switch (type) {
    case bfcp_attribute_error_info:
      return attribute->error_info;
    case bfcp_attribute_participant_provided_info:
      return attribute->participant_provided_info;
    case bfcp_attribute_status_info:
      return attribute->status_info;
    case bfcp_attribute_user_display_name:
      return attribute->user_display_name;
    case bfcp_attribute_user_uri:
      return attribute->user_uri;
    default:
      return nullptr;
  }
}
// The cast only lets both overloads share one switch; the result is const again, so nothing is
// written through it.
const char32_t* text_field(const bfcp_attribute* attribute, uint32_t type) {
  return text_field(const_cast<bfcp_attribute*>(attribute), type);
}

void trace_text(uint32_t type, const char32_t* text) {
  // Scratch space for the log line only: a text too long for it is shortened in the trace, not in
  // the record or on the wire.
  char utf8[256];
  (void)ucs4_to_utf8(utf8, sizeof utf8, text);
  bfcp_log(log_level_trace, "%s: %s", bfcp_attribute_name(type), utf8);
}

// Copies the whole fixed-size array, including what follows the terminator. Both pointers must
// therefore refer to complete bfcp_text arrays, never to a shorter string.
void copy_text(char32_t* destination, const char32_t* source) {
  std::memcpy(destination, source, sizeof(bfcp_text));
}

// --- Grouped attributes: which nested types each allows, and what they copy ---

enum class group_kind : uint8_t { user, status, floor_request };

// The default also catches types that are not groups, so callers must pass a group type. The
// result decides which record type decode_group casts its untyped pointer to.
group_kind kind_of_group(uint32_t type) {
  switch (type) {
    case bfcp_attribute_beneficiary_information:
    case bfcp_attribute_requested_by_information:
      return group_kind::user;
    case bfcp_attribute_floor_request_status:
    case bfcp_attribute_overall_request_status:
      return group_kind::status;
    default:
      return group_kind::floor_request;
  }
}

// The same numbering serves the masks of allowed members and the `present` fields of the records.
// It needs types below 32; the decoder keeps to that by replacing types above the last known one
// with unknown.
constexpr uint32_t bit(uint32_t type) {
  return uint32_t{1} << type;
}
constexpr uint32_t kUserNested =
    bit(bfcp_attribute_user_display_name) | bit(bfcp_attribute_user_uri);
constexpr uint32_t kStatusNested =
    bit(bfcp_attribute_request_status) | bit(bfcp_attribute_status_info);
// copy_floor_request handles the last of these types in its default branch, so a type added to
// this mask needs its own case there or it would be stored as participant-provided text.
constexpr uint32_t kFloorRequestNested =
    bit(bfcp_attribute_overall_request_status) | bit(bfcp_attribute_floor_request_status) |
    bit(bfcp_attribute_beneficiary_information) | bit(bfcp_attribute_requested_by_information) |
    bit(bfcp_attribute_priority) | bit(bfcp_attribute_participant_provided_info);

uint32_t allowed_nested(group_kind kind) {
  switch (kind) {
    case group_kind::user:
      return kUserNested;
    case group_kind::status:
      return kStatusNested;
    default:
      return kFloorRequestNested;
  }
}

// Relies on decode_group having filtered by kUserNested: anything that is not a display name is
// taken to be a URI. When a member occurs twice, the later text replaces the earlier one.
void copy_user(bfcp_user_information* record, const bfcp_attribute& nested) {
  if (nested.type == bfcp_attribute_user_display_name)
    copy_text(record->display_name, nested.user_display_name);
  else
    copy_text(record->uri, nested.user_uri);
  record->present |= bit(nested.type);
}

void copy_status(bfcp_status_information* record, const bfcp_attribute& nested) {
  if (nested.type == bfcp_attribute_request_status) {
    record->request_status = nested.request_status;
    record->queue_position = nested.queue_position;
  } else {
    // Reached only for STATUS-INFO, since kStatusNested lets through just the two types.
    copy_text(record->status_info, nested.status_info);
  }
  record->present |= bit(nested.type);
}

// A nested user or status group's id and the members it carried.
void merge_user(bfcp_user_information* into, const bfcp_user_information& from) {
  // Merging instead of assigning matters when a group is repeated. A first group with a display
  // name and a second with only a URI leave both texts in the record, under the id of the second.
  into->id = from.id;
  if (from.present & bit(bfcp_attribute_user_display_name))
    copy_text(into->display_name, from.display_name);
  if (from.present & bit(bfcp_attribute_user_uri)) copy_text(into->uri, from.uri);
  into->present |= from.present;
}
void merge_status(bfcp_status_information* into, const bfcp_status_information& from) {
  into->id = from.id;
  // Status and queue position share one bit because they travel in one attribute; they are always
  // taken over together.
  if (from.present & bit(bfcp_attribute_request_status)) {
    into->request_status = from.request_status;
    into->queue_position = from.queue_position;
  }
  if (from.present & bit(bfcp_attribute_status_info))
    copy_text(into->status_info, from.status_info);
  into->present |= from.present;
}

void copy_floor_request(bfcp_floor_request_information* record, const bfcp_attribute& nested) {
  switch (nested.type) {
    case bfcp_attribute_overall_request_status:
      merge_status(&record->overall_request_status, nested.overall_request_status);
      break;
    case bfcp_attribute_floor_request_status:
      merge_status(&record->floor_request_status, nested.floor_request_status);
      break;
    case bfcp_attribute_beneficiary_information:
      merge_user(&record->beneficiary_information, nested.beneficiary_information);
      break;
    case bfcp_attribute_requested_by_information:
      merge_user(&record->requested_by_information, nested.requested_by_information);
      break;
    case bfcp_attribute_priority:
      record->priority = nested.priority;
      break;
    default:
      copy_text(record->participant_provided_info, nested.participant_provided_info);
      break;
  }
  // For nested groups this bit says that the group occurred, even if it held nothing but its id.
  // Which members it held is kept in the `present` field of the nested record.
  record->present |= bit(nested.type);
}

// Reads the identifier and the nested attributes of one grouped value into
// `record` (a user, status or floor-request record by `type`).
bool decode_group(uint32_t type, const uint8_t* value, size_t length, void* record,
                  uint32_t depth) {
  // The 2-byte identifier is the only required part. A value of exactly 2 bytes is a complete
  // group: the loop below does not run and `present` keeps the value it had on entry.
  if (length < 2) return false;
  const uint16_t id = read16(value);
  bfcp_log(log_level_trace, "%s: %u", bfcp_attribute_name(type), unsigned{id});
  const group_kind kind = kind_of_group(type);
  switch (kind) {
    case group_kind::user:
      static_cast<bfcp_user_information*>(record)->id = id;
      break;
    case group_kind::status:
      static_cast<bfcp_status_information*>(record)->id = id;
      break;
    default:
      static_cast<bfcp_floor_request_information*>(record)->floor_request_id = id;
      break;
  }
  size_t offset = 2;
  bfcp_attribute nested;
  // A successful decode uses at least 4 bytes, so the loop advances on each turn. Members must fit
  // including their padding: in a value of 10 bytes, the 8 after the id can hold two members of 4
  // bytes each, while a leftover single byte makes the group fail.
  while (offset < length) {
    bfcp_attribute_init(&nested);
    const uint8_t used =
        bfcp_decode_attribute_at(value + offset, length - offset, &nested, depth + 1);
    // No size comes back on failure, so there is nothing to skip by and the group is given up.
    // This includes members of unknown type. Members read earlier stay in the record, so its
    // contents count only when the result is true.
    if (used == 0) {
      bfcp_log(log_level_warning, "%s: attribute read error", bfcp_attribute_name(type));
      return false;
    }
    offset += used;
    // A member that decodes but does not belong in this kind of group is dropped with a warning
    // and the rest is still read. The offset has already moved past it, which is what makes the
    // `continue` work.
    if ((allowed_nested(kind) & bit(nested.type)) == 0) {
      bfcp_log(log_level_warning, "%s: unexpected attribute %s", bfcp_attribute_name(type),
               bfcp_attribute_name(nested.type));
      continue;
    }
    switch (kind) {
      case group_kind::user:
        copy_user(static_cast<bfcp_user_information*>(record), nested);
        break;
      case group_kind::status:
        copy_status(static_cast<bfcp_status_information*>(record), nested);
        break;
      default:
        copy_floor_request(static_cast<bfcp_floor_request_information*>(record), nested);
        break;
    }
  }
  return true;
}

// --- Encoding ---

// One nested attribute of a group, on a freshly reset record.
struct nested_writer {
  uint8_t* buffer;
  size_t room;
  size_t length;
  bool failed;

  // The first failure is final: later members are not tried even if they would fit, so a group
  // goes out complete or not at all. body_writer handles the same case differently.
  void put(const bfcp_attribute& attribute) {
    if (failed) return;
    const uint8_t used = bfcp_encode_attributes(buffer + length, room - length, &attribute, 0);
    if (used == 0) failed = true;
    length += used;
  }
};

uint8_t finish_group(const nested_writer& writer) {
  // A group with no members still has its 2-byte id, so 0 can only mean failure.
  if (writer.failed || writer.length > bfcp_attribute_value_max_bytes) return 0;
  return static_cast<uint8_t>(writer.length);
}

nested_writer start_group(uint8_t* buffer, size_t room, uint16_t id) {
  // With room for less than the id, the writer starts out failed and each put does nothing, so
  // callers need no check of their own before finish_group.
  nested_writer writer{buffer, room, 0, room < 2};
  if (!writer.failed) {
    write16(buffer, id);
    writer.length = 2;
  }
  return writer;
}

void put_user_members(nested_writer* writer, const bfcp_user_information& record) {
  bfcp_attribute nested;
  if (record.present & bit(bfcp_attribute_user_display_name)) {
    // The reset before each member also clears `mandatory`, which the encoder copies into the type
    // byte, so members go out with that bit clear.
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_user_display_name;
    copy_text(nested.user_display_name, record.display_name);
    writer->put(nested);
  }
  if (record.present & bit(bfcp_attribute_user_uri)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_user_uri;
    copy_text(nested.user_uri, record.uri);
    writer->put(nested);
  }
}

void put_status_members(nested_writer* writer, const bfcp_status_information& record) {
  bfcp_attribute nested;
  // The `present` bit alone decides whether a member is sent. A zero status or position is written
  // like any other value when the bit is set.
  if (record.present & bit(bfcp_attribute_request_status)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_request_status;
    nested.request_status = record.request_status;
    nested.queue_position = record.queue_position;
    writer->put(nested);
  }
  if (record.present & bit(bfcp_attribute_status_info)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_status_info;
    copy_text(nested.status_info, record.status_info);
    writer->put(nested);
  }
}

uint8_t encode_user(uint8_t* buffer, size_t room, const bfcp_user_information* record) {
  nested_writer writer = start_group(buffer, room, record->id);
  put_user_members(&writer, *record);
  return finish_group(writer);
}

uint8_t encode_status(uint8_t* buffer, size_t room, const bfcp_status_information* record) {
  nested_writer writer = start_group(buffer, room, record->id);
  put_status_members(&writer, *record);
  return finish_group(writer);
}

// The value of one attribute after its 2 header bytes; false when it does not fit.
bool encode_value(uint8_t* value, size_t room, const bfcp_attribute& attribute, uint8_t peer_kind,
                  size_t* length) {
  // `*length` is meaningful only when the result is true; some failing paths have already set it
  // to 0.
  const uint32_t type = attribute.type;
  const char* name = bfcp_attribute_name(type);
  switch (type) {
    case bfcp_attribute_beneficiary_id:
    case bfcp_attribute_floor_id:
    case bfcp_attribute_floor_request_id: {
      if (room < 2) return false;
      const uint16_t id = type == bfcp_attribute_beneficiary_id ? attribute.beneficiary_id
                          : type == bfcp_attribute_floor_id     ? attribute.floor_id
                                                                : attribute.floor_request_id;
      write16(value, id);
      *length = 2;
      bfcp_log(log_level_trace, "%s: %u", name, unsigned{id});
      return true;
    }
    case bfcp_attribute_priority:
      if (room < 2) return false;
      // The priority sits in the top three bits of the first byte, the rest being zero: a priority
      // of 2 is sent as 0x40. The decoder undoes this with a shift by 5.
      value[0] = static_cast<uint8_t>((attribute.priority & 7) << 5);
      value[1] = 0;
      *length = 2;
      bfcp_log(log_level_trace, "%s: %s", name, bfcp_priority_name(attribute.priority));
      return true;
    case bfcp_attribute_request_status:
      if (room < 2) return false;
      value[0] = static_cast<uint8_t>(attribute.request_status);
      value[1] = attribute.queue_position;
      *length = 2;
      bfcp_log(log_level_trace, "%s: %s (queue position %u)", name,
               bfcp_request_status_name(attribute.request_status),
               unsigned{attribute.queue_position});
      return true;
    case bfcp_attribute_error_code:
      if (room < 1) return false;
      value[0] = static_cast<uint8_t>(attribute.error_code);
      *length = 1;
      bfcp_log(log_level_trace, "%s: %s", name, bfcp_error_code_name(attribute.error_code));
      return true;
    case bfcp_attribute_error_info:
    case bfcp_attribute_participant_provided_info:
    case bfcp_attribute_status_info:
    case bfcp_attribute_user_display_name:
    case bfcp_attribute_user_uri: {
      const char32_t* text = text_field(&attribute, type);
      *length = bfcp_encode_text_value(value, room, text);
      // An empty text gives length 0 and counts as a failure, so the attribute is not written.
      // Inside a group this fails the whole group, so a text member should be marked `present`
      // only when it has characters. The decoder likewise refuses attributes without a value.
      if (*length == 0) return false;
      trace_text(type, text);
      return true;
    }
    case bfcp_attribute_supported_attributes:
    case bfcp_attribute_supported_primitives:
      *length = type == bfcp_attribute_supported_attributes
                    ? bfcp_encode_supported_attributes(value, room, peer_kind)
                    : bfcp_encode_supported_primitives(value, room, peer_kind);
      // The lists are written whole or not at all; 0 means the room was too small for the full
      // list.
      if (*length == 0) return false;
      bfcp_log(log_level_trace, "%s", name);
      return true;
    case bfcp_attribute_beneficiary_information:
    case bfcp_attribute_requested_by_information:
    case bfcp_attribute_floor_request_status:
    case bfcp_attribute_overall_request_status:
    case bfcp_attribute_floor_request_information: {
      uint16_t id = 0;
      // These functions write the id and members of the group and come back through
      // bfcp_encode_attributes for each member. The recursion ends by itself, because user and
      // status records hold only plain members.
      switch (type) {
        case bfcp_attribute_beneficiary_information:
          *length =
              bfcp_encode_beneficiary_information(value, room, &attribute.beneficiary_information);
          id = attribute.beneficiary_information.id;
          break;
        case bfcp_attribute_requested_by_information:
          *length = bfcp_encode_requested_by_information(value, room,
                                                         &attribute.requested_by_information);
          id = attribute.requested_by_information.id;
          break;
        case bfcp_attribute_floor_request_status:
          *length = bfcp_encode_floor_request_status(value, room, &attribute.floor_request_status);
          id = attribute.floor_request_status.id;
          break;
        case bfcp_attribute_overall_request_status:
          *length =
              bfcp_encode_overall_request_status(value, room, &attribute.overall_request_status);
          id = attribute.overall_request_status.id;
          break;
        default:
          *length = bfcp_encode_floor_request_information(value, room,
                                                          &attribute.floor_request_information);
          id = attribute.floor_request_information.floor_request_id;
          break;
      }
      if (*length == 0) return false;
      bfcp_log(log_level_trace, "%s: %u", name, unsigned{id});
      return true;
    }
    default:
      bfcp_log(log_level_warning, "unknown attribute %u", type);
      return false;
  }
}

// --- Bodies the server sends ---

struct body_writer {
  uint8_t* buffer;
  size_t room;
  size_t length;
  uint8_t peer_kind;

  // An attribute that does not fit in what is left is left out.
  void put(const bfcp_attribute& attribute) {
    // A return of 0 leaves `length` where it was, so a later, smaller attribute can still take the
    // space. Attributes are padded to a multiple of four, which keeps the total divisible by four
    // as the length field of the header requires.
    length += bfcp_encode_attributes(buffer + length, room - length, &attribute, peer_kind);
  }
};

// Starts from a reset record, so a caller sets only what differs from the defaults. A priority
// attribute made this way is already Normal.
bfcp_attribute attribute_of(uint32_t type) {
  bfcp_attribute attribute;
  bfcp_attribute_init(&attribute);
  attribute.type = type;
  return attribute;
}

// FLOOR-REQUEST-INFORMATION with OVERALL-REQUEST-STATUS, FLOOR-REQUEST-STATUS
// and, by the rules of the standard form, BENEFICIARY-INFORMATION and PRIORITY.
void put_floor_request_information(body_writer* body, const bfcp_queue_message& message,
                                   uint32_t status, uint8_t queue_position) {
  bfcp_attribute attribute = attribute_of(bfcp_attribute_floor_request_information);
  bfcp_floor_request_information& info = attribute.floor_request_information;
  // With no beneficiary and normal priority the result is 16 bytes: 2 of header, 2 of id, 8 for
  // the overall status with its nested request status, and 4 for the floor status. A beneficiary
  // and a priority add 4 bytes each.
  info.floor_request_id = message.floor_request_id;
  info.present =
      bit(bfcp_attribute_overall_request_status) | bit(bfcp_attribute_floor_request_status);
  info.overall_request_status.id = message.floor_request_id;
  info.overall_request_status.present = bit(bfcp_attribute_request_status);
  info.overall_request_status.request_status = status;
  info.overall_request_status.queue_position = queue_position;
  // `present` stays 0 in this nested record, so the floor status carries only the floor id; the
  // actual status is in the overall one.
  info.floor_request_status.id = message.floor_id;
  if (message.beneficiary_id != 0) {
    info.present |= bit(bfcp_attribute_beneficiary_information);
    info.beneficiary_information.id = message.beneficiary_id;
  }
  // Leaving out a normal priority loses nothing for a reader using this codec, because
  // bfcp_attribute_init sets Normal before decoding.
  if (message.priority != bfcp_priority_normal) {
    info.present |= bit(bfcp_attribute_priority);
    info.priority = message.priority;
  }
  body->put(attribute);
}

void put_peer_kind_status(body_writer* body, const bfcp_queue_message& message, uint32_t status,
                          uint8_t queue_position, bool with_beneficiary) {
  // This form sends plain attributes side by side instead of one group. They take 4 bytes each, so
  // the body is 12 bytes, or 16 with the beneficiary.
  bfcp_attribute attribute = attribute_of(bfcp_attribute_floor_id);
  attribute.floor_id = message.floor_id;
  body->put(attribute);
  body->put(attribute_of(bfcp_attribute_priority));  // Normal
  attribute = attribute_of(bfcp_attribute_request_status);
  attribute.request_status = status;
  attribute.queue_position = queue_position;
  body->put(attribute);
  if (with_beneficiary && message.beneficiary_id != 0) {
    attribute = attribute_of(bfcp_attribute_beneficiary_id);
    attribute.beneficiary_id = message.beneficiary_id;
    body->put(attribute);
  }
}

void body_floor_request_status(body_writer* body, const bfcp_queue_message& message) {
  // A queue position is passed on only for an accepted request; with any other status it is sent
  // as 0, whatever the message holds.
  const uint8_t position =
      message.request_status == bfcp_status_accepted ? message.queue_position : 0;
  if (message.peer_kind)
    put_peer_kind_status(body, message, message.request_status, position, true);
  else
    put_floor_request_information(body, message, message.request_status, position);
}

void body_floor_status(body_writer* body, const bfcp_queue_message& message) {
  // Without a floor the body stays empty, and bfcp_encode_message still produces a message made of
  // the header alone.
  if (message.floor_id == 0) return;
  // The message only tells whether the floor is granted, so the status sent here is one of two and
  // `request_status` is not consulted.
  const uint32_t status = message.floor_granted ? bfcp_status_granted : bfcp_status_released;
  if (message.peer_kind) {
    put_peer_kind_status(body, message, status, 0, false);
    return;
  }
  bfcp_attribute attribute = attribute_of(bfcp_attribute_floor_id);
  attribute.floor_id = message.floor_id;
  body->put(attribute);
  put_floor_request_information(body, message, status, 0);
}

void body_hello_ack(body_writer* body, const bfcp_queue_message& message) {
  // For these peers the body is 52 bytes if the room allows: 4 for the priority, 36 for the
  // primitives and 12 for the attributes with padding. The order of the calls is the order on the
  // wire.
  if (message.peer_kind) body->put(attribute_of(bfcp_attribute_priority));
  body->put(attribute_of(bfcp_attribute_supported_primitives));
  body->put(attribute_of(bfcp_attribute_supported_attributes));
}

void body_error(body_writer* body, const bfcp_queue_message& message) {
  bfcp_attribute attribute = attribute_of(bfcp_attribute_error_code);
  attribute.error_code = message.error_code;
  body->put(attribute);
}

void body_todo(body_writer*, const bfcp_queue_message& message) {
  bfcp_log(log_level_error, "TODO: %s", bfcp_primitive_name(message.primitive));
}

using body_function = void (*)(body_writer*, const bfcp_queue_message&);
struct body_row {
  uint32_t primitive;
  body_function write;
};
// Maps a primitive to its body writer. Each primitive should appear once: the lookup does not stop
// at the first match, so a second row would append a second body.
constexpr body_row kBodies[] = {
    {bfcp_primitive_floor_request_status, body_floor_request_status},
    {bfcp_primitive_floor_status, body_floor_status},
    {bfcp_primitive_hello_ack, body_hello_ack},
    {bfcp_primitive_error, body_error},
    {bfcp_primitive_user_status, body_todo},
    {bfcp_primitive_chair_action_ack, body_todo},
};

}  // namespace

int32_t bfcp_log_category() {
  // Registered on first use and then cached. Relaxed ordering is enough because no other data is
  // published together with the index. A negative result counts as not registered, so the next
  // call tries again.
  static std::atomic<int32_t> category{-1};
  int32_t index = category.load(std::memory_order_relaxed);
  if (index < 0) {
    index = log_output_register_category("BFCP");
    category.store(index, std::memory_order_relaxed);
  }
  return index;
}

void bfcp_text_to_wide(const uint8_t* value, size_t length, char32_t* text) {
  char utf8[256];
  // One byte is kept for the terminator, which is needed because the converter is given no length
  // for its input. Values from the attribute decoder are at most 250 bytes and never reach this
  // limit; it is for direct callers.
  length = std::min<size_t>(length, 255);
  std::memcpy(utf8, value, length);
  utf8[length] = '\0';
  (void)utf8_to_ucs4(text, bfcp_text_characters, utf8);
}

const char* bfcp_primitive_name(uint32_t primitive) {
  return name_of(kPrimitiveNames, primitive, 0);
}
const char* bfcp_attribute_name(uint32_t type) {
  return name_of(kAttributeNames, type, 0);
}
const char* bfcp_priority_name(uint32_t priority) {
  return name_of(kPriorityNames, priority, 0);
}
const char* bfcp_request_status_name(uint32_t status) {
  return name_of(kStatusNames, status, 0);
}
const char* bfcp_error_code_name(uint32_t code) {
  return name_of(kErrorNames, code, 0);
}

// Call this before decoding into a record: the decoders set only the fields they read and add to
// the `present` bits, so old contents would show through. The two priorities are set separately
// because zero would mean Lowest.
void bfcp_attribute_init(bfcp_attribute* attribute) {
  std::memset(attribute, 0, sizeof *attribute);
  attribute->priority = bfcp_priority_normal;
  attribute->floor_request_information.priority = bfcp_priority_normal;
}

uint8_t bfcp_decode_header(const uint8_t* bytes, size_t count, bfcp_message_header* header) {
  // The version is in the top three bits and must be 1; the lower five bits are ignored. The check
  // covers the header only, so the caller still has to compare payload_length with the bytes it
  // has.
  if (count < bfcp_header_bytes || (bytes[0] >> 5) != 1) return 0;
  // An unrecognized primitive is not an error here. It is reported as unknown with the other
  // fields filled in, so the caller can still see which transaction and user it came from.
  header->primitive =
      bytes[1] <= bfcp_primitive_error ? uint32_t{bytes[1]} : uint32_t{bfcp_primitive_unknown};
  // The wire counts the payload in units of four bytes, without the header: a field of 5 means 20
  // bytes, and the maximum of 65535 gives 262140.
  header->payload_length = uint32_t{read16(bytes + 2)} * 4;
  header->conference_id =
      uint32_t{bytes[4]} << 24 | uint32_t{bytes[5]} << 16 | uint32_t{bytes[6]} << 8 | bytes[7];
  header->transaction_id = read16(bytes + 8);
  header->user_id = read16(bytes + 10);
  return 1;
}

uint8_t bfcp_encode_header(uint8_t* buffer, size_t room, const bfcp_message_header* header) {
  if (room < bfcp_header_bytes) return 0;
  // Version 1 in the top three bits, with the lower five clear; this is what bfcp_decode_header
  // tests for.
  buffer[0] = 0x20;
  buffer[1] = static_cast<uint8_t>(header->primitive);
  // The division drops any remainder, so payload_length must be a multiple of four or the receiver
  // would lose track of the message end.
  write16(buffer + 2, header->payload_length / 4);
  buffer[4] = static_cast<uint8_t>(header->conference_id >> 24);
  buffer[5] = static_cast<uint8_t>(header->conference_id >> 16);
  buffer[6] = static_cast<uint8_t>(header->conference_id >> 8);
  buffer[7] = static_cast<uint8_t>(header->conference_id);
  write16(buffer + 8, header->transaction_id);
  write16(buffer + 10, header->user_id);
  return 1;
}

// Returns the bytes used including padding, so a caller can step through a payload by adding up
// the results; 0 means that no attribute could be read.
uint8_t bfcp_decode_attribute(const uint8_t* bytes, size_t count, bfcp_attribute* attribute) {
  return bfcp_decode_attribute_at(bytes, count, attribute, 0);
}

uint8_t bfcp_decode_attribute_at(const uint8_t* bytes, size_t count, bfcp_attribute* attribute,
                                 uint32_t depth) {
  if (count < 2) return 0;
  uint32_t type = bytes[0] >> 1;
  // Seven bits allow types up to 127. Folding the unlisted ones into unknown keeps the name lookup
  // and bit() within their ranges.
  if (type > bfcp_attribute_overall_request_status) type = bfcp_attribute_unknown;
  attribute->type = type;
  attribute->mandatory = bytes[0] & 1;
  const size_t length_byte = bytes[1];
  // The length byte counts the 2 header bytes but not the padding, so 2 or less means there is no
  // value. Rejecting it here also keeps the subtraction below from wrapping.
  if (length_byte <= 2) return 0;
  const size_t value_length = length_byte - 2;
  // A length byte of 7 means 5 value bytes and 1 of padding, 8 in total. The largest length byte
  // accepted is 252, since 253 to 255 all pad to 256.
  const size_t total = 2 + value_length + padding_of(value_length);
  // The result is 8-bit: a padded size of 256 cannot be told from a failure.
  if (total > count || total > 255) return 0;
  const uint8_t* value = bytes + 2;
  const char* name = bfcp_attribute_name(type);
  switch (type) {
    // Returning 0 gives the caller no size to skip by, so reading stops at an unknown type whether
    // or not its mandatory bit is set.
    case bfcp_attribute_unknown:
      bfcp_log(log_level_warning, "unknown attribute");
      return 0;
    case bfcp_attribute_beneficiary_id:
    case bfcp_attribute_floor_id:
    case bfcp_attribute_floor_request_id: {
      // Longer values are accepted; only the first two bytes are read and the rest is stepped over
      // through `total`.
      if (value_length < 2) return 0;
      const uint16_t id = read16(value);
      if (type == bfcp_attribute_beneficiary_id)
        attribute->beneficiary_id = id;
      else if (type == bfcp_attribute_floor_id)
        attribute->floor_id = id;
      else
        attribute->floor_request_id = id;
      bfcp_log(log_level_trace, "%s: %u", name, unsigned{id});
      break;
    }
    case bfcp_attribute_priority:
      if (value_length < 2) return 0;
      attribute->priority = value[0] >> 5;
      // Three bits can hold values above the highest defined priority; those are lowered to it
      // instead of failing the attribute.
      if (attribute->priority > bfcp_priority_highest) attribute->priority = bfcp_priority_highest;
      bfcp_log(log_level_trace, "%s: %s", name, bfcp_priority_name(attribute->priority));
      break;
    case bfcp_attribute_request_status:
      if (value_length < 2) return 0;
      // Status values of 8 and above have no meaning here and become bfcp_status_none, while the
      // queue position is kept as sent.
      attribute->request_status = value[0] < 8 ? uint32_t{value[0]} : uint32_t{bfcp_status_none};
      attribute->queue_position = value[1];
      bfcp_log(log_level_trace, "%s: %s (queue position %u)", name,
               bfcp_request_status_name(attribute->request_status),
               unsigned{attribute->queue_position});
      break;
    case bfcp_attribute_error_code:
    case bfcp_attribute_supported_attributes:
    case bfcp_attribute_supported_primitives:
      bfcp_log(log_level_error, "TODO: %s", name);
      return 0;
    case bfcp_attribute_error_info:
    case bfcp_attribute_participant_provided_info:
    case bfcp_attribute_status_info:
    case bfcp_attribute_user_display_name:
    case bfcp_attribute_user_uri: {
      char32_t* text = text_field(attribute, type);
      bfcp_text_to_wide(value, value_length, text);
      trace_text(type, text);
      break;
    }
    default: {
      // A group inside a group inside a group is more than any message
      // needs, and each level would take another record's worth of stack.
      if (depth >= bfcp_group_depth_max) {
        bfcp_log(log_level_warning, "%s: nested too deep", name);
        return 0;
      }
      // The pointer loses its type on the way to decode_group, which casts it back according to
      // kind_of_group. The field chosen here must therefore match the kind that function returns
      // for the same type.
      void* record = nullptr;
      switch (type) {
        case bfcp_attribute_beneficiary_information:
          record = &attribute->beneficiary_information;
          break;
        case bfcp_attribute_requested_by_information:
          record = &attribute->requested_by_information;
          break;
        case bfcp_attribute_floor_request_status:
          record = &attribute->floor_request_status;
          break;
        case bfcp_attribute_overall_request_status:
          record = &attribute->overall_request_status;
          break;
        default:
          record = &attribute->floor_request_information;
          break;
      }
      if (!decode_group(type, value, value_length, record, depth)) return 0;
      break;
    }
  }
  return static_cast<uint8_t>(total);
}

// This and the four functions below take the value of a group without its 2 header bytes. They
// start at depth 0, just as a top-level attribute does, so the same nesting limit applies. The
// record should be reset beforehand because `present` bits are only added.
bool bfcp_decode_beneficiary_information(const uint8_t* value, size_t length,
                                         bfcp_user_information* record) {
  return decode_group(bfcp_attribute_beneficiary_information, value, length, record, 0);
}
bool bfcp_decode_requested_by_information(const uint8_t* value, size_t length,
                                          bfcp_user_information* record) {
  return decode_group(bfcp_attribute_requested_by_information, value, length, record, 0);
}
bool bfcp_decode_floor_request_information(const uint8_t* value, size_t length,
                                           bfcp_floor_request_information* record) {
  return decode_group(bfcp_attribute_floor_request_information, value, length, record, 0);
}
bool bfcp_decode_floor_request_status(const uint8_t* value, size_t length,
                                      bfcp_status_information* record) {
  return decode_group(bfcp_attribute_floor_request_status, value, length, record, 0);
}
bool bfcp_decode_overall_request_status(const uint8_t* value, size_t length,
                                        bfcp_status_information* record) {
  return decode_group(bfcp_attribute_overall_request_status, value, length, record, 0);
}

// The group encoders write the value only, id first, and return its size; bfcp_encode_attributes
// adds the type and length bytes in front.
uint8_t bfcp_encode_beneficiary_information(uint8_t* buffer, size_t room,
                                            const bfcp_user_information* record) {
  return encode_user(buffer, room, record);
}
uint8_t bfcp_encode_requested_by_information(uint8_t* buffer, size_t room,
                                             const bfcp_user_information* record) {
  return encode_user(buffer, room, record);
}
uint8_t bfcp_encode_floor_request_status(uint8_t* buffer, size_t room,
                                         const bfcp_status_information* record) {
  return encode_status(buffer, room, record);
}
uint8_t bfcp_encode_overall_request_status(uint8_t* buffer, size_t room,
                                           const bfcp_status_information* record) {
  return encode_status(buffer, room, record);
}

uint8_t bfcp_encode_floor_request_information(uint8_t* buffer, size_t room,
                                              const bfcp_floor_request_information* record) {
  // Members go out in the fixed order below, whatever order they were decoded in. Those with a
  // clear `present` bit are skipped, and the first one that does not fit makes the whole result 0.
  nested_writer writer = start_group(buffer, room, record->floor_request_id);
  bfcp_attribute nested;
  if (record->present & bit(bfcp_attribute_overall_request_status)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_overall_request_status;
    // Copies the nested record with its own `present` bits, which then decide what the inner group
    // writes.
    nested.overall_request_status = record->overall_request_status;
    writer.put(nested);
  }
  if (record->present & bit(bfcp_attribute_floor_request_status)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_floor_request_status;
    nested.floor_request_status = record->floor_request_status;
    writer.put(nested);
  }
  if (record->present & bit(bfcp_attribute_beneficiary_information)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_beneficiary_information;
    nested.beneficiary_information = record->beneficiary_information;
    writer.put(nested);
  }
  if (record->present & bit(bfcp_attribute_requested_by_information)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_requested_by_information;
    nested.requested_by_information = record->requested_by_information;
    writer.put(nested);
  }
  if (record->present & bit(bfcp_attribute_priority)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_priority;
    nested.priority = record->priority;
    writer.put(nested);
  }
  if (record->present & bit(bfcp_attribute_participant_provided_info)) {
    bfcp_attribute_init(&nested);
    nested.type = bfcp_attribute_participant_provided_info;
    copy_text(nested.participant_provided_info, record->participant_provided_info);
    writer.put(nested);
  }
  return finish_group(writer);
}

uint8_t bfcp_encode_attributes(uint8_t* buffer, size_t room, const bfcp_attribute* attribute,
                               uint8_t peer_kind) {
  if (room < 2) return 0;
  size_t value_length = 0;
  // Two bytes are set aside for the header, and the value is limited to what the one-byte length
  // field allows.
  const size_t value_room = std::min(room - 2, bfcp_attribute_value_max_bytes);
  // The value is written first because its length is known only afterwards. On failure the buffer
  // may already hold part of it, so the bytes there must be ignored when the result is 0.
  if (!encode_value(buffer + 2, value_room, *attribute, peer_kind, &value_length)) return 0;
  if (value_length > bfcp_attribute_value_max_bytes) return 0;
  const size_t padding = padding_of(value_length);
  // Padding has to fit too: a 5-byte value needs 8 bytes of room, and with 7 the attribute is
  // refused.
  if (2 + value_length + padding > room) return 0;
  // For peers of this kind the two type numbers are exchanged on the wire, while the values stay
  // as encode_value chose them by the type in the record. Groups pass 0 for peer_kind, so the
  // exchange concerns only attributes at the top level.
  uint32_t wire_type = attribute->type;
  if (peer_kind && wire_type == bfcp_attribute_supported_primitives)
    wire_type = bfcp_attribute_supported_attributes;
  else if (peer_kind && wire_type == bfcp_attribute_supported_attributes)
    wire_type = bfcp_attribute_supported_primitives;
  buffer[0] = static_cast<uint8_t>(wire_type << 1 | (attribute->mandatory ? 1 : 0));
  // The length includes the header but not the padding, matching what the decoder expects.
  buffer[1] = static_cast<uint8_t>(value_length + 2);
  std::memset(buffer + 2 + value_length, 0, padding);
  return static_cast<uint8_t>(2 + value_length + padding);
}

size_t bfcp_encode_text_value(uint8_t* buffer, size_t room, const char32_t* text) {
  // ucs4_to_utf8 stops before a character that would not fit with the
  // terminator, so the cut falls on a character boundary.
  char utf8[bfcp_attribute_value_max_bytes + 1];
  // The conversion goes through a scratch array because it needs one byte for a terminator that
  // the output does not carry. The limit never exceeds the size of that array less one, so `limit
  // + 1` stays within it.
  const size_t limit = std::min(room, bfcp_attribute_value_max_bytes);
  (void)ucs4_to_utf8(utf8, limit + 1, text);
  const size_t length = std::strlen(utf8);
  std::memcpy(buffer, utf8, length);
  return length;
}

size_t bfcp_encode_supported_attributes(uint8_t* buffer, size_t room, uint8_t peer_kind) {
  static constexpr uint8_t kPeerKind[] = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0C, 0x0D};
  if (peer_kind) {
    if (room < sizeof kPeerKind) return 0;
    std::memcpy(buffer, kPeerKind, sizeof kPeerKind);
    return sizeof kPeerKind;
  }
  // Assumes that the attribute types run from 1 to this last one without gaps. A type added after
  // it has to become the new bound, here and in the decoder.
  constexpr size_t kCount = bfcp_attribute_overall_request_status;
  if (room < kCount) return 0;
  // Each type is shifted into the place it has in an attribute's first byte, with the lowest bit
  // clear: type 1 is listed as 0x02 and type 2 as 0x04.
  for (size_t n = 1; n <= kCount; ++n) buffer[n - 1] = static_cast<uint8_t>(n << 1);
  return kCount;
}

size_t bfcp_encode_supported_primitives(uint8_t* buffer, size_t room, uint8_t peer_kind) {
  if (peer_kind) {
    // Sixteen entries of two bytes and a closing zero pair make 34 bytes, which with the attribute
    // header comes to 36 and needs no padding.
    constexpr size_t kLength = 34;
    if (room < kLength) return 0;
    for (size_t n = 1; n <= 16; ++n) {
      buffer[2 * (n - 1)] = 0;
      // Each number takes two bytes, high byte first: n = 3 fills bytes 4 and 5 with 0 and 3. The
      // standard form below uses one byte for each primitive.
      buffer[2 * (n - 1) + 1] = static_cast<uint8_t>(n);
    }
    buffer[32] = buffer[33] = 0;
    return kLength;
  }
  constexpr size_t kCount = bfcp_primitive_error;
  if (room < kCount) return 0;
  for (size_t n = 1; n <= kCount; ++n) buffer[n - 1] = static_cast<uint8_t>(n);
  return kCount;
}

size_t bfcp_encode_message(uint8_t* buffer, size_t room, const bfcp_queue_message* message) {
  if (room < bfcp_header_bytes) return 0;
  // The body is written behind the space kept for the header. It is limited by the smaller of the
  // buffer and the payload cap, and attributes that go over that are left out by body_writer.
  body_writer body{buffer + bfcp_header_bytes,
                   std::min(room - bfcp_header_bytes, bfcp_send_payload_bytes), 0,
                   message->peer_kind};
  bool known = false;
  for (const body_row& row : kBodies) {
    if (row.primitive != message->primitive) continue;
    row.write(&body, *message);
    known = true;
  }
  // An unknown primitive is only logged: the result is still a message with an empty body, not 0.
  // The only case that returns 0 is a buffer too small for the header.
  if (!known)
    bfcp_log(log_level_warning, "invalid server primitive %s",
             bfcp_primitive_name(message->primitive));
  // Built after the body because the payload length is known only now. The values are given by
  // position, so their order must match the fields of bfcp_message_header.
  const bfcp_message_header header{message->primitive, static_cast<uint32_t>(body.length),
                                   message->conference_id, message->transaction_id,
                                   message->user_id};
  (void)bfcp_encode_header(buffer, room, &header);
  return bfcp_header_bytes + body.length;
}

// Works in two steps per message: first the header, then as many bytes as its length field asks
// for. With a length field of 2 the message has 20 bytes; a push of 25 takes 12, then 8, delivers,
// and keeps the last 5 for the next call. `used` must be 0 for a new stream.
bfcp_stream_result bfcp_stream_push(bfcp_stream* stream, const uint8_t* bytes, size_t count,
                                    bfcp_stream_deliver deliver, void* context) {
  while (count > 0) {
    // Take only what the header asks for, so a message never needs more room
    // than the cap whatever the peer sends after it.
    size_t wanted = bfcp_header_bytes;
    // The header was completed in an earlier turn or call. The checks are repeated because `used`
    // is not reset on an error, so pushing more bytes returns the same error again and the stream
    // has to be reset before it can be used further.
    if (stream->used >= bfcp_header_bytes) {
      if ((stream->buffer[0] >> 5) != 1) return bfcp_stream_result::bad_version;
      wanted = bfcp_header_bytes + size_t{read16(stream->buffer + 2)} * 4;
      if (wanted > bfcp_message_max_bytes) return bfcp_stream_result::too_long;
    }
    // `used` is always below `wanted` here, since a complete message is delivered at once. The
    // subtraction cannot wrap, and each turn takes at least one byte.
    const size_t take = std::min(count, wanted - stream->used);
    std::memcpy(stream->buffer + stream->used, bytes, take);
    stream->used += static_cast<uint32_t>(take);
    bytes += take;
    count -= take;
    if (stream->used < bfcp_header_bytes) continue;
    if ((stream->buffer[0] >> 5) != 1) return bfcp_stream_result::bad_version;
    const size_t total = bfcp_header_bytes + size_t{read16(stream->buffer + 2)} * 4;
    // Tested as soon as the header is complete, before payload is copied, so an oversized message
    // never gets past the end of the buffer.
    if (total > bfcp_message_max_bytes) return bfcp_stream_result::too_long;
    // A message without payload already has all its bytes at this point and is delivered in the
    // same turn as its header.
    if (stream->used < total) continue;
    // Clearing the count leaves the bytes in place for the callback. They are overwritten as the
    // next message comes in, so `deliver` must copy anything it wants to keep.
    stream->used = 0;
    deliver(context, stream->buffer, static_cast<uint32_t>(total));
  }
  return bfcp_stream_result::ok;
}
