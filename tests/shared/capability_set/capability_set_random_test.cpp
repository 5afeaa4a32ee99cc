// A seeded random mix of create, add, copy, filter, require-encryption,
// removal and release over the client's pools. After every step each touched
// set must stay consistent, and a new capability's number must be above every
// number the set ever held; at the end every record of all nine pools is home.
// TB_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "tests/shared/capability_set/capability_set_fixture.h"

namespace {

// The value of TB_SEED is read in base 10, so text that is not a number gives seed 0. With the
// variable unset the seed is fixed, and plain runs repeat the same steps.
uint32_t seed_for_run() {
  const char* text = std::getenv("TB_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20240611u;
}

// Holds the live sets and the generator that picks each step. sets and highest are parallel: entry
// i of both belongs to the same set, so track() and release() change the two together. The editing
// methods list the set's numbers first, act, and pass that list to check().
struct Mix {
  std::mt19937 random;
  std::vector<capability_set_ptr> sets;
  std::vector<int> highest;  // the highest number each set has held
  uint32_t created = 0, failed_creates = 0, removed = 0;

  explicit Mix(uint32_t seed) : random(seed) {}
  // Gives 0 to bound - 1. bound must be at least 1: with 0 the subtraction wraps and the range
  // becomes the whole of uint32_t.
  uint32_t below(uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random);
  }
  bool coin() { return below(2) == 1; }

  audio_capability audio() {
    static constexpr uint32_t codecs[] = {audio_codec_g711_mu, audio_codec_g722,
                                          audio_codec_g722_1c, audio_codec_aac, audio_codec_g729};
    audio_capability payload;
    audio_capability_init(&payload, codecs[below(5)]);
    payload.frames_per_packet = below(8);
    return payload;
  }
  video_capability video() {
    video_capability payload;
    video_capability_init(&payload, coin() ? video_codec_h264 : video_codec_h263);
    payload.max_bit_rate = 64000 * (1 + below(30));
    return payload;
  }
  extended_video_capability extended() {
    extended_video_capability payload;
    extended_video_capability_init(&payload, coin() ? video_codec_h264 : video_codec_h263);
    payload.header = 1;
    return payload;
  }

  void track(const capability_set_ptr& set, int highest_number) {
    sets.push_back(set);
    highest.push_back(highest_number);
  }

  // Checks the set and that every number it holds now is one it was given
  // after the last check (no reuse) or one it already had.
  void check(size_t index, const std::vector<int>& before) {
    const std::vector<int> now = expect_consistent_set(sets[index]);
    int highest_now = highest[index];
    // With highest 5, before {1, 2, 3} and now {1, 3, 6}, the old 1 and 3 are skipped and 6
    // passes, while a returning 4 would fail. The comparison uses the old highest, not
    // highest_now, because new numbers arrive grouped by kind: a create that gives audio 1 and
    // video 2 lists 2 first, and 1 must still pass.
    for (int number : now) {
      if (std::find(before.begin(), before.end(), number) != before.end()) continue;
      EXPECT_GT(number, highest[index]) << "number " << number << " handed out again";
      highest_now = std::max(highest_now, number);
    }
    highest[index] = highest_now;
  }

  void create() {
    // Each kind gets 0 to 3 payloads, so four flags are enough for the audio and the content
    // lists, which share them.
    std::vector<audio_capability> audio_payloads(below(4));
    std::vector<video_capability> video_payloads(below(4));
    std::vector<extended_video_capability> extended_payloads(below(4));
    for (auto& payload : audio_payloads) payload = audio();
    for (auto& payload : video_payloads) payload = video();
    for (auto& payload : extended_payloads) payload = extended();
    std::vector<uint32_t> flags(4);
    for (auto& flag : flags) flag = below(2);
    // C++ leaves open in which order the two coins are drawn, so a seed may give another mix with
    // another compiler.
    capability_set_ptr set = capability_set_create(
        static_cast<uint32_t>(audio_payloads.size()), audio_payloads.data(), flags.data(),
        static_cast<uint32_t>(video_payloads.size()), video_payloads.data(), nullptr,
        static_cast<uint32_t>(extended_payloads.size()), extended_payloads.data(), flags.data(),
        coin(), coin());
    if (!set) {
      ++failed_creates;
      return;
    }
    ++created;
    track(set, 0);
    // The empty list and a highest of 0 make check() treat every number as new, so each has to be
    // 1 or more.
    check(sets.size() - 1, {});
  }

  void add(size_t index) {
    const capability_set_ptr& set = sets[index];
    const std::vector<int> before = expect_consistent_set(set);
    uint16_t number = 0;
    switch (below(3)) {
      case 0: {
        const audio_capability payload = audio();
        number = capability_set_add_audio_cap(set, &payload, below(2));
        break;
      }
      case 1: {
        const video_capability payload = video();
        number = capability_set_add_video_cap(set, &payload, below(2));
        break;
      }
      default: {
        const extended_video_capability payload = extended();
        number = capability_set_add_extended_video_cap(set, &payload, below(2));
        break;
      }
    }
    // 0 means that the add failed, so there is nothing to make a twin of. Nothing else numbers
    // this set in between, so the twin has to get the very next number: 12 for a plain 11. A twin
    // of 0 is let pass as a failed add.
    if (number != 0 && coin()) {
      const uint16_t twin = capability_set_add_encrypted_cap(set, number);
      if (twin != 0) {
        EXPECT_EQ(twin, number + 1);
      }
    }
    check(index, before);
  }

  void copy(size_t index) {
    capability_set_ptr duplicate = capability_set_copy(sets[index]);
    if (!duplicate) return;
    const std::vector<int> source = expect_consistent_set(sets[index]);
    const std::vector<int> copied = expect_consistent_set(duplicate);
    EXPECT_EQ(copied, source);
    // The copy starts from the source's highest, not from the highest number it still holds: if 8
    // was removed and 7 is left, the copy too must go on from 9.
    track(duplicate, highest[index]);
  }

  void filter(size_t index) {
    const std::vector<int> before = expect_consistent_set(sets[index]);
    auto decide = [](std::mt19937& random) {
      const uint32_t roll = std::uniform_int_distribution<uint32_t>(0, 9)(random);
      return roll < 2   ? int{capability_filter_remove}
             : roll < 4 ? int{capability_filter_update}
                        : int{capability_filter_keep};
    };
    // The callbacks capture nothing and so cannot hold decide; they reach it through this static
    // pointer. decide is a new local in each call, hence the pointer is set anew before the filter
    // runs and must not be used after filter() returns.
    static thread_local decltype(decide)* chooser = nullptr;
    chooser = &decide;
    removed += capability_set_filter(
        sets[index],
        [](void* user, audio_capability* payload) {
          payload->frames_per_packet = 3;
          return (*chooser)(*static_cast<std::mt19937*>(user));
        },
        [](void* user, video_capability* payload) {
          payload->max_bit_rate = 128000;
          return (*chooser)(*static_cast<std::mt19937*>(user));
        },
        nullptr, &random);
    check(index, before);
  }

  void require_encryption(size_t index) {
    const std::vector<int> before = expect_consistent_set(sets[index]);
    removed += capability_set_require_encryption(sets[index], coin(), coin(), coin());
    check(index, before);
  }

  void remove_encrypted(size_t index) {
    const std::vector<int> before = expect_consistent_set(sets[index]);
    removed += capability_set_remove_encrypted_caps(sets[index]);
    check(index, before);
  }

  void release(size_t index) {
    // Erasing the pointer drops this reference. highest must lose the same index, or later sets
    // would be checked against a neighbour's numbers.
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(index));
    highest.erase(highest.begin() + static_cast<std::ptrdiff_t>(index));
  }
};

