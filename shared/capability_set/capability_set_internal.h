// shared/capability_set/capability_set_internal.h: the records of a capability
// set, its pools and the raw operations the capability_set_*.cpp sources share.
// Everything here runs with "&mutex" held (capability_set_guard).
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_log.h"
#include "shared/capability_set/capability_set.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"

// A singly linked list of pool records that appends in constant time.
template <typename Record>
struct record_list {
  Record* head = nullptr;
  Record* tail = nullptr;
  uint32_t count = 0;
};

// One record of an alternative-set chain. A descriptor's chain holds its
// alternative sets one after another; `continued` says the next record belongs
// to the same alternative set, so a record with it clear ends one.
struct alternative_set {
  uint8_t continued = 0;
  uint32_t count = 0;
  uint16_t numbers[alternative_set_record_numbers] = {};
  alternative_set* next = nullptr;  // also the pool link
};

struct descriptor {
  uint8_t number = 0;
  uint32_t alternative_set_count = 0;
  alternative_set* chain_head = nullptr;
  // The last record linked by descriptor_add_alternative_set; a continuation
  // appended behind it later is found by following `next` from here.
  alternative_set* chain_tail = nullptr;
  descriptor* next = nullptr;  // also the pool link
};

template <typename Payload, typename Self>
struct plain_cap {
  uint16_t number = 0;
  uint8_t flag = 0;
  Payload payload{};
  Self* next = nullptr;  // also the pool link
};
struct audio_cap : plain_cap<audio_capability, audio_cap> {};
struct video_cap : plain_cap<video_capability, video_cap> {};
struct extended_video_cap : plain_cap<extended_video_capability, extended_video_cap> {};

// A twin says only that capability `plain_number` may also run protected; keys
// travel separately.
template <typename Plain, typename Self>
struct encrypted_cap {
  uint16_t number = 0;
  uint16_t plain_number = 0;
  Plain* plain = nullptr;  // the plain record in the same set
  Self* next = nullptr;    // also the pool link
};
struct encrypted_audio_cap : encrypted_cap<audio_cap, encrypted_audio_cap> {};
struct encrypted_video_cap : encrypted_cap<video_cap, encrypted_video_cap> {};
struct encrypted_extended_video_cap
    : encrypted_cap<extended_video_cap, encrypted_extended_video_cap> {};

struct capability_set {
  int32_t references = 0;
  // The highest number given out so far; the next capability gets one more.
  // Kept because removals make it underivable from what is left.
  uint16_t last_number = 0;
  record_list<descriptor> descriptors;
  record_list<video_cap> video;
  record_list<extended_video_cap> extended_video;
  record_list<audio_cap> audio;
  record_list<encrypted_video_cap> encrypted_video;
  record_list<encrypted_extended_video_cap> encrypted_extended_video;
  record_list<encrypted_audio_cap> encrypted_audio;
  capability_set* next = nullptr;  // the pool link
};

// Holds "&mutex" for a scope, naming the place that took it (the builtins give
// the caller's place, as std::source_location would on every compiler we use).
class capability_set_guard {
 public:
  explicit capability_set_guard(const char* file = __builtin_FILE(),
                                unsigned line = __builtin_LINE())
      : file_(file), line_(line) {
    debug_pthread_mutex_lock(counted_ptr_global_mutex(), file_, line_);
  }
  ~capability_set_guard() { debug_pthread_mutex_unlock(counted_ptr_global_mutex(), file_, line_); }
  capability_set_guard(const capability_set_guard&) = delete;
  capability_set_guard& operator=(const capability_set_guard&) = delete;

 private:
  const char* file_;
  unsigned line_;
};

template <typename... Args>
void capability_set_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
                        const Args&... arguments) {
  log_output_print_typed<Args...>(capability_log_category(), level, format, arguments...);
}

// --- Pools (capability_set_pool.cpp), instantiated for the nine record kinds ---

// A cleared record from the kind's pool, or null when the pool is empty.
template <typename Record>
Record* capability_pool_take();
// Clears the record and puts it back on its pool's free list.
template <typename Record>
void capability_pool_return(Record* record);

// --- Lists ---

template <typename Record>
void record_list_append(record_list<Record>* list, Record* record) {
  record->next = nullptr;
  if (list->tail != nullptr)
    list->tail->next = record;
  else
    list->head = record;
  list->tail = record;
  ++list->count;
}

// Unlinks every record for which remove(record) is true and returns it to its
// pool; returns how many went.
template <typename Record, typename Predicate>
uint32_t record_list_remove_if(record_list<Record>* list, Predicate remove) {
  uint32_t removed = 0;
  Record* previous = nullptr;
  for (Record* record = list->head; record != nullptr;) {
    Record* next = record->next;
    if (remove(record)) {
      if (previous != nullptr)
        previous->next = next;
      else
        list->head = next;
      if (list->tail == record) list->tail = previous;
      --list->count;
      ++removed;
      capability_pool_return(record);
    } else {
      previous = record;
    }
    record = next;
  }
  return removed;
}

template <typename Record>
uint32_t record_list_clear(record_list<Record>* list) {
  return record_list_remove_if(list, [](Record*) { return true; });
}

template <typename Record>
Record* record_list_find(const record_list<Record>& list, int32_t number) {
  for (Record* record = list.head; record != nullptr; record = record->next)
    if (record->number == number) return record;
  return nullptr;
}

// --- Raw set operations (capability_set_build.cpp, capability_set_edit.cpp) ---

// What a number names, and its record.
struct capability_found {
  capability_kind kind = capability_kind_none;
  void* record = nullptr;
};
capability_found capability_set_find_record(const capability_set* set, int32_t number);

// The next number of a set, or 0 when 65535 is already given out.
uint16_t capability_set_next_number(const capability_set* set);

descriptor* capability_set_raw_add_descriptor(capability_set* set, uint8_t number);
alternative_set* capability_set_raw_add_alternative_set(descriptor* owner);
int capability_set_raw_append_number(alternative_set* record, uint16_t number);

// Adds a plain capability to its kind's list; 0 when no record or number is left.
template <typename Record, typename Payload>
uint16_t capability_set_raw_add_plain(capability_set* set, record_list<Record>* list,
                                      const Payload& payload, uint32_t flag) {
  const uint16_t number = capability_set_next_number(set);
  if (number == 0) return 0;
  Record* record = capability_pool_take<Record>();
  if (record == nullptr) return 0;
  record->number = number;
  record->flag = flag != 0 ? 1 : 0;
  record->payload = payload;
  record_list_append(list, record);
  set->last_number = number;
  return number;
}

// Adds a twin of the plain record `plain`; 0 when no record or number is left.
template <typename Twin, typename Plain>
uint16_t capability_set_raw_add_twin(capability_set* set, record_list<Twin>* list, Plain* plain) {
  const uint16_t number = capability_set_next_number(set);
  if (number == 0) return 0;
  Twin* twin = capability_pool_take<Twin>();
  if (twin == nullptr) return 0;
  twin->number = number;
  twin->plain_number = plain->number;
  twin->plain = plain;
  record_list_append(list, twin);
  set->last_number = number;
  return number;
}

uint16_t capability_set_raw_add_encrypted(capability_set* set, uint16_t number);

// Frees every record of the set (the set itself included).
void capability_set_free_records(capability_set* set);

uint32_t capability_set_raw_drop_dangling(capability_set* set);
uint32_t capability_set_raw_prune(capability_set* set);
