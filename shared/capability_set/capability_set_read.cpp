// Reading sets: counts, copy-outs, look-ups, descriptors and the trace line.
#include <cinttypes>

#include "shared/capability_set/capability_set_internal.h"

namespace {

// The member pointer picks which list of the set to read, so one body serves the different record
// types. A null set counts as empty and takes no lock.
template <typename Record>
uint32_t count_of(const capability_set_ptr& set, record_list<Record> capability_set::*list) {
  if (!set) return 0;
  capability_set_guard guard;
  return (set.get()->*list).count;
}

// Entry i of both arrays describes the same record, in list order. Either array may be null, and
// with both null the result is still the list length capped at max. It is the number copied, not
// the number present: 5 records with max 3 give 3.
template <typename Record, typename Payload>
uint32_t copy_out(const capability_set_ptr& set, record_list<Record> capability_set::*list,
                  Payload* payloads_out, uint32_t* flags_out, uint32_t max) {
  if (!set) return 0;
  capability_set_guard guard;
  uint32_t copied = 0;
  for (const Record* record = (set.get()->*list).head; record != nullptr && copied < max;
       record = record->next, ++copied) {
    if (payloads_out != nullptr) payloads_out[copied] = record->payload;
    if (flags_out != nullptr) flags_out[copied] = record->flag;
  }
  return copied;
}

// Returns 1 when the number is found and 0 for a null set or an unknown number, in which case the
// outputs keep their old contents. Either output may be null, so a call with both null only tests
// for the number.
template <typename Record, typename Payload>
int copy_one(const capability_set_ptr& set, record_list<Record> capability_set::*list,
             uint16_t number, Payload* payload_out, uint32_t* flag_out) {
  if (!set) return 0;
  capability_set_guard guard;
  const Record* record = record_list_find(set.get()->*list, number);
  if (record == nullptr) return 0;
  if (payload_out != nullptr) *payload_out = record->payload;
  if (flag_out != nullptr) *flag_out = record->flag;
  return 1;
}

// Takes no lock and writes to numbers_out unchecked; capability_set_get_numbers locks and tests
// the pointer before calling.
template <typename Record>
uint32_t numbers_of(const record_list<Record>& list, uint16_t* numbers_out, uint32_t max) {
  uint32_t copied = 0;
  for (const Record* record = list.head; record != nullptr && copied < max; record = record->next)
    numbers_out[copied++] = record->number;
  return copied;
}

// Steps index times from the head: index 0 is the first descriptor, and an index at or past the
// end of the list gives null. The caller must hold the guard for as long as it uses the result,
// since that points into the set.
const descriptor* descriptor_at(const capability_set* set, uint32_t index) {
  const descriptor* owner = set->descriptors.head;
  for (; owner != nullptr && index > 0; --index) owner = owner->next;
  return owner;
}

}  // namespace

uint32_t capability_set_audio_count(capability_set_ptr set) {
  return count_of(set, &capability_set::audio);
}
uint32_t capability_set_video_count(capability_set_ptr set) {
  return count_of(set, &capability_set::video);
}
uint32_t capability_set_extended_video_count(capability_set_ptr set) {
  return count_of(set, &capability_set::extended_video);
}
uint32_t capability_set_encrypted_audio_count(capability_set_ptr set) {
  return count_of(set, &capability_set::encrypted_audio);
}
uint32_t capability_set_encrypted_video_count(capability_set_ptr set) {
  return count_of(set, &capability_set::encrypted_video);
}
uint32_t capability_set_encrypted_extended_video_count(capability_set_ptr set) {
  return count_of(set, &capability_set::encrypted_extended_video);
}

uint32_t capability_set_get_audio_caps(capability_set_ptr set, audio_capability* payloads_out,
                                       uint32_t* flags_out, uint32_t max) {
  return copy_out(set, &capability_set::audio, payloads_out, flags_out, max);
}
uint32_t capability_set_get_video_caps(capability_set_ptr set, video_capability* payloads_out,
                                       uint32_t* flags_out, uint32_t max) {
  return copy_out(set, &capability_set::video, payloads_out, flags_out, max);
}
uint32_t capability_set_get_extended_video_caps(capability_set_ptr set,
                                                extended_video_capability* payloads_out,
                                                uint32_t* flags_out, uint32_t max) {
  return copy_out(set, &capability_set::extended_video, payloads_out, flags_out, max);
}

int capability_set_get_audio_cap(capability_set_ptr set, uint16_t number,
                                 audio_capability* payload_out, uint32_t* flag_out) {
  return copy_one(set, &capability_set::audio, number, payload_out, flag_out);
}
int capability_set_get_video_cap(capability_set_ptr set, uint16_t number,
                                 video_capability* payload_out, uint32_t* flag_out) {
  return copy_one(set, &capability_set::video, number, payload_out, flag_out);
}
int capability_set_get_extended_video_cap(capability_set_ptr set, uint16_t number,
                                          extended_video_capability* payload_out,
                                          uint32_t* flag_out) {
  return copy_one(set, &capability_set::extended_video, number, payload_out, flag_out);
}

