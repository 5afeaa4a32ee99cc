// shared/capability_set/capability_set.h: what an endpoint can send or receive
// in one call. A set holds numbered audio, video and extended-video (content)
// capabilities, optional encrypted twins that say "capability N may also run
// protected", and descriptors whose alternative sets group capability numbers:
// a descriptor lists alternative sets that run at the same time, and one
// capability is chosen from each. Sets are reference counted and travel between
// threads as CountedPtr<capability_set>; every record comes from nine pools
// sized once by capability_set_init, so nothing is allocated per call.
//
// Numbers: unsigned 16-bit, unique within a set, 0 means "none". A new
// capability gets one more than the highest number the set has ever given out,
// so numbers run 1, 2, 3, ... in the order of addition and a number removed by
// an edit is never handed out again (an alternative set that still names it
// cannot silently adopt a newcomer).
//
// Threads: any thread, after capability_set_init. One global recursive debug
// mutex, "&mutex" (counted_ptr_global_mutex), guards every pool, every set and
// every reference count; each operation below takes it for its whole run.
// Call-ups (filter, enumerate, for-each) run with "&mutex" held, because the
// walk holds references into the set's records: a call-up may call this module
// again on the same thread but must not wait for a thread that takes "&mutex".
// Lock order: "&mutex" -> log mutex.
// Ownership: a CountedPtr holds one reference; the set and its records go back
// to their pools at the last release. Raw descriptor and alternative-set
// pointers are borrowed from a set and valid while a reference to it is held.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/capability_set/capability_records.h"
#include "shared/misc/counted_ptr.h"

struct TextBuffer;
struct capability_set;   // defined in capability_set_internal.h
struct descriptor;       // one descriptor of a set
struct alternative_set;  // one record of an alternative-set chain

// What a capability number names (the result of capability_set_find_cap).
enum capability_kind : uint32_t {
  capability_kind_none = 0,
  capability_kind_video = 1,
  capability_kind_extended_video = 2,
  capability_kind_audio = 3,
  capability_kind_encrypted_video = 4,
  capability_kind_encrypted_extended_video = 5,
  capability_kind_encrypted_audio = 6,
};

// Numbers one alternative-set record holds before a continuation record follows.
constexpr uint32_t alternative_set_record_numbers = 40;
// Alternative sets of one descriptor that the enumeration walks; more are
// logged and left out.
constexpr uint32_t capability_set_walk_alternative_sets = 32;
// Largest size of any pool: capability numbers are 16-bit, so a bigger pool
// could never be used up by numbered records anyway.
constexpr uint32_t capability_set_max_pool_size = 65535;

// The count changes CountedPtr makes; both run with "&mutex" held.
void capability_set_add_ref(capability_set* set);
void capability_set_release(capability_set* set);

template <>
struct CountedPtrOps<capability_set> {
  static void add_ref(capability_set* set) { capability_set_add_ref(set); }
  static void release(capability_set* set) { capability_set_release(set); }
};
using capability_set_ptr = CountedPtr<capability_set>;

// --- Lifetime ---------------------------------------------------------------

// Registers "CAPABILITIES" and "&mutex", resets the marshall counters and
// carves the nine pools (encrypted pools take the size of their plain kind).
// A size of 0 gives an empty pool; a size above capability_set_max_pool_size or
// a failed allocation logs "FAILED TO INITIALISE" and leaves every pool empty.
// A second call without capability_set_shutdown logs and changes nothing.
void capability_set_init(uint32_t sets, uint32_t descriptors, uint32_t alternative_sets,
                         uint32_t video_caps, uint32_t audio_caps, uint32_t extended_video_caps);
// Frees the pools and forgets "&mutex", so that init may run again (tests, a
// clean exit). False, with nothing freed, while any record is out of its pool.
[[nodiscard]] bool capability_set_shutdown();

// An empty set with count 1 held by the result; null, with the Warning
// "Failed to allocate capability set", when the pool is empty.
[[nodiscard]] capability_set_ptr capability_set_alloc();
// The process-wide null pointer that stands for "no set".
const capability_set_ptr& capability_set_null();

// --- Building ---------------------------------------------------------------

// One descriptor numbered 1 with three alternative sets (audio, video, extended
// video); each payload is added, its number appended to its kind's alternative
// set when add_plain, and its encrypted twin added and appended behind it when
// add_encrypted. Flag arrays may be null (every flag 0). A capability whose
// pool is empty is left out; a set, descriptor or alternative set that cannot be
// taken fails the whole call (null).
[[nodiscard]] capability_set_ptr capability_set_create(
    uint32_t audio_count, const audio_capability* audio_payloads, const uint32_t* audio_flags,
    uint32_t video_count, const video_capability* video_payloads, const uint32_t* video_flags,
    uint32_t extended_count, const extended_video_capability* extended_payloads,
    const uint32_t* extended_flags, bool add_plain, bool add_encrypted);

