/*
 * Exercises the capability-set module through its calls: creating, chaining alternative sets,
 * counting references, numbering, editing, copying and enumerating. The fixture starts each test
 * with pools of 16 sets, 64 descriptors, 256 alternative-set records and 480 records of each
 * capability kind, and fails the test if a record is still out afterwards, so the sets are held in
 * locals that are released before that check. A test that needs other pool sizes shuts the module
 * down first, because an init on top of a live one is ignored. Many tests start from the client's
 * payloads, numbered 1 to 4 when only plain records are made and 1 to 8 when each plain record is
 * followed by its encrypted twin.
 */
#include "shared/capability_set/capability_set.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/shared/capability_set/capability_set_fixture.h"

namespace {

using Numbers = std::vector<int>;

// --- Creating ---------------------------------------------------------------

TEST_F(CapabilitySetTest, PlainCreateNumbersAudioVideoThenContent) {
  capability_set_ptr set = client_payloads().create(true, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(numbers_of(set, capability_kind_audio), (Numbers{1}));
  EXPECT_EQ(numbers_of(set, capability_kind_video), (Numbers{2}));
  EXPECT_EQ(numbers_of(set, capability_kind_extended_video), (Numbers{3, 4}));
  ASSERT_EQ(capability_set_descriptor_count(set), 1u);
  capability_descriptor_info info{};
  ASSERT_TRUE(capability_set_get_descriptor(set, 0, &info));
  EXPECT_EQ(info.number, 1);
  // Four capabilities make three alternative sets: audio and video have one each, and the two
  // content capabilities share the third as choices for one another.
  EXPECT_EQ(info.alternative_set_count, 3u);
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{1}));
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{2}));
  EXPECT_EQ(alternatives_of(set, 2), (Numbers{3, 4}));
  // Index 3 is past the last set. The call then gives a negative total, which the helper turns
  // into {-1}; a set that exists but is empty gives {}.
  EXPECT_EQ(alternatives_of(set, 3), (Numbers{-1}));
}

TEST_F(CapabilitySetTest, PlainAndEncryptedCreateInterleavesTwins) {
  capability_set_ptr set = client_payloads().create(true, true);
  ASSERT_TRUE(set);
  // A twin takes the number right after its plain record and joins the same alternative set: audio
  // 1 with 2, video 3 with 4, content 5 with 6 and 7 with 8.
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{1, 2}));
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{3, 4}));
  EXPECT_EQ(alternatives_of(set, 2), (Numbers{5, 6, 7, 8}));
  const capability_kind kinds[] = {capability_kind_none,
                                   capability_kind_audio,
                                   capability_kind_encrypted_audio,
                                   capability_kind_video,
                                   capability_kind_encrypted_video,
                                   capability_kind_extended_video,
                                   capability_kind_encrypted_extended_video,
                                   capability_kind_extended_video,
                                   capability_kind_encrypted_extended_video,
                                   capability_kind_none};
  // The index into kinds is the number itself. 0 and 9 lie just outside the range in use, so the
  // loop also covers both ends.
  for (int number = 0; number <= 9; ++number)
    EXPECT_EQ(capability_set_find_cap(set, number), kinds[number]) << number;
  EXPECT_EQ(capability_set_find_cap(set, -1), capability_kind_none);
  EXPECT_TRUE(capability_set_has_cap(set, 8));
  EXPECT_FALSE(capability_set_has_cap(set, 9));
  EXPECT_EQ(capability_set_encrypted_extended_video_count(set), 2u);
}

TEST_F(CapabilitySetTest, FlagsAreStoredAsZeroOrOne) {
  client_payloads payloads;
  const uint32_t audio_flags[] = {7};
  const uint32_t extended_flags[] = {0, 1};
  capability_set_ptr set =
      capability_set_create(1, payloads.audio, audio_flags, 1, payloads.video, nullptr, 2,
                            payloads.extended, extended_flags, true, false);
  // Starting from 9 shows whether the call wrote the flag, since neither 0 nor 1 could be left
  // over from here.
  uint32_t flags[2] = {9, 9};
  audio_capability audio[1];
  ASSERT_EQ(capability_set_get_audio_caps(set, audio, flags, 1), 1u);
  // The 7 passed in comes back as 1: the flag is reduced to zero or non-zero when it is stored.
  EXPECT_EQ(flags[0], 1u);
  extended_video_capability extended[2];
  ASSERT_EQ(capability_set_get_extended_video_caps(set, extended, flags, 2), 2u);
  EXPECT_EQ(flags[0], 0u);
  EXPECT_EQ(flags[1], 1u);
  EXPECT_EQ(extended[1].video.codec_type, video_codec_h263);
  uint32_t flag = 9;
  video_capability video;
  EXPECT_EQ(capability_set_get_video_cap(set, 2, &video, &flag), 1);
  // Video was created with a null flag list, which counts as a flag of 0.
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(video.max_bit_rate, 1000000u);
  EXPECT_EQ(capability_set_get_video_cap(set, 1, &video, &flag), 0);  // 1 is audio
  EXPECT_EQ(capability_set_get_extended_video_cap(set, 4, &extended[0], nullptr), 1);
  // Only 1 to 4 were given out, so number 5 is not found and the result is 0.
  EXPECT_EQ(capability_set_get_audio_cap(set, 5, &audio[0], nullptr), 0);
}