capability_kind capability_set_find_cap(capability_set_ptr set, int32_t number) {
  if (!set) return capability_kind_none;
  capability_set_guard guard;
  return capability_set_find_record(set.get(), number).kind;
}

bool capability_set_has_cap(capability_set_ptr set, int32_t number) {
  // The cast moves the local pointer into the call instead of copying it. The lock is taken inside
  // capability_set_find_cap, and a null set comes back as capability_kind_none, hence false.
  return capability_set_find_cap(static_cast<capability_set_ptr&&>(set), number) !=
         capability_kind_none;
}

uint32_t capability_set_get_numbers(capability_set_ptr set, capability_kind kind,
                                    uint16_t* numbers_out, uint32_t max) {
  // Unlike the payload copy-outs above, a null array gives 0 here rather than a count.
  if (!set || numbers_out == nullptr) return 0;
  capability_set_guard guard;
  const capability_set* raw = set.get();
  switch (kind) {
    case capability_kind_video:
      return numbers_of(raw->video, numbers_out, max);
    case capability_kind_extended_video:
      return numbers_of(raw->extended_video, numbers_out, max);
    case capability_kind_audio:
      return numbers_of(raw->audio, numbers_out, max);
    case capability_kind_encrypted_video:
      return numbers_of(raw->encrypted_video, numbers_out, max);
    case capability_kind_encrypted_extended_video:
      return numbers_of(raw->encrypted_extended_video, numbers_out, max);
    case capability_kind_encrypted_audio:
      return numbers_of(raw->encrypted_audio, numbers_out, max);
    // A kind without a list of its own, capability_kind_none included, reads as an empty list.
    default:
      return 0;
  }
}

uint32_t capability_set_descriptor_count(capability_set_ptr set) {
  return count_of(set, &capability_set::descriptors);
}

// A null info_out only asks whether the index exists. When the result is false, info_out is left
// unwritten.
bool capability_set_get_descriptor(capability_set_ptr set, uint32_t index,
                                   capability_descriptor_info* info_out) {
  if (!set) return false;
  capability_set_guard guard;
  const descriptor* owner = descriptor_at(set.get(), index);
  if (owner == nullptr) return false;
  if (info_out != nullptr) *info_out = {owner->number, owner->alternative_set_count};
  return true;
}

// Returns how many numbers the alternative set holds, which may be more than were written, or -1
// for a null set or an index out of range. With 12 numbers and max 10 it writes 10 and returns 12.
// A null numbers_out writes nothing, so a first call can ask for the size.
int32_t capability_set_get_alternative_set(capability_set_ptr set, uint32_t descriptor_index,
                                           uint32_t alternative_index, uint16_t* numbers_out,
                                           uint32_t max) {
  if (!set) return -1;
  capability_set_guard guard;
  const descriptor* owner = descriptor_at(set.get(), descriptor_index);
  // This test bounds the walk below, which follows next without checking for null and relies on
  // the count matching the chain.
  if (owner == nullptr || alternative_index >= owner->alternative_set_count) return -1;
  const alternative_set* record = owner->chain_head;
  // One alternative set can span several records; a nonzero continued means that the next record
  // belongs to the same one. For a chain of A (continued), B and C, index 1 moves from A to B in
  // the inner loop and then on to C.
  for (uint32_t skipped = 0; skipped < alternative_index; ++skipped) {
    while (record->continued != 0) record = record->next;
    record = record->next;
  }
  const uint32_t total = alternative_set_total_count(record);
  for (uint32_t i = 0; i < total && i < max && numbers_out != nullptr; ++i)
    numbers_out[i] = static_cast<uint16_t>(alternative_set_number_at(record, i));
  return static_cast<int32_t>(total);
}

void capability_set_trace(int32_t category, const char* file, int line, int32_t level,
                          capability_set_ptr set) {
  // A null set still produces a line, so the trace shows that the call was reached.
  if (!set) {
    log_output_print_typed(category, level, "Capset at %s:%d is NULL", file, line);
    return;
  }
  // Held over the whole print so that the counts belong to one state of the set.
  capability_set_guard guard;
  const capability_set* raw = set.get();
  // The full pointer: a 64-bit address cut to 8 digits could name another set.
  log_output_print_typed(category, level,
                         "Capset %016Lx at %s:%d, aud=%d vid=%d ext=%d, enc_aud=%d, "
                         "enc_vid=%d, enc_ext=%d",
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(raw)), file, line,
                         raw->audio.count, raw->video.count, raw->extended_video.count,
                         raw->encrypted_audio.count, raw->encrypted_video.count,
                         raw->encrypted_extended_video.count);
}