// Null when the set is null or the pool is empty.
descriptor* capability_set_add_descriptor(capability_set_ptr set, uint8_t number);
alternative_set* descriptor_add_alternative_set(descriptor* owner);
// 1, or 0 when a continuation record was needed and the pool is empty.
[[nodiscard]] int alternative_set_add_capability(alternative_set* record, uint16_t number);

// The new capability's number; 0 for a null set, an empty pool or a set whose
// numbers are used up.
uint16_t capability_set_add_audio_cap(capability_set_ptr set, const audio_capability* payload,
                                      uint32_t flag);
uint16_t capability_set_add_video_cap(capability_set_ptr set, const video_capability* payload,
                                      uint32_t flag);
uint16_t capability_set_add_extended_video_cap(capability_set_ptr set,
                                               const extended_video_capability* payload,
                                               uint32_t flag);
// The twin's number; 0 when `number` is unknown or names an encrypted capability,
// or the pool is empty.
uint16_t capability_set_add_encrypted_cap(capability_set_ptr set, uint16_t number);

// --- Reading (a null set reads as empty) --------------------------------------

uint32_t capability_set_audio_count(capability_set_ptr set);
uint32_t capability_set_video_count(capability_set_ptr set);
uint32_t capability_set_extended_video_count(capability_set_ptr set);
uint32_t capability_set_encrypted_audio_count(capability_set_ptr set);
uint32_t capability_set_encrypted_video_count(capability_set_ptr set);
uint32_t capability_set_encrypted_extended_video_count(capability_set_ptr set);

// Copies the first min(count, max) payloads of the kind, in list order, and
// their flags (flags_out may be null); returns how many.
uint32_t capability_set_get_audio_caps(capability_set_ptr set, audio_capability* payloads_out,
                                       uint32_t* flags_out, uint32_t max);
uint32_t capability_set_get_video_caps(capability_set_ptr set, video_capability* payloads_out,
                                       uint32_t* flags_out, uint32_t max);
uint32_t capability_set_get_extended_video_caps(capability_set_ptr set,
                                                extended_video_capability* payloads_out,
                                                uint32_t* flags_out, uint32_t max);

// One capability of that kind by number (flag_out may be null): 1 when found.
int capability_set_get_audio_cap(capability_set_ptr set, uint16_t number,
                                 audio_capability* payload_out, uint32_t* flag_out);
int capability_set_get_video_cap(capability_set_ptr set, uint16_t number,
                                 video_capability* payload_out, uint32_t* flag_out);
int capability_set_get_extended_video_cap(capability_set_ptr set, uint16_t number,
                                          extended_video_capability* payload_out,
                                          uint32_t* flag_out);

// Searches video, extended video, audio, then the encrypted kinds; -1 or an
// unknown number gives capability_kind_none.
capability_kind capability_set_find_cap(capability_set_ptr set, int32_t number);
bool capability_set_has_cap(capability_set_ptr set, int32_t number);
// The numbers of one kind in list order (at most max); returns how many.
uint32_t capability_set_get_numbers(capability_set_ptr set, capability_kind kind,
                                    uint16_t* numbers_out, uint32_t max);

struct capability_descriptor_info {
  uint8_t number;
  uint32_t alternative_set_count;
};
uint32_t capability_set_descriptor_count(capability_set_ptr set);
// The descriptor at `index` in set order; false past the end.
[[nodiscard]] bool capability_set_get_descriptor(capability_set_ptr set, uint32_t index,
                                                 capability_descriptor_info* info_out);
// Copies up to max numbers of one alternative set; returns its whole length,
// or -1 when there is no such descriptor or alternative set.
int32_t capability_set_get_alternative_set(capability_set_ptr set, uint32_t descriptor_index,
                                           uint32_t alternative_index, uint16_t* numbers_out,
                                           uint32_t max);

// Numbers summed over the chain of one alternative set starting at `record`.
uint32_t alternative_set_total_count(const alternative_set* record);
// The number at `index` of that alternative set, or -1 past its end.
int32_t alternative_set_number_at(const alternative_set* record, uint32_t index);

// Logs the set's address, the caller's place and its six counts (or that it is
// null) in `category` at `level`, then drops the reference it was given.
void capability_set_trace(int32_t category, const char* file, int line, int32_t level,
                          capability_set_ptr set);

// --- Enumerating --------------------------------------------------------------