TEST_F(CapabilitySetTest, CopyOutStopsAtMax) {
  capability_set_ptr set = capability_set_alloc();
  video_capability video;
  video_capability_init(&video, video_codec_h263);
  ASSERT_NE(capability_set_add_video_cap(set, &video, 0), 0);
  video.max_bit_rate = 384000;
  ASSERT_NE(capability_set_add_video_cap(set, &video, 1), 0);
  video_capability out[24];
  uint32_t flags[24];
  EXPECT_EQ(capability_set_get_video_caps(set, out, flags, 24), 2u);
  EXPECT_EQ(out[1].max_bit_rate, 384000u);
  EXPECT_EQ(flags[1], 1u);
  // With room for one record the call copies the first and returns 1, the number copied; the set
  // still holds two. A caller that needs to know whether it got everything has to compare with the
  // count.
  EXPECT_EQ(capability_set_get_video_caps(set, out, flags, 1), 1u);
  EXPECT_EQ(capability_set_video_count(set), 2u);
}

TEST_F(CapabilitySetTest, CopyOutToleratesNullFlagsOut) {
  capability_set_ptr set = client_payloads().create(true, false);
  extended_video_capability out[24];
  EXPECT_EQ(capability_set_get_extended_video_caps(set, out, nullptr, 24), 2u);
  EXPECT_EQ(out[0].video.codec_type, video_codec_h264);
}

