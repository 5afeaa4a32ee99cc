// Editing sets: removing twins, requiring encryption, filtering, dropping
// dangling twins and pruning alternative sets.
#include <bitset>

#include "shared/capability_set/capability_set_internal.h"

namespace {

// Numbers from this one up are dropped by capability_set_require_encryption,
// whose marks cover only the numbers below it.
constexpr uint32_t require_encryption_numbers = 512;

using number_marks = std::bitset<UINT16_MAX + 1>;

// Keeps in every alternative set the numbers for which keep(number) is true,
// in their order; continuation records emptied by it go back to their pool.
// Returns how many numbers were removed.
template <typename Keep>
uint32_t compact_alternative_sets(capability_set* set, Keep keep) {
  // Compacts each alternative set in place, needing no new records. If a record held 4 numbers, a
  // set stored as 4 + 3 that loses two would end as 4 + 1, and one that loses three would fit its
  // first record and give the second back.
  uint32_t removed = 0;
  for (descriptor* owner = set->descriptors.head; owner != nullptr; owner = owner->next) {
    for (alternative_set* first = owner->chain_head; first != nullptr;) {
      // Writing never overtakes reading: at most as many numbers are kept as
      // have been read, so the write slot is never past the read slot.
      alternative_set* write = first;
      // Counts the numbers in the current write record, not in the whole set.
      uint32_t written = 0;
      alternative_set* record = first;
      for (;;) {
        const uint32_t count = record->count;
        for (uint32_t i = 0; i < count; ++i) {
          const uint16_t number = record->numbers[i];
          if (!keep(number)) {
            ++removed;
            continue;
          }
          // The step to the next record waits until one more number has to be stored, so a set
          // that exactly fills a record does not keep an empty continuation behind it.
          if (written == alternative_set_record_numbers) {
            write->count = written;
            write = write->next;
            written = 0;
          }
          write->numbers[written++] = number;
        }
        if (record->continued == 0) break;
        record = record->next;
      }
      // Saved before any record is returned, because `record` itself may be among the spare ones
      // and returning it clears its `next`.
      alternative_set* const after = record->next;
      for (alternative_set* spare = write != record ? write->next : after; spare != after;) {
        alternative_set* next = spare->next;
        capability_pool_return(spare);
        spare = next;
      }
      if (owner->chain_tail == record) owner->chain_tail = write;
      // The first record stays even when nothing is left in it, so a set that loses all its
      // numbers remains as an empty set and the descriptor still has as many sets as before.
      write->count = written;
      write->continued = 0;
      write->next = after;
      first = after;
    }
  }
  return removed;
}

// Marks the numbers of all six kinds. A twin marks its own number, not the plain one it refers to.
// The numbers are 16 bits wide and the bitset has 65536 places, so set() cannot go out of range.
void mark_present(const capability_set* set, number_marks* present) {
  auto mark = [present](const auto& list) {
    for (auto* record = list.head; record != nullptr; record = record->next)
      present->set(record->number);
  };
  mark(set->video);
  mark(set->extended_video);
  mark(set->audio);
  mark(set->encrypted_video);
  mark(set->encrypted_extended_video);
  mark(set->encrypted_audio);
}

// Compares pointers without following twin->plain, which may point to a record already returned to
// its pool. The separate null test is needed because a failed lookup also gives null and would
// otherwise match a null `plain`.
template <typename Twin, typename Plain>
uint32_t drop_dangling(record_list<Twin>* twins, const record_list<Plain>& plains) {
  return record_list_remove_if(twins, [&](Twin* twin) {
    return record_list_find(plains, twin->plain_number) != twin->plain || twin->plain == nullptr;
  });
}

uint32_t prune_if(capability_set* set, capability_set_prune prune) {
  return prune == capability_set_prune::yes ? capability_set_raw_prune(set) : 0;
}

// The list is cleared before pruning, as pruning keeps every number still found in a list. The
// result counts the twins, not the numbers pruned from alternative sets.
template <typename Twin>
uint32_t remove_twins(capability_set_ptr& set, record_list<Twin> capability_set::*list,
                      capability_set_prune prune) {
  if (!set) return 0;
  capability_set_guard guard;
  const uint32_t removed = record_list_clear(&(set.get()->*list));
  prune_if(set.get(), prune);
  return removed;
}

// Filters one kind's list through its call-up.
template <typename Record, typename Payload>
uint32_t filter_kind(record_list<Record>* list, int (*filter_fn)(void*, Payload*), void* user) {
  // Without a filter the kind is left whole.
  if (filter_fn == nullptr) return 0;
  return record_list_remove_if(list, [&](Record* record) {
    // The filter works on a copy, so its changes reach the record only when it answers update. The
    // record's number and flag are not offered to it.
    Payload scratch = record->payload;
    switch (filter_fn(user, &scratch)) {
      case capability_filter_update:
        record->payload = scratch;
        return false;
      case capability_filter_remove:
        return true;
      // Any other answer keeps the record and discards changes made to the copy.
      default:
        return false;
    }
  });
}

}  // namespace

uint32_t capability_set_raw_drop_dangling(capability_set* set) {
  return drop_dangling(&set->encrypted_audio, set->audio) +
         drop_dangling(&set->encrypted_video, set->video) +
         drop_dangling(&set->encrypted_extended_video, set->extended_video);
}

// Returns how many numbers left the alternative sets, not how many capabilities. It must run after
// the removals it should reflect, with the mutex already held.
uint32_t capability_set_raw_prune(capability_set* set) {
  number_marks present;
  mark_present(set, &present);
  return compact_alternative_sets(set, [&](uint16_t number) { return present.test(number); });
}