// One combination the descriptors allow, as the records inside the set (valid
// during the call); an absent kind is null with number 0. Encrypted
// combinations (encrypted 1) pass the plain records the twins refer to and the
// plain numbers. The result is ignored.
using capability_set_tuple_fn = int (*)(void* user, const audio_capability* audio,
                                        uint16_t audio_number, const video_capability* video,
                                        uint16_t video_number,
                                        const extended_video_capability* extended,
                                        uint16_t extended_number, uint32_t encrypted);
void capability_set_enumerate(capability_set_ptr set, capability_set_tuple_fn tuple_fn, void* user);

// The same walk with copies of the payloads and the flags; an absent kind is a
// payload initialised for codec 0, flag 0 and number 0.
using capability_set_payload_fn = int (*)(void* user, const audio_capability* audio,
                                          uint32_t audio_flag, uint32_t audio_number,
                                          const video_capability* video, uint32_t video_flag,
                                          uint32_t video_number,
                                          const extended_video_capability* extended,
                                          uint32_t extended_flag, uint32_t extended_number,
                                          uint32_t encrypted);
void capability_set_for_each_combination(capability_set_ptr set,
                                         capability_set_payload_fn payload_fn, void* user);

// --- Editing (each returns how many capabilities went back to their pools) ---

enum class capability_set_prune : uint8_t { no, yes };

uint32_t capability_set_remove_encrypted_audio_caps(
    capability_set_ptr set, capability_set_prune prune = capability_set_prune::yes);
uint32_t capability_set_remove_encrypted_video_caps(
    capability_set_ptr set, capability_set_prune prune = capability_set_prune::yes);
uint32_t capability_set_remove_encrypted_extended_video_caps(
    capability_set_ptr set, capability_set_prune prune = capability_set_prune::yes);
// Audio, video, extended video; pruning once after the last.
uint32_t capability_set_remove_encrypted_caps(
    capability_set_ptr set, capability_set_prune prune = capability_set_prune::yes);

// Keeps, for each chosen kind, only what can be used encrypted: plain
// capabilities stay only as the targets of encrypted twins, and only the twins'
// numbers stay in the alternative sets. Numbers from 512 up are dropped.
uint32_t capability_set_require_encryption(capability_set_ptr set, bool audio, bool video,
                                           bool extended);
uint32_t capability_set_require_encryption_all(capability_set_ptr set);
uint32_t capability_set_require_audio_encryption(capability_set_ptr set);
uint32_t capability_set_require_video_encryption(capability_set_ptr set);
uint32_t capability_set_require_extended_video_encryption(capability_set_ptr set);

// Filter call-ups get a scratch copy of one payload.
enum capability_filter_result : int {
  capability_filter_keep = 0,
  capability_filter_update = 1,  // copy the (changed) scratch back
  capability_filter_remove = 2,
};
using capability_set_audio_filter = int (*)(void* user, audio_capability* scratch);
using capability_set_video_filter = int (*)(void* user, video_capability* scratch);
using capability_set_extended_video_filter = int (*)(void* user,
                                                     extended_video_capability* scratch);
// Null call-ups keep everything of their kind. Twins left without their plain
// capability are dropped and the alternative sets pruned afterwards.
uint32_t capability_set_filter(capability_set_ptr set, capability_set_audio_filter audio_fn,
                               capability_set_video_filter video_fn,
                               capability_set_extended_video_filter extended_fn, void* user);

// Drops encrypted capabilities whose plain capability is gone.
uint32_t capability_set_drop_dangling_encrypted(capability_set_ptr set);
// Removes numbers that name no capability from every alternative set, keeping
// the order of the rest. Returns how many numbers were removed.
uint32_t capability_set_prune_alternatives(capability_set_ptr set);

// A new set with the same capabilities, numbers, flags, descriptors and
// alternative sets; null (and the partial copy released) when a pool runs out.
[[nodiscard]] capability_set_ptr capability_set_copy(capability_set_ptr set);

// --- Status -------------------------------------------------------------------

// Free and total counts of the six pools the status page lists, and the
// marshall/unmarshall counters, as HTML lines.
void capability_set_html_status(TextBuffer* buffer);

enum class capability_pool : uint32_t {
  sets,
  descriptors,
  alternative_sets,
  video_caps,
  audio_caps,
  extended_video_caps,
  encrypted_video_caps,
  encrypted_audio_caps,
  encrypted_extended_video_caps,
};
constexpr uint32_t capability_pool_count = 9;
struct capability_pool_state {
  uint32_t free;
  uint32_t total;
};
// Any pool, the three encrypted ones included (the status page omits those).
capability_pool_state capability_set_pool_state(capability_pool pool);