TEST_F(CapabilitySetTest, NullSetReadsAsEmpty) {
  // The null reference is accepted by each call below and acts as a set with nothing in it: reads
  // give 0 or none, and adds and copies give 0 or null.
  const capability_set_ptr& none = capability_set_null();
  audio_capability audio[2];
  uint32_t flags[2];
  EXPECT_EQ(capability_set_audio_count(none), 0u);
  EXPECT_EQ(capability_set_get_audio_caps(none, audio, flags, 2), 0u);
  EXPECT_EQ(capability_set_get_audio_cap(none, 1, audio, flags), 0);
  EXPECT_EQ(capability_set_find_cap(none, 1), capability_kind_none);
  EXPECT_EQ(capability_set_add_audio_cap(none, audio, 0), 0);
  EXPECT_EQ(capability_set_add_descriptor(none, 1), nullptr);
  EXPECT_FALSE(capability_set_copy(none));
  EXPECT_EQ(capability_set_filter(none, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(CapabilitySetTest, AddEncryptedRefusesUnknownAndEncryptedNumbers) {
  capability_set_ptr set = client_payloads().create(true, true);
  EXPECT_EQ(capability_set_add_encrypted_cap(set, 2), 0);  // 2 is a twin
  EXPECT_EQ(capability_set_add_encrypted_cap(set, 99), 0);
  // Numbers 1 to 8 are in use, so the new twin gets 9. Having twin 4 already does not stop video 3
  // from getting another.
  EXPECT_EQ(capability_set_add_encrypted_cap(set, 3), 9);  // a second twin of video 3
  EXPECT_EQ(capability_set_find_cap(set, 9), capability_kind_encrypted_video);
}

// --- Alternative-set chains ---------------------------------------------------

TEST_F(CapabilitySetTest, FortyFirstNumberStartsAContinuationRecord) {
  capability_set_ptr set = capability_set_alloc();
  descriptor* owner = capability_set_add_descriptor(set, 1);
  alternative_set* first = descriptor_add_alternative_set(owner);
  ASSERT_NE(first, nullptr);
  // Read after the first record was taken, so the drop of 1 checked below is the continuation
  // alone.
  const uint32_t free_before = capability_set_pool_state(capability_pool::alternative_sets).free;
  // 101 to 141 are 41 numbers. A record holds 40, so 101 to 140 fill the first and 141 needs a
  // second.
  for (uint16_t number = 101; number <= 141; ++number)
    ASSERT_EQ(alternative_set_add_capability(first, number), 1);
  EXPECT_EQ(capability_set_pool_state(capability_pool::alternative_sets).free, free_before - 1);
  EXPECT_EQ(alternative_set_total_count(first), 41u);
  // Positions run on across the records: 39 is the last place of the first record, 40 the first of
  // its continuation, and 41 is past the end, which gives -1.
  EXPECT_EQ(alternative_set_number_at(first, 0), 101);
  EXPECT_EQ(alternative_set_number_at(first, 39), 140);
  EXPECT_EQ(alternative_set_number_at(first, 40), 141);
  EXPECT_EQ(alternative_set_number_at(first, 41), -1);

  // A set added later goes behind the continuation, not between the two records.
  alternative_set* second = descriptor_add_alternative_set(owner);
  ASSERT_EQ(alternative_set_add_capability(second, 7), 1);
  // 142 has to join 141 in the continuation although another set now follows it in the chain.
  ASSERT_EQ(alternative_set_add_capability(first, 142), 1);
  EXPECT_EQ(alternative_set_total_count(first), 42u);
  EXPECT_EQ(alternative_set_total_count(second), 1u);
  // Index 1 is the second set: a continuation record is passed over when sets are counted,
  // otherwise this would give {141, 142}.
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{7}));
  const Numbers first_numbers = alternatives_of(set, 0);
  ASSERT_EQ(first_numbers.size(), 42u);
  EXPECT_EQ(first_numbers.back(), 142);
}

TEST_F(CapabilitySetTest, ContinuationWithNoRecordLeftReportsFailure) {
  ASSERT_TRUE(capability_set_shutdown());
  // Only the alternative-set pool shrinks; the other sizes keep the fixture's defaults. The single
  // record goes to the set below and none is left to continue it.
  capability_test_init({.alternative_sets = 1});
  capability_set_ptr set = capability_set_alloc();
  alternative_set* record = descriptor_add_alternative_set(capability_set_add_descriptor(set, 1));
  for (uint16_t number = 1; number <= 40; ++number)
    ASSERT_EQ(alternative_set_add_capability(record, number), 1);
  // The failed add returns 0 and leaves the 40 numbers already held as they were.
  EXPECT_EQ(alternative_set_add_capability(record, 41), 0);
  EXPECT_EQ(alternative_set_total_count(record), 40u);
}

// A create that cannot continue an alternative set keeps building the set, and
// says which number no alternative set holds.
TEST_F(CapabilitySetTest, NumberDroppedForWantOfContinuationIsLogged) {
  ASSERT_TRUE(capability_set_shutdown());
  // Three records are used up by the audio, video and content sets, which are made even though
  // there are no video or content payloads. Nothing is left when audio number 41 needs a
  // continuation.
  capability_test_init({.alternative_sets = 3});
  std::vector<audio_capability> audio(41);
  for (audio_capability& payload : audio) audio_capability_init(&payload, audio_codec_g711_a);
  capability_set_ptr set = capability_set_create(41, audio.data(), nullptr, 0, nullptr, nullptr, 0,
                                                 nullptr, nullptr, true, false);
  ASSERT_TRUE(set);
  // Capability 41 itself stays in the set and can be found by number; it is only missing from the
  // alternative set, which ends at 40.
  EXPECT_EQ(capability_set_audio_count(set), 41u);
  EXPECT_EQ(alternatives_of(set, 0).size(), 40u);
  EXPECT_EQ(logged(log_level_warning, "Failed to add alternative 41: no alt set free"), 1u);
}

// --- Pools and reference counts -------------------------------------------------

TEST_F(CapabilitySetTest, SeventeenthCreateFailsWithWarningAndError) {
  client_payloads payloads;
  std::vector<capability_set_ptr> sets;
  for (int i = 0; i < 16; ++i) {
    sets.push_back(payloads.create(true, false));
    ASSERT_TRUE(sets.back()) << i;
  }
  // Clears what the sixteen good creates logged, so the counts below belong to the seventeenth.
  // Its failure logs the same text twice, once as a warning and once as an error.
  LogCapture::instance().clear();
  EXPECT_FALSE(payloads.create(true, false));
  EXPECT_EQ(logged(log_level_warning, "Failed to allocate capability set"), 1u);
  EXPECT_EQ(logged(log_level_error, "Failed to allocate capability set"), 1u);
}

TEST_F(CapabilitySetTest, LastReleaseReturnsEveryRecord) {
  {
    capability_set_ptr set = client_payloads().create(true, true);
    capability_set_ptr second = set;
    capability_set_ptr third = capability_set_copy(set);
    // second shares the record of set and only raises its count, while third is a set of its own:
    // 16 - 2 = 14. Each of the two sets holds two content twins, so that pool is at 480 - 4 = 476.
    EXPECT_EQ(capability_set_pool_state(capability_pool::sets).free, 14u);
    EXPECT_EQ(capability_set_pool_state(capability_pool::encrypted_extended_video_caps).free, 476u);
  }
  // The three references went with the scope above, so the page has to show full pools.
  char storage[512];
  TextBuffer page = text_buffer_over(storage);
  capability_set_html_status(&page);
  EXPECT_STREQ(storage,
               "<br>capability sets free: 16/16<br>descriptors free: 64/64<br>"
               "alt sets free: 256/256<br>video caps free: 480/480<br>"
               "audio caps free: 480/480<br>extended video caps free: 480/480<br>"
               "marshall/unmarshall calls: 0/0<br>\n<br>");
}

TEST_F(CapabilitySetTest, StatusPageCountsMarshallAndUnmarshall) {
  capability_set_ptr set = capability_set_alloc();
  capability_set_ptr received;
  // marshall() gives out a raw pointer together with a reference, and unmarshall() takes that
  // reference over. Neither side has anything left to release by hand, and only one set is out,
  // hence 15/16.
  received.unmarshall(set.marshall());
  char storage[512];
  TextBuffer page = text_buffer_over(storage);
  capability_set_html_status(&page);
  EXPECT_NE(std::string(storage).find("capability sets free: 15/16<br>"), std::string::npos);
  EXPECT_NE(std::string(storage).find("marshall/unmarshall calls: 1/1<br>\n"), std::string::npos);
}

// Lowering a count that is already 0 would return the set to its pool twice.
TEST_F(CapabilitySetTest, ReleaseAtZeroCountIsLoggedAndDoesNotDecrement) {
  capability_set* raw = nullptr;
  {
    capability_set_ptr set = client_payloads().create(true, false);
    // The count is now 2. Leaving the scope lowers it to 1, so the raw pointer keeps the set alive
    // until it is released by hand.
    raw = set.marshall();  // a second reference, held raw
  }
  // The raw count functions are called with the global lock held, as the count is shared with
  // other threads in general use. One lock spans all three calls, so no other thread can take the
  // freed record in between and give it a new count.
  counted_ptr_lock_global(__FILE__, __LINE__);
  capability_set_release(raw);  // the last reference: every record goes home
  ASSERT_TRUE(all_pools_full());
  LogCapture::instance().clear();
  capability_set_release(raw);
  capability_set_add_ref(raw);  // a use after the last release changes nothing either
  counted_ptr_unlock_global(__FILE__, __LINE__);
  // One line comes from the second release and one from the add_ref, both of which met a count of
  // 0.
  EXPECT_EQ(logged(log_level_error, "Ref count invalid"), 2u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::sets).free, 16u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::audio_caps).free, 480u);
}