TEST_F(CapabilitySetTest, RandomMixKeepsNumbersUniqueAndReturnsEveryRecord) {
  const uint32_t seed = seed_for_run();
  std::printf("seed %u (TB_SEED=%u replays)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  {
    Mix mix(seed);
    for (int step = 0; step < 4000 && !HasFailure(); ++step) {
      // The test for empty comes first because an index is picked below with below(size), which
      // needs at least one set. Otherwise one step in eight creates.
      if (mix.sets.empty() || mix.below(8) == 0) {
        mix.create();
        continue;
      }
      const size_t index = mix.below(static_cast<uint32_t>(mix.sets.size()));
      switch (mix.below(7)) {
        case 0:
        case 1:
          mix.add(index);
          break;
        case 2:
          mix.copy(index);
          break;
        case 3:
          mix.filter(index);
          break;
        case 4:
          mix.require_encryption(index);
          break;
        case 5:
          mix.remove_encrypted(index);
          break;
        default:
          mix.release(index);
          break;
      }
    }
    // The mix must have reached the edges it is meant to test.
    EXPECT_GT(mix.created, 100u);
    EXPECT_GT(mix.failed_creates, 0u);  // the sets pool ran dry at least once
    EXPECT_GT(mix.removed, 100u);
    EXPECT_TRUE(lines_at(log_level_error).size() >= mix.failed_creates);
  }
  // Every record home: the six pools on the status page, and the three it omits.
  char storage[512];
  TextBuffer page = text_buffer_over(storage);
  capability_set_html_status(&page);
  EXPECT_EQ(std::string(storage),
            "<br>capability sets free: 16/16<br>descriptors free: 64/64<br>"
            "alt sets free: 256/256<br>video caps free: 480/480<br>"
            "audio caps free: 480/480<br>extended video caps free: 480/480<br>"
            "marshall/unmarshall calls: 0/0<br>\n<br>");
  for (capability_pool pool :
       {capability_pool::encrypted_video_caps, capability_pool::encrypted_audio_caps,
        capability_pool::encrypted_extended_video_caps}) {
    const capability_pool_state state = capability_set_pool_state(pool);
    EXPECT_EQ(state.free, 480u);
    EXPECT_EQ(state.total, 480u);
  }
  // No walk met a twin whose plain record had gone.
  for (const LogCapture::Line& line : lines_at(log_level_error))
    EXPECT_EQ(line.text, "Failed to allocate capability set");
}

}  // namespace
