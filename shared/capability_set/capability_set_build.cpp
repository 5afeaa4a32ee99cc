// Building sets: descriptors, alternative-set chains, capabilities and twins,
// and capability_set_create.
#include "shared/capability_set/capability_set_internal.h"

// Builds a capability set from pool records: descriptors own chains of alternative sets, which
// hold capability numbers, while the capabilities sit in per-kind lists on the set. The raw
// functions here take no lock; the public ones check for null, take the guard and call them, and
// capability_set_create holds one guard across the whole build. A capability must be in the set
// before its twin can be added, because the twin is made from the record found under the plain
// number. New numbers follow last_number, and once that reaches 65535 the next number is 0,
// meaning none.
uint16_t capability_set_next_number(const capability_set* set) {
  return set->last_number == UINT16_MAX ? 0 : static_cast<uint16_t>(set->last_number + 1);
}

// Numbers are unique across all six lists of a set, so the search order decides only how soon a
// match turns up, not which one. The kind returned tells callers which record type the untyped
// pointer may be cast to.
capability_found capability_set_find_record(const capability_set* set, int32_t number) {
  if (set == nullptr || number < 0) return {};
  if (auto* record = record_list_find(set->video, number)) return {capability_kind_video, record};
  if (auto* record = record_list_find(set->extended_video, number))
    return {capability_kind_extended_video, record};
  if (auto* record = record_list_find(set->audio, number)) return {capability_kind_audio, record};
  if (auto* record = record_list_find(set->encrypted_video, number))
    return {capability_kind_encrypted_video, record};
  if (auto* record = record_list_find(set->encrypted_extended_video, number))
    return {capability_kind_encrypted_extended_video, record};
  if (auto* record = record_list_find(set->encrypted_audio, number))
    return {capability_kind_encrypted_audio, record};
  return {};
}

// Does not check whether the number is already used by another descriptor of the set.
descriptor* capability_set_raw_add_descriptor(capability_set* set, uint8_t number) {
  descriptor* owner = capability_pool_take<descriptor>();
  if (owner == nullptr) return nullptr;
  owner->number = number;
  record_list_append(&set->descriptors, owner);
  return owner;
}

// One linked chain carries all alternative sets of a descriptor, with the continuation records of
// each set directly behind its first record.
alternative_set* capability_set_raw_add_alternative_set(descriptor* owner) {
  alternative_set* record = capability_pool_take<alternative_set>();
  if (record == nullptr) return nullptr;
  // Continuations may have been linked behind the last record we linked.
  alternative_set* last = owner->chain_tail;
  // chain_tail names the first record of the newest alternative set, not the end of the chain. If
  // that set has grown to 41 numbers, a continuation follows it, and linking at chain_tail itself
  // would cut the continuation off.
  if (last != nullptr)
    while (last->next != nullptr) last = last->next;
  if (last != nullptr)
    last->next = record;
  else
    owner->chain_head = record;
  owner->chain_tail = record;
  // Counts alternative sets only; continuation records are not included.
  ++owner->alternative_set_count;
  return record;
}

// Goes to the last record of this alternative set, then fills it or extends it. The 41st number
// finds count at 40 and opens a continuation. When the pool is empty the chain is left unchanged.
int capability_set_raw_append_number(alternative_set* record, uint16_t number) {
  while (record->continued != 0) record = record->next;
  if (record->count < alternative_set_record_numbers) {
    record->numbers[record->count++] = number;
    return 1;
  }
  alternative_set* continuation = capability_pool_take<alternative_set>();
  if (continuation == nullptr) return 0;
  // The continuation goes between this record and the next alternative set, so it must take over
  // the old link before record->next is overwritten. Its own continued field is not set here, so
  // the record has to leave the pool with 0 there.
  continuation->next = record->next;
  record->next = continuation;
  record->continued = 1;
  continuation->numbers[0] = number;
  continuation->count = 1;
  return 1;
}

// The kind found selects both the encrypted list and the cast. Encrypted kinds fall to the
// default, so a twin never gets a twin of its own.
uint16_t capability_set_raw_add_encrypted(capability_set* set, uint16_t number) {
  const capability_found found = capability_set_find_record(set, number);
  switch (found.kind) {
    case capability_kind_video:
      return capability_set_raw_add_twin(set, &set->encrypted_video,
                                         static_cast<video_cap*>(found.record));
    case capability_kind_extended_video:
      return capability_set_raw_add_twin(set, &set->encrypted_extended_video,
                                         static_cast<extended_video_cap*>(found.record));
    case capability_kind_audio:
      return capability_set_raw_add_twin(set, &set->encrypted_audio,
                                         static_cast<audio_cap*>(found.record));
    default:  // unknown, or already an encrypted capability
      return 0;
  }
}

descriptor* capability_set_add_descriptor(capability_set_ptr set, uint8_t number) {
  if (!set) return nullptr;
  capability_set_guard guard;
  return capability_set_raw_add_descriptor(set.get(), number);
}

alternative_set* descriptor_add_alternative_set(descriptor* owner) {
  if (owner == nullptr) return nullptr;
  capability_set_guard guard;
  return capability_set_raw_add_alternative_set(owner);
}

int alternative_set_add_capability(alternative_set* record, uint16_t number) {
  if (record == nullptr) return 0;
  capability_set_guard guard;
  return capability_set_raw_append_number(record, number);
}

// A result of 0 can stand for every failure because 0 is never a capability's number.
uint16_t capability_set_add_audio_cap(capability_set_ptr set, const audio_capability* payload,
                                      uint32_t flag) {
  if (!set || payload == nullptr) return 0;
  capability_set_guard guard;
  return capability_set_raw_add_plain(set.get(), &set.get()->audio, *payload, flag);
}