TEST_F(CapabilitySetTest, PoolsSizedZeroAreEmptyNotBroken) {
  ASSERT_TRUE(capability_set_shutdown());
  // Init accepts sizes of zero. With 0 free of 0 in total such pools also count as full, so the
  // check after the test holds.
  capability_test_init({0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(capability_set_alloc());
  EXPECT_FALSE(client_payloads().create(true, true));
}

TEST_F(CapabilitySetTest, OversizedPoolFailsInitialisationAndEveryTake) {
  ASSERT_TRUE(capability_set_shutdown());
  LogCapture::instance().clear();
  capability_test_init({.audio = capability_set_max_pool_size + 1});
  EXPECT_EQ(logged(log_level_error, "FAILED TO INITIALISE"), 1u);
  // One size over the limit fails the whole init: the sets pool has no records either, although
  // its own size was in range.
  EXPECT_EQ(capability_set_pool_state(capability_pool::sets).total, 0u);
  EXPECT_FALSE(capability_set_alloc());
}

TEST_F(CapabilitySetTest, SecondInitChangesNothing) {
  capability_set_ptr set = capability_set_alloc();
  // The sizes of 1 are ignored. Resizing here would pull the pool out from under the set taken
  // above, so both the total of 16 and the 15 still free have to stay.
  capability_set_init(1, 1, 1, 1, 1, 1);
  EXPECT_EQ(capability_set_pool_state(capability_pool::sets).total, 16u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::sets).free, 15u);
}

TEST_F(CapabilitySetTest, ShutdownRefusesWhileASetIsOut) {
  capability_set_ptr set = capability_set_alloc();
  // The refusal leaves the module working: the set is released normally when the test returns, and
  // the fixture's own shutdown then succeeds.
  EXPECT_FALSE(capability_set_shutdown());
}

// --- Trace ----------------------------------------------------------------------

TEST_F(CapabilitySetTest, TraceShowsTheWholePointerAndTheSixCounts) {
  capability_set_ptr set = client_payloads().create(true, false);
  char address[32];
  // Builds the expected address by hand as 16 hex digits padded with zeros, so a trace that cut a
  // 64-bit pointer to its lower half would not match.
  std::snprintf(address, sizeof address, "%016" PRIxPTR, reinterpret_cast<uintptr_t>(set.get()));
  LogCapture::instance().clear();
  capability_set_trace(capability_log_category(), "dialog.cpp", 812, log_level_warning, set);
  // A null set gives one short line in place of the counts, with the same file and line.
  capability_set_trace(capability_log_category(), "dialog.cpp", 813, log_level_warning,
                       capability_set_ptr{});
  const auto lines = lines_at(log_level_warning);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string("Capset ") + address +
                               " at dialog.cpp:812, aud=1 vid=1 ext=2, enc_aud=0, enc_vid=0, "
                               "enc_ext=0");
  EXPECT_EQ(lines[1].text, "Capset at dialog.cpp:813 is NULL");
}

// --- Numbering after edits ------------------------------------------------------

// "Sum of the counts + 1" would give 5 here, the number of a live capability.
TEST_F(CapabilitySetTest, NewNumberAfterRemovalIsNotALiveNumber) {
  capability_set_ptr set = client_payloads().create(true, true);
  // Leaves 1, 3, 5 and 7, with 8 as the highest number ever given out.
  EXPECT_EQ(capability_set_remove_encrypted_caps(set), 4u);
  EXPECT_EQ(numbers_of(set, capability_kind_extended_video), (Numbers{5, 7}));
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g711_mu);
  EXPECT_EQ(capability_set_add_audio_cap(set, &audio, 0), 9);
  // A number once given out is not given out again, so an alternative set
  // still naming removed twin 8 could not pick up a newcomer.
  EXPECT_EQ(capability_set_add_encrypted_cap(set, 9), 10);
}

// Numbers are never reused, so a set that keeps adding and removing runs out
// of them: the add then fails like an empty pool instead of wrapping to 0.
TEST_F(CapabilitySetTest, NumbersRunOutCleanlyAt65535) {
  capability_set_ptr set = capability_set_alloc();
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g711_mu);
  auto remove_all = [](void*, audio_capability*) { return int{capability_filter_remove}; };
  uint32_t added = 0;
  // The loop ends at the first add that returns 0. Each capability is removed before the next is
  // added, so at most one audio record is out and the loop cannot end because the pool is empty.
  for (uint16_t number; (number = capability_set_add_audio_cap(set, &audio, 0)) != 0;) {
    ASSERT_EQ(number, added + 1);
    ++added;
    ASSERT_EQ(capability_set_filter(set, remove_all, nullptr, nullptr, nullptr), 1u);
  }
  // 65535 is the largest value of a uint16_t. The next number would wrap to 0, which already means
  // failure.
  EXPECT_EQ(added, 65535u);
  EXPECT_EQ(capability_set_audio_count(set), 0u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::audio_caps).free, 480u);
}