uint32_t capability_set_remove_encrypted_audio_caps(capability_set_ptr set,
                                                    capability_set_prune prune) {
  return remove_twins(set, &capability_set::encrypted_audio, prune);
}
uint32_t capability_set_remove_encrypted_video_caps(capability_set_ptr set,
                                                    capability_set_prune prune) {
  return remove_twins(set, &capability_set::encrypted_video, prune);
}
uint32_t capability_set_remove_encrypted_extended_video_caps(capability_set_ptr set,
                                                             capability_set_prune prune) {
  return remove_twins(set, &capability_set::encrypted_extended_video, prune);
}

// The inner calls lock again on the same thread, so the mutex has to be recursive. The outer guard
// keeps other holders out between the three steps, and passing `no` leaves a single prune for the
// end.
uint32_t capability_set_remove_encrypted_caps(capability_set_ptr set, capability_set_prune prune) {
  if (!set) return 0;
  capability_set_guard guard;
  const uint32_t removed =
      capability_set_remove_encrypted_audio_caps(set, capability_set_prune::no) +
      capability_set_remove_encrypted_video_caps(set, capability_set_prune::no) +
      capability_set_remove_encrypted_extended_video_caps(set, capability_set_prune::no);
  prune_if(set.get(), prune);
  return removed;
}

// Suppose audio holds 1 and 2, twin 3 refers to 1, and audio is chosen. Then 2 is removed, 1 stays
// as the twin's target, and an alternative set {1, 2, 3} shrinks to {3}. The result is 1, since
// only removed capabilities count.
uint32_t capability_set_require_encryption(capability_set_ptr set, bool audio, bool video,
                                           bool extended) {
  if (!set) return 0;
  capability_set_guard guard;
  capability_set* raw = set.get();
  std::bitset<require_encryption_numbers> kept;
  std::bitset<require_encryption_numbers> referenced;
  auto out_of_range = [](uint32_t number) { return number >= require_encryption_numbers; };

  auto walk_twins = [&](auto* twins) {
    return record_list_remove_if(twins, [&](auto* twin) {
      // Either number being 512 or more removes the twin, and it then leaves no mark, so it does
      // not hold its plain capability in the set.
      if (out_of_range(twin->number) || out_of_range(twin->plain_number)) return true;
      kept.set(twin->number);
      referenced.set(twin->plain_number);
      return false;
    });
  };
  uint32_t removed = walk_twins(&raw->encrypted_audio) + walk_twins(&raw->encrypted_video) +
                     walk_twins(&raw->encrypted_extended_video);

  // For a chosen kind the plain capabilities stay only as targets of twins,
  // and are not selectable themselves.
  auto walk_plain = [&](auto* plains, bool chosen) {
    return record_list_remove_if(plains, [&](auto* record) {
      // Tested first, because bitset::test throws for a position past its size.
      if (out_of_range(record->number)) return true;
      if (!chosen) {
        kept.set(record->number);
        return false;
      }
      return !referenced.test(record->number);
    });
  };
  // Needs the twin walks finished, since `referenced` decides which plain capabilities of a chosen
  // kind survive.
  removed += walk_plain(&raw->audio, audio) + walk_plain(&raw->video, video) +
             walk_plain(&raw->extended_video, extended);

  // capability_set_raw_prune would not do here: it keeps the number of every record present,
  // including plain targets that must not be selectable.
  compact_alternative_sets(
      raw, [&](uint16_t number) { return !out_of_range(number) && kept.test(number); });
  return removed;
}

uint32_t capability_set_require_encryption_all(capability_set_ptr set) {
  return capability_set_require_encryption(static_cast<capability_set_ptr&&>(set), true, true,
                                           true);
}
uint32_t capability_set_require_audio_encryption(capability_set_ptr set) {
  return capability_set_require_encryption(static_cast<capability_set_ptr&&>(set), true, false,
                                           false);
}
// The extended kind is not chosen, so its plain capabilities stay selectable.
uint32_t capability_set_require_video_encryption(capability_set_ptr set) {
  return capability_set_require_encryption(static_cast<capability_set_ptr&&>(set), false, true,
                                           false);
}
uint32_t capability_set_require_extended_video_encryption(capability_set_ptr set) {
  return capability_set_require_encryption(static_cast<capability_set_ptr&&>(set), false, false,
                                           true);
}

uint32_t capability_set_filter(capability_set_ptr set, capability_set_audio_filter audio_fn,
                               capability_set_video_filter video_fn,
                               capability_set_extended_video_filter extended_fn, void* user) {
  if (!set) return 0;
  capability_set_guard guard;
  capability_set* raw = set.get();
  // C++ does not fix the order in which the operands of + are evaluated, so the filters must not
  // count on audio being asked first.
  uint32_t removed = filter_kind(&raw->audio, audio_fn, user) +
                     filter_kind(&raw->video, video_fn, user) +
                     filter_kind(&raw->extended_video, extended_fn, user);
  // Filtering may have removed plain records that twins refer to, so those twins go next and are
  // counted too. Pruning comes last to take out the numbers of both.
  removed += capability_set_raw_drop_dangling(raw);
  capability_set_raw_prune(raw);
  return removed;
}

// Leaves the numbers of the dropped twins in the alternative sets;
// capability_set_prune_alternatives removes them.
uint32_t capability_set_drop_dangling_encrypted(capability_set_ptr set) {
  if (!set) return 0;
  capability_set_guard guard;
  return capability_set_raw_drop_dangling(set.get());
}

uint32_t capability_set_prune_alternatives(capability_set_ptr set) {
  if (!set) return 0;
  capability_set_guard guard;
  return capability_set_raw_prune(set.get());
}