uint16_t capability_set_add_video_cap(capability_set_ptr set, const video_capability* payload,
                                      uint32_t flag) {
  if (!set || payload == nullptr) return 0;
  capability_set_guard guard;
  return capability_set_raw_add_plain(set.get(), &set.get()->video, *payload, flag);
}

uint16_t capability_set_add_extended_video_cap(capability_set_ptr set,
                                               const extended_video_capability* payload,
                                               uint32_t flag) {
  if (!set || payload == nullptr) return 0;
  capability_set_guard guard;
  return capability_set_raw_add_plain(set.get(), &set.get()->extended_video, *payload, flag);
}

uint16_t capability_set_add_encrypted_cap(capability_set_ptr set, uint16_t number) {
  if (!set) return 0;
  capability_set_guard guard;
  return capability_set_raw_add_encrypted(set.get(), number);
}

// The end is marked by continued being 0, not by a null next, since next may lead to the following
// alternative set. A set of 90 numbers appended one by one gives 40 + 40 + 10.
uint32_t alternative_set_total_count(const alternative_set* record) {
  if (record == nullptr) return 0;
  capability_set_guard guard;
  uint32_t total = 0;
  for (;; record = record->next) {
    total += record->count;
    if (record->continued == 0) return total;
  }
}

// Subtracts each record's real count rather than dividing by 40, so partly filled records in
// mid-chain are handled too. With counts 40 and 10, index 45 becomes 5 in the second record, while
// index 50 leaves 10, which is past the end, and gives -1.
int32_t alternative_set_number_at(const alternative_set* record, uint32_t index) {
  if (record == nullptr) return -1;
  capability_set_guard guard;
  for (;; record = record->next) {
    if (index < record->count) return record->numbers[index];
    index -= record->count;
    if (record->continued == 0) return -1;
  }
}

namespace {

// Adds one kind's payloads to the set and their numbers to its alternative set.
template <typename Record, typename Payload>
void add_kind(capability_set* set, record_list<Record>* list, alternative_set* alternatives,
              uint32_t count, const Payload* payloads, const uint32_t* flags, bool add_plain,
              bool add_encrypted) {
  // A number an alternative set cannot take stays in the set unreachable by
  // the descriptor; the rest of the set is still worth building.
  auto append = [&](uint16_t number) {
    if (capability_set_raw_append_number(alternatives, number) == 0)
      capability_set_log(log_level_warning, "Failed to add alternative %u: no alt set free",
                         number);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t number =
        capability_set_raw_add_plain(set, list, payloads[i], flags != nullptr ? flags[i] : 0);
    // A payload that got no number is skipped with its twin; later payloads are still tried.
    if (number == 0) continue;
    // Without add_plain the capability still stays in the set, because its twin refers to it. Two
    // audio payloads with both switches on list 1, 2, 3, 4; with add_encrypted alone they list
    // only the twins, 2 and 4.
    if (add_plain) append(number);
    if (add_encrypted) {
      const uint16_t twin = capability_set_raw_add_encrypted(set, number);
      if (twin != 0) append(twin);
    }
  }
}

}  // namespace

capability_set_ptr capability_set_create(
    uint32_t audio_count, const audio_capability* audio_payloads, const uint32_t* audio_flags,
    uint32_t video_count, const video_capability* video_payloads, const uint32_t* video_flags,
    uint32_t extended_count, const extended_video_capability* extended_payloads,
    const uint32_t* extended_flags, bool add_plain, bool add_encrypted) {
  // Declared before the result, so on a failed build the partial set is released while the mutex
  // is still held.
  capability_set_guard guard;
  capability_set_ptr result = capability_set_alloc();
  if (!result) {
    capability_set_log(log_level_error, "Failed to allocate capability set");
    return result;
  }
  capability_set* set = result.get();
  descriptor* owner = capability_set_raw_add_descriptor(set, 1);
  if (owner == nullptr) {
    capability_set_log(log_level_error, "Failed to allocate descriptor");
    return capability_set_ptr{};  // releasing `result` returns the partial set
  }
  // All three alternative sets are made even for kinds with no payloads, which fixes their
  // positions: 0 audio, 1 video, 2 extended video. A failure passes down as null, so testing the
  // last pointer covers all three.
  alternative_set* audio_alternatives = capability_set_raw_add_alternative_set(owner);
  alternative_set* video_alternatives =
      audio_alternatives ? capability_set_raw_add_alternative_set(owner) : nullptr;
  alternative_set* extended_alternatives =
      video_alternatives ? capability_set_raw_add_alternative_set(owner) : nullptr;
  if (extended_alternatives == nullptr) {
    capability_set_log(log_level_error, "Failed to allocate alternative set");
    return capability_set_ptr{};
  }
  // A null payload array counts as empty, since add_kind indexes the array without checking it.
  if (audio_payloads == nullptr) audio_count = 0;
  if (video_payloads == nullptr) video_count = 0;
  if (extended_payloads == nullptr) extended_count = 0;
  // The order of these calls sets the numbering: one audio and one video payload, both with twins,
  // become audio 1 and 2, then video 3 and 4.
  add_kind(set, &set->audio, audio_alternatives, audio_count, audio_payloads, audio_flags,
           add_plain, add_encrypted);
  add_kind(set, &set->video, video_alternatives, video_count, video_payloads, video_flags,
           add_plain, add_encrypted);
  add_kind(set, &set->extended_video, extended_alternatives, extended_count, extended_payloads,
           extended_flags, add_plain, add_encrypted);
  return result;
}