// --- Editing --------------------------------------------------------------------

TEST_F(CapabilitySetTest, RequireAudioEncryptionKeepsOnlyTwinsSelectable) {
  capability_set_ptr set = capability_set_alloc();
  alternative_set* record = descriptor_add_alternative_set(capability_set_add_descriptor(set, 1));
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722);
  ASSERT_EQ(capability_set_add_audio_cap(set, &audio, 0), 1);
  ASSERT_EQ(capability_set_add_encrypted_cap(set, 1), 2);
  ASSERT_EQ(capability_set_add_audio_cap(set, &audio, 0), 3);
  // The set now offers plain 1, its twin 2, and plain 3, which has no twin.
  for (uint16_t number : {1, 2, 3}) ASSERT_EQ(alternative_set_add_capability(record, number), 1);

  // Only 3 is removed and counted, as it cannot run encrypted. Plain 1 stays in the set because
  // twin 2 refers to it, but its number leaves the alternative set, so that only 2 can be chosen.
  EXPECT_EQ(capability_set_require_audio_encryption(set), 1u);
  EXPECT_EQ(numbers_of(set, capability_kind_audio), (Numbers{1}));
  EXPECT_EQ(numbers_of(set, capability_kind_encrypted_audio), (Numbers{2}));
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{2}));
}

TEST_F(CapabilitySetTest, RequireEncryptionLeavesKindsNotChosen) {
  capability_set_ptr set = client_payloads().create(true, true);
  // Nothing is removed, since video 3 has twin 4. The call still takes 3 out of its alternative
  // set, and the audio and content sets keep their plain numbers.
  EXPECT_EQ(capability_set_require_video_encryption(set), 0u);
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{1, 2}));
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{4}));
  EXPECT_EQ(alternatives_of(set, 2), (Numbers{5, 6, 7, 8}));
  capability_set_ptr plain = client_payloads().create(true, false);
  // Without twins the four plain capabilities go, which leaves alternative sets that exist but are
  // empty.
  EXPECT_EQ(capability_set_require_encryption_all(plain), 4u);  // nothing can run protected
  EXPECT_EQ(alternatives_of(plain, 2), (Numbers{}));
}

TEST_F(CapabilitySetTest, FilterUpdatesRemovesAndDropsOrphanedTwins) {
  capability_set_ptr set = client_payloads().create(true, true);
  auto drop_audio = [](void*, audio_capability*) { return int{capability_filter_remove}; };
  auto raise_video = [](void* user, video_capability* video) {
    ++*static_cast<int*>(user);
    video->max_bit_rate = 2000000;
    return int{capability_filter_update};
  };
  auto keep_content = [](void* user, extended_video_capability* content) {
    ++*static_cast<int*>(user);
    content->video.max_bit_rate = 1;  // a change without result 1 is not kept
    return int{capability_filter_keep};
  };
  int calls = 0;
  // The 2 counts audio 1 and its twin 2, which is dropped because its plain record is gone.
  EXPECT_EQ(capability_set_filter(set, drop_audio, raise_video, keep_content, &calls), 2u);
  // One call for the video and two for the content. The twins are not passed to the callbacks, or
  // the count would be 6.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(capability_set_audio_count(set), 0u);
  EXPECT_EQ(capability_set_encrypted_audio_count(set), 0u);
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{}));
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{3, 4}));
  video_capability video;
  ASSERT_EQ(capability_set_get_video_cap(set, 3, &video, nullptr), 1);
  EXPECT_EQ(video.max_bit_rate, 2000000u);
  extended_video_capability content;
  ASSERT_EQ(capability_set_get_extended_video_cap(set, 5, &content, nullptr), 1);
  // 0 is the value the payload had before the filter, so the 1 written by the callback was thrown
  // away.
  EXPECT_EQ(content.video.max_bit_rate, 0u);
}

TEST_F(CapabilitySetTest, RemoveWithoutPruneLeavesNumbersUntilPruned) {
  capability_set_ptr set = client_payloads().create(true, true);
  // Twins 6 and 8 are removed, but without the prune their numbers stay listed and name nothing.
  // The prune has to follow before the alternative sets are used again; it returns the 2 numbers
  // it took out.
  EXPECT_EQ(capability_set_remove_encrypted_extended_video_caps(set, capability_set_prune::no), 2u);
  EXPECT_EQ(alternatives_of(set, 2), (Numbers{5, 6, 7, 8}));
  EXPECT_EQ(capability_set_prune_alternatives(set), 2u);
  EXPECT_EQ(alternatives_of(set, 2), (Numbers{5, 7}));
  EXPECT_EQ(alternatives_of(set, 0), (Numbers{1, 2}));
}

