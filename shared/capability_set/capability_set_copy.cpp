// capability_set_copy: a new set with the same capabilities, numbers, flags,
// descriptors and alternative sets.
#include "shared/capability_set/capability_set_internal.h"

namespace {

// Copies the records in list order and with the numbers they already have, not fresh ones, because
// the alternative sets name capabilities by number. When the pool runs dry it returns false and
// leaves the records appended so far in `to` for the caller to release.
template <typename Record>
bool copy_plain(const record_list<Record>& from, record_list<Record>* to, const char* failure) {
  for (const Record* source = from.head; source != nullptr; source = source->next) {
    Record* record = capability_pool_take<Record>();
    if (record == nullptr) {
      capability_set_log(log_level_error, "%s", failure);
      return false;
    }
    record->number = source->number;
    record->flag = source->flag;
    record->payload = source->payload;
    record_list_append(to, record);
  }
  return true;
}

// Twins refer to the plain record with the same number in the new set.
template <typename Twin, typename Plain>
bool copy_twins(const record_list<Twin>& from, record_list<Twin>* to,
                const record_list<Plain>& plains, const char* failure) {
  for (const Twin* source = from.head; source != nullptr; source = source->next) {
    Twin* twin = capability_pool_take<Twin>();
    if (twin == nullptr) {
      capability_set_log(log_level_error, "%s", failure);
      return false;
    }
    twin->number = source->number;
    twin->plain_number = source->plain_number;
    // Looked up in the new set's list, since source->plain points to a record owned by the other
    // set. A twin whose plain number is gone gets null, which drop_dangling later treats as
    // dangling.
    twin->plain = record_list_find(plains, source->plain_number);
    record_list_append(to, twin);
  }
  return true;
}

bool copy_descriptors(const capability_set* from, capability_set* to) {
  for (const descriptor* source = from->descriptors.head; source != nullptr;
       source = source->next) {
    descriptor* owner = capability_set_raw_add_descriptor(to, source->number);
    if (owner == nullptr) {
      capability_set_log(log_level_error, "Failed to allocate descriptor");
      return false;
    }
    // `target` lives across a run of continued records, so the run becomes one alternative set
    // again. Records with `continued` 1, 0, 0 give two sets: the first two records feed one, the
    // third starts another.
    alternative_set* target = nullptr;
    for (const alternative_set* record = source->chain_head; record != nullptr;
         record = record->next) {
      if (target == nullptr) {
        target = capability_set_raw_add_alternative_set(owner);
        if (target == nullptr) {
          capability_set_log(log_level_error, "Failed to allocate alternative set");
          return false;
        }
      }
      for (uint32_t i = 0; i < record->count; ++i) {
        if (capability_set_raw_append_number(target, record->numbers[i]) == 0) {
          capability_set_log(log_level_error, "Failed to add alternative");
          return false;
        }
      }
      if (record->continued == 0) target = nullptr;  // the next record starts a new set
    }
  }
  return true;
}

}  // namespace

capability_set_ptr capability_set_copy(capability_set_ptr set) {
  if (!set) return capability_set_ptr{};
  // Declared before `result`, so on failure the partial copy is released before the mutex is
  // unlocked.
  capability_set_guard guard;
  capability_set_ptr result = capability_set_alloc();
  if (!result) {
    capability_set_log(log_level_error, "Failed to allocate capability set");
    return result;
  }
  const capability_set* from = set.get();
  capability_set* to = result.get();
  // Copied, not worked out from the lists: if 5 was given out and then removed, the copy must
  // still hand out 6 next, as the source would.
  to->last_number = from->last_number;
  // The plain lists must be filled before the twin lists, because copy_twins searches them. The &&
  // chain stops at the first failure, so no twin is looked up in a half-copied list.
  const bool copied =
      copy_plain(from->video, &to->video, "Failed to allocate video cap") &&
      copy_plain(from->audio, &to->audio, "Failed to allocate audio cap") &&
      copy_plain(from->extended_video, &to->extended_video,
                 "Failed to allocate extended video cap") &&
      copy_twins(from->encrypted_video, &to->encrypted_video, to->video,
                 "Failed to allocate encrypted video cap") &&
      copy_twins(from->encrypted_audio, &to->encrypted_audio, to->audio,
                 "Failed to allocate encrypted audio cap") &&
      copy_twins(from->encrypted_extended_video, &to->encrypted_extended_video, to->extended_video,
                 "Failed to allocate encrypted extended video cap") &&
      copy_descriptors(from, to);
  if (!copied) return capability_set_ptr{};  // releasing `result` returns the partial copy
  return result;
}
