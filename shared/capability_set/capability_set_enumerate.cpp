// The walk over every combination the descriptors allow: one number from each
// alternative set of a descriptor, depth first, then the plain and encrypted
// combinations of the capabilities such a tuple names.
#include "shared/capability_set/capability_set_internal.h"

namespace {

// One combination as records inside the set; null for an absent kind.
struct combination {
  // These point into the set and are lent to the sink for the call, while the mutex is held.
  const audio_cap* audio = nullptr;
  const video_cap* video = nullptr;
  const extended_video_cap* extended = nullptr;
  uint32_t encrypted = 0;
};
using combination_sink = void (*)(void* context, const combination& found);

// The capabilities a tuple names, by kind, in tuple order.
struct tuple_members {
  // Each tuple position adds at most one entry to one of these arrays, so the walk's depth limit
  // is room enough. They start uninitialised, and only the entries below the matching count may be
  // read.
  const audio_cap* audio[capability_set_walk_alternative_sets];
  const video_cap* video[capability_set_walk_alternative_sets];
  const extended_video_cap* extended[capability_set_walk_alternative_sets];
  const encrypted_audio_cap* encrypted_audio[capability_set_walk_alternative_sets];
  const encrypted_video_cap* encrypted_video[capability_set_walk_alternative_sets];
  const encrypted_extended_video_cap* encrypted_extended[capability_set_walk_alternative_sets];
  uint32_t audio_count = 0, video_count = 0, extended_count = 0;
  uint32_t encrypted_audio_count = 0, encrypted_video_count = 0, encrypted_extended_count = 0;
};

struct walk {
  const capability_set* set;
  combination_sink sink;
  void* context;
  // The first record of each alternative set, one for each depth.
  const alternative_set* alternatives[capability_set_walk_alternative_sets];
  // Wider than a capability number, so that -1 can mark an empty set without clashing with a real
  // one.
  int32_t chosen[capability_set_walk_alternative_sets];
  uint32_t depth_count;
};

// Every audio x video x extended combination of the given lists (an empty list
// counts as one pass without that kind); without an extended capability the
// call is made only when audio or video is present.
void emit(const walk& state, const audio_cap* const* audio, uint32_t audio_count,
          const video_cap* const* video, uint32_t video_count,
          const extended_video_cap* const* extended, uint32_t extended_count, uint32_t encrypted) {
  // Two audio, one video and two extended entries give 4 calls. Two audio entries alone give 2
  // calls with null video, and three empty lists give none.
  for (uint32_t a = 0; a < (audio_count != 0 ? audio_count : 1); ++a) {
    for (uint32_t v = 0; v < (video_count != 0 ? video_count : 1); ++v) {
      combination found;
      found.audio = audio_count != 0 ? audio[a] : nullptr;
      found.video = video_count != 0 ? video[v] : nullptr;
      found.encrypted = encrypted;
      if (extended_count == 0) {
        if (found.audio != nullptr || found.video != nullptr) state.sink(state.context, found);
        continue;
      }
      // With an extended capability the call is made even when both audio and video are null.
      for (uint32_t e = 0; e < extended_count; ++e) {
        found.extended = extended[e];
        state.sink(state.context, found);
      }
    }
  }
}

// The plain record a twin refers to, or null (logged) when the reference no
// longer names the twin's plain capability.
template <typename Twin>
auto checked_plain(const Twin* twin, const char* broken_message) -> decltype(twin->plain) {
  if (twin->plain == nullptr || twin->plain->number != twin->plain_number) {
    capability_set_log(log_level_error, "%s", broken_message);
    return nullptr;
  }
  return twin->plain;
}

// Packs the resolved records at the front of `plains`, which needs room for `count` entries. A
// broken twin is left out, not fatal: if the only audio twin is broken, a good video twin is still
// reported, without audio.
template <typename Twin, typename Plain>
uint32_t resolve_twins(const Twin* const* twins, uint32_t count, const Plain** plains,
                       const char* broken_message) {
  uint32_t resolved = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (const Plain* plain = checked_plain(twins[i], broken_message)) plains[resolved++] = plain;
  return resolved;
}

// Sorts the tuple's capabilities by kind, then reports plain and encrypted ones separately, never
// mixed. A tuple naming plain audio and encrypted video gives one audio-only call with encrypted 0
// and one video-only call with encrypted 1.
void enumerate_tuple(const walk& state) {
  capability_set_log(log_level_debug, "Enumerating tuple:");
  for (uint32_t i = 0; i < state.depth_count; ++i)
    capability_set_log(log_level_debug, "%d", state.chosen[i]);
  capability_set_log(log_level_debug, "End tuple list");

  tuple_members members;
  uint32_t matched = 0;
  for (uint32_t i = 0; i < state.depth_count; ++i) {
    // A position holding -1 matches no record, since record numbers are unsigned. Kind none adds
    // nothing to the lists and the rest of the tuple still counts.
    const capability_found found = capability_set_find_record(state.set, state.chosen[i]);
    matched += found.kind != capability_kind_none ? 1 : 0;
    switch (found.kind) {
      case capability_kind_audio:
        members.audio[members.audio_count++] = static_cast<const audio_cap*>(found.record);
        break;
      case capability_kind_video:
        members.video[members.video_count++] = static_cast<const video_cap*>(found.record);
        break;
      case capability_kind_extended_video:
        members.extended[members.extended_count++] =
            static_cast<const extended_video_cap*>(found.record);
        break;
      case capability_kind_encrypted_audio:
        members.encrypted_audio[members.encrypted_audio_count++] =
            static_cast<const encrypted_audio_cap*>(found.record);
        break;
      case capability_kind_encrypted_video:
        members.encrypted_video[members.encrypted_video_count++] =
            static_cast<const encrypted_video_cap*>(found.record);
        break;
      case capability_kind_encrypted_extended_video:
        members.encrypted_extended[members.encrypted_extended_count++] =
            static_cast<const encrypted_extended_video_cap*>(found.record);
        break;
      case capability_kind_none:
        break;
    }
  }
  capability_set_log(log_level_debug, "%u capabilities matched in tuple", matched);

  emit(state, members.audio, members.audio_count, members.video, members.video_count,
       members.extended, members.extended_count, 0);

  // The sink takes plain records, so twins are swapped for their targets. It therefore sees the
  // plain capability's number, not the twin's, and only `encrypted` tells the two cases apart.
  const audio_cap* audio[capability_set_walk_alternative_sets];
  const video_cap* video[capability_set_walk_alternative_sets];
  const extended_video_cap* extended[capability_set_walk_alternative_sets];
  const uint32_t audio_count = resolve_twins(members.encrypted_audio, members.encrypted_audio_count,
                                             audio, "Broken encrypted audio media pointer!");
  const uint32_t video_count = resolve_twins(members.encrypted_video, members.encrypted_video_count,
                                             video, "Broken encrypted video media pointer!");
  const uint32_t extended_count =
      resolve_twins(members.encrypted_extended, members.encrypted_extended_count, extended,
                    "Broken encrypted extended video media pointer!");
  emit(state, audio, audio_count, video, video_count, extended, extended_count, 1);
  capability_set_log(log_level_debug, "End enumerating tuple");
}

// Chooses a number for `depth` and every depth after it. An empty alternative
// set contributes -1 without multiplying the combinations.
void choose(walk& state, uint32_t depth) {
  // Recursion goes one level per alternative set and the last set varies fastest: {1, 2} and {3,
  // 4} give 1 3, 1 4, 2 3, 2 4. The number of tuples is the product of the set sizes, so it grows
  // quickly with more sets.
  capability_set_log(log_level_debug, "Enumerating alt_sets %u of %u", depth, state.depth_count);
  if (depth == state.depth_count) {
    enumerate_tuple(state);
    return;
  }
  const uint32_t total = alternative_set_total_count(state.alternatives[depth]);
  // Without this case the loop below would run zero times, and one empty set would suppress every
  // combination of the descriptor.
  if (total == 0) {
    state.chosen[depth] = -1;
    choose(state, depth + 1);
    return;
  }
  for (uint32_t i = 0; i < total; ++i) {
    state.chosen[depth] = alternative_set_number_at(state.alternatives[depth], i);
    choose(state, depth + 1);
  }
}

// Walks each descriptor on its own, so a combination allowed by two descriptors is reported twice.
// The mutex must be held throughout, as the walk follows the set's own links.
void walk_set(const capability_set* set, combination_sink sink, void* context) {
  if (set == nullptr) {
    capability_set_log(log_level_debug, "Not enumerating null capability set");
    return;
  }
  capability_set_log(log_level_debug, "Enumerating capability set %p", set);
  for (const descriptor* owner = set->descriptors.head; owner != nullptr; owner = owner->next) {
    capability_set_log(log_level_debug, "Enumerating descriptor %u %p", owner->number, owner);
    // Begins afresh for each descriptor, with no depths carried over from the one before.
    walk state{set, sink, context, {}, {}, 0};
    uint32_t skipped = 0;
    // Takes one depth per alternative set, not per record: the inner loop runs over continuation
    // records to the one that ends the set. Records with `continued` 1, 0, 0 give two depths.
    for (const alternative_set* record = owner->chain_head; record != nullptr;) {
      if (state.depth_count < capability_set_walk_alternative_sets)
        state.alternatives[state.depth_count++] = record;
      else
        ++skipped;
      while (record->continued != 0) record = record->next;
      record = record->next;
    }
    // The walk's arrays hold 32 depths; the sets beyond them are left out
    // rather than written past the arrays.
    if (skipped != 0)
      capability_set_log(log_level_warning, "Descriptor %u: %u alt_sets beyond %u not enumerated",
                         owner->number, skipped, capability_set_walk_alternative_sets);
    capability_set_log(log_level_debug, "%u alt_sets found", state.depth_count);
    // A descriptor without alternative sets still reaches enumerate_tuple, but its empty tuple
    // makes no call to the sink.
    choose(state, 0);
  }
}

struct tuple_context {
  capability_set_tuple_fn tuple_fn;
  void* user;
};

// Hands out pointers to the payloads inside the set, unlike to_payload_fn, so the callback must
// not keep them past the call. An absent kind is passed as null with number 0, which is never
// given to a capability.
void to_tuple_fn(void* raw, const combination& found) {
  auto* context = static_cast<tuple_context*>(raw);
  context->tuple_fn(
      context->user, found.audio ? &found.audio->payload : nullptr,
      found.audio ? found.audio->number : 0, found.video ? &found.video->payload : nullptr,
      found.video ? found.video->number : 0, found.extended ? &found.extended->payload : nullptr,
      found.extended ? found.extended->number : 0, found.encrypted);
}

// The three `no_` payloads are what the callback receives for an absent kind. They are filled
// once, before the walk.
struct payload_context {
  capability_set_payload_fn payload_fn;
  void* user;
  audio_capability no_audio;
  video_capability no_video;
  extended_video_capability no_extended;
};

// The payload pointers are never null here, so the callback must recognise an absent kind by
// number 0 or by the codec none in its payload. The copies are locals and end with the call.
void to_payload_fn(void* raw, const combination& found) {
  auto* context = static_cast<payload_context*>(raw);
  // Copies, so the call-up cannot change the set's records.
  const audio_capability audio = found.audio ? found.audio->payload : context->no_audio;
  const video_capability video = found.video ? found.video->payload : context->no_video;
  const extended_video_capability extended =
      found.extended ? found.extended->payload : context->no_extended;
  context->payload_fn(context->user, &audio, found.audio ? found.audio->flag : 0u,
                      found.audio ? found.audio->number : 0u, &video,
                      found.video ? found.video->flag : 0u, found.video ? found.video->number : 0u,
                      &extended, found.extended ? found.extended->flag : 0u,
                      found.extended ? found.extended->number : 0u, found.encrypted);
}

}  // namespace

// The callback runs with the mutex held for the whole walk, so a slow one holds up every other
// user of the guard. A null set is dealt with in walk_set.
void capability_set_enumerate(capability_set_ptr set, capability_set_tuple_fn tuple_fn,
                              void* user) {
  if (tuple_fn == nullptr) return;
  capability_set_guard guard;
  tuple_context context{tuple_fn, user};
  walk_set(set.get(), to_tuple_fn, &context);
}

void capability_set_for_each_combination(capability_set_ptr set,
                                         capability_set_payload_fn payload_fn, void* user) {
  if (payload_fn == nullptr) return;
  capability_set_guard guard;
  // May live on the stack because walk_set makes all its calls before it returns.
  payload_context context{payload_fn, user, {}, {}, {}};
  // Must come before the walk, which copies these payloads whenever a combination lacks a kind.
  audio_capability_init(&context.no_audio, audio_codec_none);
  video_capability_init(&context.no_video, video_codec_none);
  extended_video_capability_init(&context.no_extended, video_codec_none);
  walk_set(set.get(), to_payload_fn, &context);
}