// Pruning an alternative set spread over three records closes the gaps across
// records and gives back the record it no longer needs.
TEST_F(CapabilitySetTest, PruneCompactsAcrossContinuationRecords) {
  capability_set_ptr set = capability_set_alloc();
  descriptor* owner = capability_set_add_descriptor(set, 1);
  alternative_set* long_set = descriptor_add_alternative_set(owner);
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g711_a);
  // 85 numbers take three records: 40, 40 and 5.
  for (int i = 0; i < 85; ++i) {
    const uint16_t number = capability_set_add_audio_cap(set, &audio, 0);
    ASSERT_EQ(alternative_set_add_capability(long_set, number), 1);
  }
  alternative_set* after = descriptor_add_alternative_set(owner);
  ASSERT_EQ(alternative_set_add_capability(after, 1), 1);
  const uint32_t free_before = capability_set_pool_state(capability_pool::alternative_sets).free;
  // Keep the odd numbers: 43 of 85.
  auto drop_even = [](void* user, audio_capability*) {
    // The counter starts at 0 and goes up once for each record, in number order: number 1 meets 0
    // and is kept, number 2 meets 1 and is removed.
    return (*static_cast<int*>(user))++ % 2 == 1 ? int{capability_filter_remove}
                                                 : int{capability_filter_keep};
  };
  int position = 0;
  EXPECT_EQ(capability_set_filter(set, drop_even, nullptr, nullptr, &position), 42u);
  Numbers odd;
  for (int number = 1; number <= 85; number += 2) odd.push_back(number);
  EXPECT_EQ(alternatives_of(set, 0), odd);
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{1}));
  // 43 numbers need 40 + 3, two records instead of three, so one record goes back to the pool.
  EXPECT_EQ(capability_set_pool_state(capability_pool::alternative_sets).free, free_before + 1);
  // The chain still takes numbers at the end of each set.
  const uint16_t extra = capability_set_add_audio_cap(set, &audio, 0);
  // Numbering goes on from 85, not from the 43 capabilities that are left.
  ASSERT_EQ(extra, 86);
  ASSERT_EQ(alternative_set_add_capability(long_set, extra), 1);
  ASSERT_EQ(alternative_set_add_capability(after, 3), 1);
  // The 43 odd numbers and 86 make 44. The set behind them takes its own new number, 3, without
  // disturbing them.
  EXPECT_EQ(alternatives_of(set, 0).size(), 44u);
  EXPECT_EQ(alternatives_of(set, 0).back(), 86);
  EXPECT_EQ(alternatives_of(set, 1), (Numbers{1, 3}));
}

TEST_F(CapabilitySetTest, DropDanglingRemovesOnlyOrphans) {
  capability_set_ptr set = client_payloads().create(true, true);
  // Each of the four twins still has its plain record, so none is dropped.
  EXPECT_EQ(capability_set_drop_dangling_encrypted(set), 0u);
  EXPECT_EQ(capability_set_encrypted_extended_video_count(set), 2u);
}

// --- Copy -----------------------------------------------------------------------

TEST_F(CapabilitySetTest, CopyKeepsNumbersFlagsAndAlternativeSets) {
  client_payloads payloads;
  const uint32_t video_flags[] = {1};
  capability_set_ptr source =
      capability_set_create(1, payloads.audio, nullptr, 1, payloads.video, video_flags, 2,
                            payloads.extended, nullptr, true, true);
  capability_set_ptr copy = capability_set_copy(source);
  ASSERT_TRUE(copy);
  ASSERT_NE(copy.get(), source.get());
  source = capability_set_ptr{};  // the copy's twins must not lean on the source
  for (capability_kind kind :
       {capability_kind_video, capability_kind_extended_video, capability_kind_audio,
        capability_kind_encrypted_video, capability_kind_encrypted_extended_video,
        capability_kind_encrypted_audio})
    EXPECT_FALSE(numbers_of(copy, kind).empty()) << kind;
  EXPECT_EQ(numbers_of(copy, capability_kind_encrypted_extended_video), (Numbers{6, 8}));
  EXPECT_EQ(alternatives_of(copy, 2), (Numbers{5, 6, 7, 8}));
  uint32_t flag = 0;
  video_capability video;
  ASSERT_EQ(capability_set_get_video_cap(copy, 3, &video, &flag), 1);
  EXPECT_EQ(flag, 1u);
  // The extra twin 9 is in no alternative set, so it adds nothing to the walk below.
  EXPECT_EQ(capability_set_add_encrypted_cap(copy, 1), 9);  // numbering carries over

  int calls = 0;
  LogCapture::instance().clear();
  capability_set_enumerate(
      copy,
      [](void* user, const audio_capability*, uint16_t, const video_capability*, uint16_t,
         const extended_video_capability*, uint16_t, uint32_t) {
        ++*static_cast<int*>(user);
        return 0;
      },
      &calls);
  // The sets {1,2}, {3,4} and {5,6,7,8} give 16 tuples. Four of them are all plain or all
  // encrypted and give one call; the other 12 give two: 4 + 24 = 28.
  EXPECT_EQ(calls, 28);
  EXPECT_TRUE(lines_at(log_level_error).empty());
}

TEST_F(CapabilitySetTest, CopyThatRunsOutReleasesThePartialCopy) {
  ASSERT_TRUE(capability_set_shutdown());
  // The source takes two of the three content records. The copy gets the last one for its first
  // content capability and fails on the second.
  capability_test_init({.extended = 3});
  capability_set_ptr source = client_payloads().create(true, false);
  ASSERT_EQ(capability_set_extended_video_count(source), 2u);
  LogCapture::instance().clear();
  EXPECT_FALSE(capability_set_copy(source));
  EXPECT_EQ(logged(log_level_error, "Failed to allocate extended video cap"), 1u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::sets).free, 15u);
  // The one record the unfinished copy had taken is back; only the source's two are out. The sets
  // and audio pools show the same: one record out each.
  EXPECT_EQ(capability_set_pool_state(capability_pool::extended_video_caps).free, 1u);
  EXPECT_EQ(capability_set_pool_state(capability_pool::audio_caps).free, 479u);
}

// --- Enumerating ----------------------------------------------------------------

struct Combination {
  int audio, video, extended, encrypted;
  bool operator==(const Combination&) const = default;
};
// Lets a failed comparison print the combinations as readable numbers.
std::ostream& operator<<(std::ostream& out, const Combination& c) {
  return out << "(" << c.audio << "," << c.video << "," << c.extended << "," << c.encrypted << ")";
}

// Collects the calls in the order they come, so comparing vectors also checks the order. The
// callback captures nothing, so the vector travels through the user pointer.
std::vector<Combination> enumerate(const capability_set_ptr& set) {
  std::vector<Combination> found;
  capability_set_enumerate(
      set,
      [](void* user, const audio_capability* audio, uint16_t audio_number,
         const video_capability* video, uint16_t video_number,
         const extended_video_capability* extended, uint16_t extended_number, uint32_t encrypted) {
        // A record is given exactly when its number is.
        EXPECT_EQ(audio != nullptr, audio_number != 0);
        EXPECT_EQ(video != nullptr, video_number != 0);
        EXPECT_EQ(extended != nullptr, extended_number != 0);
        // encrypted is cast because a uint32_t in a braced initialiser for an int would be a
        // narrowing conversion.
        static_cast<std::vector<Combination>*>(user)->push_back(
            {audio_number, video_number, extended_number, static_cast<int>(encrypted)});
        return 0;
      },
      &found);
  return found;
}

TEST_F(CapabilitySetTest, EnumeratePlainSetGivesOneCallPerContentChoice) {
  capability_set_ptr set = client_payloads().create(true, false);
  // One audio, one video and two content choices: 1 x 1 x 2 = 2 calls.
  EXPECT_EQ(enumerate(set), (std::vector<Combination>{{1, 2, 3, 0}, {1, 2, 4, 0}}));
}

// Tuples run over {1,2} x {3,4} x {5,6,7,8}, the first set slowest; each gives
// its plain combination, then its encrypted one as the plain numbers the twins
// refer to. A tuple with nothing of one sort gives no call of that sort.
TEST_F(CapabilitySetTest, EnumerateEncryptedSetSplitsEachTupleByProtection) {
  capability_set_ptr set = client_payloads().create(true, true);
  // Take (1,3,6): 1 and 3 are plain and give {1, 3, 0, 0}, and twin 6 refers to content 5, which
  // gives {0, 0, 5, 1}. Equal calls from different tuples are not merged: {1, 3, 0, 0} comes again
  // for (1,3,8).
  const std::vector<Combination> expected = {
      {1, 3, 5, 0},                // (1,3,5)
      {1, 3, 0, 0}, {0, 0, 5, 1},  // (1,3,6)
      {1, 3, 7, 0},                // (1,3,7)
      {1, 3, 0, 0}, {0, 0, 7, 1},  // (1,3,8)
      {1, 0, 5, 0}, {0, 3, 0, 1},  // (1,4,5)
      {1, 0, 0, 0}, {0, 3, 5, 1},  // (1,4,6)
      {1, 0, 7, 0}, {0, 3, 0, 1},  // (1,4,7)
      {1, 0, 0, 0}, {0, 3, 7, 1},  // (1,4,8)
      {0, 3, 5, 0}, {1, 0, 0, 1},  // (2,3,5)
      {0, 3, 0, 0}, {1, 0, 5, 1},  // (2,3,6)
      {0, 3, 7, 0}, {1, 0, 0, 1},  // (2,3,7)
      {0, 3, 0, 0}, {1, 0, 7, 1},  // (2,3,8)
      {0, 0, 5, 0}, {1, 3, 0, 1},  // (2,4,5)
      {1, 3, 5, 1},                // (2,4,6)
      {0, 0, 7, 0}, {1, 3, 0, 1},  // (2,4,7)
      {1, 3, 7, 1},                // (2,4,8)
  };
  EXPECT_EQ(enumerate(set), expected);
}

TEST_F(CapabilitySetTest, EmptyAlternativeSetDoesNotMultiplyCombinations) {
  capability_set_ptr set = client_payloads().create(true, false);
  EXPECT_EQ(capability_set_filter(
                set, [](void*, audio_capability*) { return int{capability_filter_remove}; },
                nullptr, nullptr, nullptr),
            1u);
  // The emptied audio set counts as one choice of nothing. Multiplying by its size would give 0
  // tuples and no calls.
  EXPECT_EQ(enumerate(set), (std::vector<Combination>{{0, 2, 3, 0}, {0, 2, 4, 0}}));
}

TEST_F(CapabilitySetTest, EnumerateLogsItsWalkAtDebug) {
  log_output_set_level_by_name("CAPABILITIES", log_level_debug);
  capability_set_ptr set = client_payloads().create(true, false);
  // Cleared after the create, so that only lines from the two walks are counted.
  LogCapture::instance().clear();
  enumerate(set);
  capability_set_enumerate(
      capability_set_ptr{},
      [](void*, const audio_capability*, uint16_t, const video_capability*, uint16_t,
         const extended_video_capability*, uint16_t, uint32_t) { return 0; },
      nullptr);
  EXPECT_EQ(logged(log_level_debug, "3 alt_sets found"), 1u);
  // The set has two tuples, one for each content choice, so the lines written per tuple appear
  // twice. The null set adds a single line of its own.
  EXPECT_EQ(logged(log_level_debug, "Enumerating tuple:"), 2u);
  EXPECT_EQ(logged(log_level_debug, "Enumerating alt_sets 3 of 3"), 2u);
  EXPECT_EQ(logged(log_level_debug, "3 capabilities matched in tuple"), 2u);
  EXPECT_EQ(logged(log_level_debug, "End enumerating tuple"), 2u);
  EXPECT_EQ(logged(log_level_debug, "Not enumerating null capability set"), 1u);
}

// The walk holds 32 alternative sets per descriptor; more are logged and left
// out instead of being written past its arrays.
TEST_F(CapabilitySetTest, DescriptorBeyondThirtyTwoAlternativeSetsIsCut) {
  capability_set_ptr set = capability_set_alloc();
  descriptor* owner = capability_set_add_descriptor(set, 9);
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g711_mu);
  // Gives 34 alternative sets of one number each, holding audio 1 to 34.
  for (int i = 0; i < 34; ++i) {
    const uint16_t number = capability_set_add_audio_cap(set, &audio, 0);
    ASSERT_EQ(alternative_set_add_capability(descriptor_add_alternative_set(owner), number), 1);
  }
  LogCapture::instance().clear();
  const std::vector<Combination> found = enumerate(set);
  // Sets of one number make a single tuple, and its 32 audio numbers give one call each. 33 and 34
  // are in the two sets left out, which is the 2 in the warning.
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found.back().audio, 32);
  EXPECT_EQ(logged(log_level_warning, "Descriptor 9: 2 alt_sets beyond 32 not enumerated"), 1u);
}

TEST_F(CapabilitySetTest, ForEachCombinationPassesCodecZeroForAbsentKinds) {
  client_payloads payloads;
  const uint32_t audio_flags[] = {1};
  capability_set_ptr set =
      capability_set_create(1, payloads.audio, audio_flags, 0, nullptr, nullptr, 1,
                            payloads.extended, nullptr, true, false);
  struct Seen {
    int calls = 0;
    uint32_t audio_codec, audio_flag, audio_number, video_codec, video_flag, video_number,
        extended_codec, extended_number, encrypted;
  } seen{};
  capability_set_for_each_combination(
      set,
      [](void* user, const audio_capability* audio, uint32_t audio_flag, uint32_t audio_number,
         const video_capability* video, uint32_t video_flag, uint32_t video_number,
         const extended_video_capability* extended, uint32_t, uint32_t extended_number,
         uint32_t encrypted) {
        // Unlike the plain enumeration, this walk passes a record for an absent kind as well, so
        // the callback can read video->codec_type without a null check and finds 0 there.
        auto* out = static_cast<Seen*>(user);
        // Raised first, then carried over as the first value of the list below, since the
        // assignment overwrites the whole struct.
        ++out->calls;
        *out = {out->calls,        audio->codec_type, audio_flag,   audio_number,
                video->codec_type, video_flag,        video_number, extended->video.codec_type,
                extended_number,   encrypted};
        return 7;  // ignored
      },
      &seen);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.audio_codec, audio_codec_g722_1c);
  EXPECT_EQ(seen.audio_flag, 1u);
  EXPECT_EQ(seen.audio_number, 1u);
  EXPECT_EQ(seen.video_codec, 0u);
  EXPECT_EQ(seen.video_flag, 0u);
  EXPECT_EQ(seen.video_number, 0u);
  EXPECT_EQ(seen.extended_codec, video_codec_h264);
  // With no video payload the content capability follows the audio directly and gets number 2.
  EXPECT_EQ(seen.extended_number, 2u);
  EXPECT_EQ(seen.encrypted, 0u);
}

// A call-up may use the module again on its own thread: "&mutex" is recursive.
TEST_F(CapabilitySetTest, CallUpMayReadTheSetItIsWalking) {
  capability_set_ptr set = client_payloads().create(true, false);
  struct Context {
    // The context holds a reference of its own, so the callback can reach the set through the user
    // pointer alone.
    capability_set_ptr set;
    uint32_t counted = 0;
  } context{set};
  capability_set_enumerate(
      set,
      [](void* user, const audio_capability*, uint16_t, const video_capability*, uint16_t,
         const extended_video_capability*, uint16_t, uint32_t) {
        auto* self = static_cast<Context*>(user);
        self->counted += capability_set_extended_video_count(self->set);
        return 0;
      },
      &context);
  // Two calls, each of which counts the two content capabilities: 2 x 2 = 4.
  EXPECT_EQ(context.counted, 4u);
}

}  // namespace
