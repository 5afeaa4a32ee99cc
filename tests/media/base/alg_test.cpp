// Tests of the algorithm host: placement and rounding, record limits, persistence across
// activations, the one-active-algorithm rule with children, handles and slots, and a failed
// allocation.
#include "media/base/alg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "media/base/vsb.h"
#include "tests/support/fake_alg.h"
#include "tests/support/media_fatal.h"

namespace {

constexpr uint32_t kInternal = alg_space_internal;
constexpr uint32_t kExternal = alg_space_external;
constexpr uint32_t kScratch = alg_attr_scratch;
constexpr uint32_t kPersistent = alg_attr_persistent;

// Bytes currently handed out from one pool. The tests compare it with 0 while instances are still
// alive, so a live but idle instance is expected to hold no pool block.
uint32_t pool_used(vsb* pool) {
  vsb_statistics stats{};
  vsb_stats(pool, &stats);
  return stats.used_bytes;
}

uintptr_t address(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// A manager over the default one that can refuse its general allocations or one pool
// allocation, and follows the depth of both pool locks.
struct TestManager {
  // The state is static because the manager table holds plain functions with no context argument.
  // It therefore outlives a test, and table() has to reset it before each use.
  static inline bool refuse_alloc = false;
  static inline int refuse_internal_call = 0;  // 1-based; 0: none
  static inline int refuse_scratch_call = 0;
  static inline int internal_calls = 0;
  static inline int scratch_calls = 0;
  static inline int internal_depth = 0;
  static inline int scratch_depth = 0;
  static inline std::vector<size_t> alloc_sizes;

  // The size is noted before the refusal is decided, so a refused request appears in alloc_sizes
  // as well.
  static void* alloc(size_t size) {
    alloc_sizes.push_back(size);
    return refuse_alloc ? nullptr : get_default_mmgr()->alloc(size);
  }
  // The counter is raised before the comparison, so the first call is number 1 and a refusal
  // number of 0 never matches. With refuse_internal_call = 2, the first call passes, the second
  // returns null and the third passes again.
  static void* int_alloc(size_t size) {
    return ++internal_calls == refuse_internal_call ? nullptr : get_default_mmgr()->int_alloc(size);
  }
  static void* ext_alloc(size_t size) {
    return ++scratch_calls == refuse_scratch_call ? nullptr : get_default_mmgr()->ext_alloc(size);
  }
  // A non-zero low byte of the flag counts as taking the lock, and a zero one as releasing it. The
  // flag is still passed on, so the real lock is held as usual; a depth other than 0 after a
  // create means that some path left without its release.
  static void int_lock(uint32_t flag) {
    internal_depth += (flag & 0xFF) ? 1 : -1;
    get_default_mmgr()->int_lock(flag);
  }
  static void ext_lock(uint32_t flag) {
    scratch_depth += (flag & 0xFF) ? 1 : -1;
    get_default_mmgr()->ext_lock(flag);
  }
  // This also restarts the call counters, so a refusal number set afterwards counts from the next
  // allocation. Setting the number first and calling this second would wipe it out.
  static void refuse_nothing() {
    refuse_alloc = false;
    refuse_internal_call = 0;
    refuse_scratch_call = 0;
    internal_calls = 0;
    scratch_calls = 0;
  }
  // Clears all recorded state and returns a copy of the default table with five entries replaced.
  // The replacements forward to the default manager, so blocks they return can be freed through
  // the untouched entries. The caller owns the returned table, and the tests keep it in a local
  // for as long as the host uses it.
  static mmgr_fxns table() {
    refuse_nothing();
    internal_depth = 0;
    scratch_depth = 0;
    alloc_sizes.clear();
    mmgr_fxns made = *get_default_mmgr();
    made.alloc = alloc;
    made.int_alloc = int_alloc;
    made.ext_alloc = ext_alloc;
    made.int_lock = int_lock;
    made.ext_lock = ext_lock;
    return made;
  }
};

// Every test gives back what it created: no instance, pool block or simple block stays.
class AlgHost : public ::testing::Test {
 protected:
  // Takes the baseline that TearDown compares with. Slots in use and live simple bytes are
  // measured rather than assumed to be zero, so something created outside this fixture does not
  // fail an unrelated test. The high-water mark and the maximum are fetched because the call
  // reports them, and are ignored.
  void SetUp() override {
    ALG_init(get_default_mmgr());
    int high_water = 0;
    int maximum = 0;
    alg_usage_stats(&in_use_at_start_, &high_water, &maximum);
    live_at_start_ = mmgr_simple_live_bytes();
  }
  // The default manager goes back in first, because a test that stops early at a failed ASSERT
  // skips its own restoring call and its local table is gone by now. The pools are compared with 0
  // and not with a baseline, as no block may stay reserved between tests.
  void TearDown() override {
    ALG_init(get_default_mmgr());
    int in_use = 0;
    int high_water = 0;
    int maximum = 0;
    alg_usage_stats(&in_use, &high_water, &maximum);
    EXPECT_EQ(in_use, in_use_at_start_);
    EXPECT_EQ(pool_used(mmgr_default_internal_pool()), 0u);
    EXPECT_EQ(pool_used(mmgr_default_scratch_pool()), 0u);
    EXPECT_EQ(mmgr_simple_live_bytes(), live_at_start_);
  }

  int in_use_at_start_ = 0;
  size_t live_at_start_ = 0;
};

using AlgHostDeathTest = AlgHost;

// --- Placement ---

struct AreaCase {
  const char* name;
  uint32_t space;
  uint32_t attributes;
  vsb* (*pool)();         // the pool the area lies in; null: the external block
  uintptr_t base_modulo;  // every base is this modulo 128
};

// Lets every row of the table hold a callable function: the test calls pool() without a check and
// takes the null result to mean that the base must lie in neither pool.
vsb* no_pool() {
  return nullptr;
}

// The pools are stored as functions, so they are looked up while the test runs and not during
// static initialisation. The last row uses a space and an attribute value outside the named
// constants and expects them to be treated like external persistent.
const AreaCase kAreas[] = {
    {"internal scratch", kInternal, kScratch, mmgr_default_internal_pool, 0},
    // Behind the 64-byte guard header: aligned to 64 only, whatever the record asks.
    {"internal persistent", kInternal, kPersistent, mmgr_default_internal_pool, 64},
    {"external scratch", kExternal, kScratch, mmgr_default_scratch_pool, 0},
    {"external persistent", kExternal, kPersistent, no_pool, 0},
    {"space 0 and attributes 5: external persistent", 0, 5, no_pool, 0},
};

TEST_F(AlgHost, RecordsOf1_96_97BytesTake128_128_256InTheirArea) {
  for (const AreaCase& area : kAreas) {
    SCOPED_TRACE(area.name);
    fake_alg codec;
    // These become records 1 to 4, since the fake starts out with its instance as record 0. The
    // final one-byte record is there to make the footprint of the 97-byte record measurable as a
    // distance between two bases.
    for (uint32_t size : {1u, 96u, 97u, 1u})
      codec.records.push_back(fake_record(size, area.space, area.attributes, 128));
    alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
    ASSERT_NE(handle, 0u);
    // The instance must be active here: placed() reads through the instance record, which lies in
    // internal memory shared with other instances.
    ALG_activate(handle);
    uintptr_t bases[4];
    for (int i = 0; i < 4; ++i) bases[i] = address(fake_alg::placed(handle, i + 1).base);
    // The distance between neighbours is the footprint of the earlier record: 1 byte takes 128, 96
    // bytes still take 128, and 97 bytes spill over into 256.
    EXPECT_EQ(bases[1] - bases[0], 128u);
    EXPECT_EQ(bases[2] - bases[1], 128u);
    EXPECT_EQ(bases[3] - bases[2], 256u);
    for (uintptr_t base : bases) {
      // The footprints are multiples of 128, so an offset at the start of an area carries through
      // to all of its records. Behind the 64-byte guard, each base therefore stays at 64 modulo
      // 128.
      EXPECT_EQ(base % 128, area.base_modulo);
      if (vsb* pool = area.pool()) {
        EXPECT_TRUE(vsb_contains(pool, reinterpret_cast<void*>(base)));
      } else {
        EXPECT_FALSE(vsb_contains(mmgr_default_internal_pool(), reinterpret_cast<void*>(base)));
        EXPECT_FALSE(vsb_contains(mmgr_default_scratch_pool(), reinterpret_cast<void*>(base)));
      }
    }
    ALG_deactivate(handle);
    ALG_delete(handle);
  }
}

// Checks the size of the one general allocation that a create makes. It has to hold the external
// persistent records plus a saved copy of all internal persistent memory, guard included; scratch
// records add nothing to it.
TEST_F(AlgHost, ExternalBlockHoldsExternalPersistentRecordsAndTheInternalCopy) {
  mmgr_fxns manager = TestManager::table();
  ALG_init(&manager);
  fake_alg codec;  // record 0: internal persistent
  codec.records.push_back(fake_record(1000, kExternal, kPersistent));
  codec.records.push_back(fake_record(300, kInternal, kPersistent));
  codec.records.push_back(fake_record(5000, kExternal, kScratch));
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ASSERT_NE(handle, 0u);
  uint64_t internal_persistent =
      alg_guard_bytes + alg_record_footprint(sizeof(fake_alg_instance)) + alg_record_footprint(300);
  uint64_t external_persistent = alg_record_footprint(1000);
  ASSERT_EQ(TestManager::alloc_sizes.size(), 1u);
  // The footprints are multiples of 128 but the guard is 64 bytes, so the sum ends 64 bytes past a
  // multiple and the rounding adds another 64.
  EXPECT_EQ(TestManager::alloc_sizes[0],
            (external_persistent + internal_persistent + 127) / 128 * 128);
  ALG_delete(handle);
  ALG_init(get_default_mmgr());
}

// Parent and child are active together, so their areas must not overlap in either pool. The test
// compares addresses first, then writes to both and looks for damage in the parent.
TEST_F(AlgHost, ChildAreasLieAfterTheParentsSoBothCanBeActive) {
  fake_alg parent_codec;
  parent_codec.records.push_back(fake_record(3000, kInternal, kScratch));
  parent_codec.records.push_back(fake_record(2000, kExternal, kScratch));
  fake_alg child_codec;
  child_codec.records.push_back(fake_record(700, kInternal, kPersistent));
  child_codec.records.push_back(fake_record(500, kExternal, kScratch));
  alg_handle parent = ALG_create(parent_codec.fxns(), 0, nullptr);
  alg_handle child = ALG_create(child_codec.fxns(), parent, nullptr);
  ASSERT_NE(parent, 0u);
  ASSERT_NE(child, 0u);

  ALG_activate(parent);
  ALG_activate(child);
  // The child's areas begin where the parent's end, in each pool.
  uintptr_t parent_internal_end =
      address(fake_alg::placed(parent, 1).base) + alg_record_footprint(3000);
  uintptr_t parent_scratch_end =
      address(fake_alg::placed(parent, 2).base) + alg_record_footprint(2000);
  // The internal comparison is not exact, because the child's record 0 is persistent and sits
  // behind a guard header of its own. In the scratch pool nothing comes in between, so there the
  // child has to start exactly at the parent's end.
  EXPECT_GE(address(fake_alg::placed(child, 0).base), parent_internal_end);
  EXPECT_EQ(address(fake_alg::placed(child, 2).base), parent_scratch_end);

  std::memset(fake_alg::placed(parent, 1).base, 0x11, 3000);
  std::memset(fake_alg::placed(child, 1).base, 0x22, 700);
  // Byte 2999 is the last one of the parent's scratch record and the closest to the child's area,
  // so an overlap would show there first. The serial is read to see that the parent's instance
  // record is intact too.
  EXPECT_EQ(static_cast<uint8_t*>(fake_alg::placed(parent, 1).base)[2999], 0x11);
  EXPECT_EQ(fake_alg::instance(parent)->serial, 1u);
  // The order matters: deactivating a parent with an active child is fatal, and so is deleting a
  // parent that still has children.
  ALG_deactivate(child);
  ALG_deactivate(parent);
  ALG_delete(child);
  ALG_delete(parent);
}

// --- Record limits ---

TEST_F(AlgHost, WithoutNumAllocTheHostAsksForFourRecords) {
  fake_alg codec;
  codec.drop_num_alloc();
  // The loop starts at 1 because record 0 is already in the list, so the fake fills exactly four
  // records.
  for (int i = 1; i < 4; ++i) codec.records.push_back(fake_record(64, kExternal, kScratch));
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ASSERT_NE(handle, 0u);
  ALG_delete(handle);
}

TEST_F(AlgHostDeathTest, WithoutNumAllocAFifthRecordIsFatal) {
  fake_alg codec;
  codec.drop_num_alloc();
  for (int i = 1; i < 5; ++i) codec.records.push_back(fake_record(64, kExternal, kScratch));
  EXPECT_MEDIA_FATAL((void)ALG_create(codec.fxns(), 0, nullptr),
                     "algAlloc filled 5 memory records, more than the 4 announced");
}

TEST_F(AlgHost, ThirteenRecordsAreAccepted) {
  fake_alg codec;
  // With record 0 this makes 13 records, the largest number the host takes. The next test adds one
  // more and fails.
  for (int i = 1; i < 13; ++i) codec.records.push_back(fake_record(100, kExternal, kScratch));
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  EXPECT_EQ(fake_alg::instance(handle)->record_count, 13);
  // Each 100-byte record takes 256 bytes, as it is above the 96 that fit into 128. Records 1 and
  // 12 are 11 places apart, which gives 11 * 256 = 2816.
  EXPECT_EQ(address(fake_alg::placed(handle, 12).base) - address(fake_alg::placed(handle, 1).base),
            11u * 256);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

TEST_F(AlgHostDeathTest, FourteenRecordsAreFatal) {
  fake_alg codec;
  for (int i = 1; i < 14; ++i) codec.records.push_back(fake_record(100, kExternal, kScratch));
  // The count in the message is one higher than the 14 records of the fake. The size query applies
  // the same limit as the create, so both calls are checked.
  EXPECT_MEDIA_FATAL((void)ALG_create(codec.fxns(), 0, nullptr),
                     "Too many entries \\(15\\) in alg memory table");
  EXPECT_MEDIA_FATAL((void)alg_memtab_total_size(codec.fxns(), nullptr),
                     "Too many entries \\(15\\) in alg memory table");
}

TEST_F(AlgHostDeathTest, AllocFillingMoreThanAnnouncedIsFatal) {
  fake_alg codec;
  codec.records.push_back(fake_record(100, kExternal, kScratch));
  // The fake announces one record but fills two. The host can notice this only after algAlloc has
  // returned, by comparing the two counts.
  codec.num_alloc_answer = 1;
  EXPECT_MEDIA_FATAL((void)ALG_create(codec.fxns(), 0, nullptr),
                     "algAlloc filled 2 memory records, more than the 1 announced");
}

TEST_F(AlgHostDeathTest, AnInstanceWithoutRecordZeroIsRefused) {
  fake_alg none;
  // With no records at all there is no place for the instance. The second case has a record 0, but
  // it is too small for the header that the host writes into it.
  none.alloc_result = 0;
  EXPECT_MEDIA_FATAL((void)ALG_create(none.fxns(), 0, nullptr),
                     "ALG_create : no instance record \\(0 records, record 0 of 0 bytes\\)");
  fake_alg tiny;
  tiny.records[0].size = 4;  // cannot hold the table pointer
  EXPECT_MEDIA_FATAL((void)ALG_create(tiny.fxns(), 0, nullptr),
                     "ALG_create : no instance record \\(1 records, record 0 of 4 bytes\\)");
}

TEST_F(AlgHost, MemtabTotalSumsPersistentRecordsUnrounded) {
  fake_alg codec;
  codec.records.push_back(fake_record(1000, kExternal, kPersistent));
  codec.records.push_back(fake_record(5000, kInternal, kScratch));
  codec.records.push_back(fake_record(7000, kExternal, kScratch));
  // Attribute value 3 is counted as persistent, although it is not one of the named constants. The
  // expected total therefore includes its 10 bytes, leaves out the 5000 and 7000 bytes of scratch,
  // and rounds nothing up to 128.
  codec.records.push_back(fake_record(10, kInternal, 3));
  EXPECT_EQ(alg_memtab_total_size(codec.fxns(), nullptr), sizeof(fake_alg_instance) + 1000 + 10);
  codec.alloc_result = 0;
  EXPECT_EQ(alg_memtab_total_size(codec.fxns(), nullptr), 0u);
  // Only sizes are asked for: nothing is created.
  EXPECT_EQ(codec.count(fake_alg_event::init), 0);
}

// Internal memory of one instance, guard header included: 79808 fits, one block more not.
TEST_F(AlgHost, InternalTotalOf79808BytesIsAccepted) {
  fake_alg codec;
  uint64_t persistent = alg_guard_bytes + alg_record_footprint(sizeof(fake_alg_instance));
  // The limit is reached exactly: 79808 is the 64-byte guard plus 623 blocks of 128 bytes. What
  // the guard and the instance record leave over goes to a single scratch record.
  uint64_t scratch = 79808 - persistent;
  ASSERT_EQ(scratch % 128, 0u);
  // The slack is subtracted because the host adds it back before rounding. The record's footprint
  // then comes out as exactly the intended scratch size and not one block more.
  codec.records.push_back(
      fake_record(static_cast<uint32_t>(scratch - alg_record_slack), kInternal, kScratch));
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ASSERT_NE(handle, 0u);
  ALG_delete(handle);
}

TEST_F(AlgHostDeathTest, InternalTotalOf79936BytesIsFatal) {
  fake_alg codec;
  uint64_t persistent = alg_guard_bytes + alg_record_footprint(sizeof(fake_alg_instance));
  // 79936 is the guard plus 624 blocks, one block above the accepted total. The last two numbers
  // of the expected message are the persistent bytes, guard included, and the scratch bytes.
  uint64_t scratch = 79936 - persistent;
  codec.records.push_back(
      fake_record(static_cast<uint32_t>(scratch - alg_record_slack), kInternal, kScratch));
  std::string expected =
      "BIG ALG  malloc 0 0 " + std::to_string(persistent) + " " + std::to_string(scratch);
  EXPECT_MEDIA_FATAL((void)ALG_create(codec.fxns(), 0, nullptr), expected);
}

// --- Activation ---

TEST_F(AlgHost, PersistentInternalMemorySurvivesAnotherInstanceUsingIt) {
  fake_alg codec_a;
  fake_alg codec_b;
  for (fake_alg* codec : {&codec_a, &codec_b}) {
    codec->records.push_back(fake_record(1024, kInternal, kPersistent));
    codec->records.push_back(fake_record(512, kInternal, kScratch));
  }
  alg_handle a = ALG_create(codec_a.fxns(), 0, nullptr);
  alg_handle b = ALG_create(codec_b.fxns(), 0, nullptr);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);

  ALG_activate(a);
  auto* memory_a = static_cast<uint8_t*>(fake_alg::placed(a, 1).base);
  std::vector<uint8_t> pattern(1024);
  // The step of 7 makes neighbouring bytes differ, and the values run through all 256 before they
  // repeat: 3, 10, 17 and so on, with index 37 giving 262, stored as 6. A copy that is shifted by
  // a few bytes would not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(memory_a, pattern.data(), pattern.size());
  ALG_deactivate(a);

  ALG_activate(b);
  auto* memory_b = static_cast<uint8_t*>(fake_alg::placed(b, 1).base);
  EXPECT_EQ(memory_b, memory_a);  // one internal memory for all top-level instances
  std::memset(memory_b, 0xEE, 1024);
  EXPECT_EQ(fake_alg::instance(b)->serial, 1u);
  ALG_deactivate(b);

  ALG_activate(a);  // the guard is verified on the way in
  // The old pointer can be used again because the instance returns to the same address on each
  // activation. The activation count is itself kept in the instance record, so reading 2 shows
  // that this record was restored as well.
  EXPECT_EQ(std::memcmp(memory_a, pattern.data(), pattern.size()), 0);
  EXPECT_EQ(fake_alg::instance(a)->activations, 2);
  ALG_deactivate(a);
  ALG_activate(b);
  EXPECT_EQ(memory_b[0], 0xEE);
  EXPECT_EQ(fake_alg::instance(b)->activations, 2);
  ALG_deactivate(b);
  ALG_delete(a);
  ALG_delete(b);
}

TEST_F(AlgHost, ControlForwardsToTheActiveInstance) {
  fake_alg codec;
  // Command 8 answers with 0 and 2 in turn. Once the script is used up, the third call gets the
  // default result of 1.
  codec.script(8, {0, 2});
  codec.default_result = 1;
  int params = 42;
  alg_handle handle = ALG_create(codec.fxns(), 0, &params);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  int argument = 0;
  EXPECT_EQ(ALG_control(handle, 8, &argument), 0);
  EXPECT_EQ(ALG_control(handle, 8, &argument), 2);
  EXPECT_EQ(ALG_control(handle, 8, nullptr), 1);
  EXPECT_EQ(ALG_get_real_handle(handle), get_real_alg_handle(handle));
  EXPECT_EQ(fake_alg::instance(handle)->params, &params);
  EXPECT_EQ(fake_alg::instance(handle)->header.fxns, codec.fxns());
  ALG_deactivate(handle);
  ALG_delete(handle);

  // Entries 0 and 1 were logged during the create, entry 2 is the activation, 3 to 5 are the three
  // controls and 6 is the deactivation. The deletion before this check added no entry.
  ASSERT_EQ(codec.calls.size(), 7u);
  EXPECT_EQ(codec.calls[2].event, fake_alg_event::activate);
  EXPECT_EQ(codec.calls[3].argument, &argument);
  EXPECT_EQ(codec.calls[6].event, fake_alg_event::deactivate);
  EXPECT_EQ(codec.count(fake_alg_event::free), 0);  // deletion frees memory without it
}

// The fake's packet call-ups, which the engine object tests lean on.
struct SentPacket {
  void* user;
  // The bytes are copied, since the packet pointer refers to a buffer that the next packet
  // overwrites.
  std::vector<uint8_t> bytes;
  int32_t headroom;
};
std::vector<SentPacket> sent;

void send_video(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  // The video call-up has no headroom argument, so -1 marks that none was given.
  sent.push_back({user, std::vector<uint8_t>(packet, packet + length), -1});
}
void deliver_audio(void* user, uint8_t* packet, int32_t length, int32_t headroom) {
  sent.push_back({user, std::vector<uint8_t>(packet, packet + length), headroom});
}

TEST_F(AlgHost, FakeAlgorithmSendsQueuedPacketsThroughTheCommandsSink) {
  fake_alg codec;
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ALG_activate(handle);
  sent.clear();
  int owner = 0;
  uint8_t buffer[64] = {};
  venc_packet_sink sink{1400, &owner, buffer, send_video, sizeof buffer};
  codec.queue_packet({0x80, 0x60, 1});
  // At 65 bytes this packet is one larger than the sink's buffer. It is counted as refused and
  // skipped, while the packet queued behind it is still sent and the command still returns 0.
  codec.queue_packet(std::vector<uint8_t>(sizeof buffer + 1, 0x80));  // does not fit
  codec.queue_packet({0x80, 0xE0, 2, 3});
  EXPECT_EQ(ALG_control(handle, venc_cmd_packetise, &sink), 0);
  EXPECT_EQ(ALG_control(handle, venc_cmd_packetise, &sink), 0);  // the queue was emptied
  EXPECT_EQ(codec.refused_video, 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].user, &owner);
  EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{0x80, 0xE0, 2, 3}));
  // The buffer still holds the second packet sent, whose byte 1 is 0xE0; the first one had 0x60
  // there.
  EXPECT_EQ(buffer[1], 0xE0);  // assembled in the sink's buffer

  sent.clear();
  as_packetiser_flush flush{};
  flush.user = &owner;
  flush.deliver = deliver_audio;
  codec.queue_packet({0x80, 102, 9});
  EXPECT_EQ(ALG_control(handle, as_packetiser_cmd_flush, &flush), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headroom, 128);
  // One packet was delivered, and fill comes back as 3, the length of that packet in bytes.
  EXPECT_EQ(flush.emitted, 1);
  EXPECT_EQ(flush.fill, 3);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

TEST_F(AlgHost, HooksAreOptional) {
  fake_alg codec;
  codec.drop_activation_hooks();
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ALG_activate(handle);
  ALG_deactivate(handle);
  ALG_delete(handle);
  EXPECT_EQ(codec.count(fake_alg_event::activate), 0);
}

// Creating a child does not need an active parent, but running it does. The two siblings take
// turns inside one activation of the parent, and each must be deactivated before the next one
// starts.
TEST_F(AlgHost, AChildOfAnInactiveParentIsCreatedAndRunsWhileItsParentIsActive) {
  fake_alg parent_codec;
  fake_alg child_codec;
  alg_handle parent = ALG_create(parent_codec.fxns(), 0, nullptr);
  alg_handle first = ALG_create(child_codec.fxns(), parent, nullptr);
  alg_handle second = ALG_create(child_codec.fxns(), parent, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ALG_activate(parent);
  for (alg_handle child : {first, second, first}) {
    ALG_activate(child);
    ALG_control(child, 1, nullptr);
    ALG_deactivate(child);
  }
  ALG_deactivate(parent);
  ALG_delete(second);
  ALG_delete(first);
  ALG_delete(parent);
  // Both children were made from the same fake, so its log adds up their control calls: two for
  // the first child and one for the second.
  EXPECT_EQ(child_codec.count(fake_alg_event::control), 3);
}

// The test depends on a fatal statement leaving the state of this process alone. Several blocks
// activate the same handles again, and the deletions at the end need all of them inactive.
TEST_F(AlgHostDeathTest, MisuseIsFatal) {
  fake_alg parent_codec;
  fake_alg child_codec;
  alg_handle parent = ALG_create(parent_codec.fxns(), 0, nullptr);
  alg_handle child = ALG_create(child_codec.fxns(), parent, nullptr);
  alg_handle sibling = ALG_create(child_codec.fxns(), parent, nullptr);
  alg_handle other = ALG_create(parent_codec.fxns(), 0, nullptr);

  EXPECT_MEDIA_FATAL(ALG_activate(child),
                     "ALG_activate called on algorithm with non-active parent 87");
  EXPECT_MEDIA_FATAL(ALG_control(other, 1, nullptr), "ALG_control called on inactive algorithm");
  EXPECT_MEDIA_FATAL(ALG_deactivate(other), "ALG_deactivate called on inactive algorithm");
  EXPECT_MEDIA_FATAL(ALG_get_real_handle(other),
                     "ALG_get_real_handle called on inactive algorithm");
  // Nesting stops at one level: an instance that has a parent cannot become a parent itself.
  EXPECT_MEDIA_FATAL((void)ALG_create(child_codec.fxns(), child, nullptr),
                     "whose parent [0-9a-f]+ has a parent");
  EXPECT_MEDIA_FATAL(ALG_delete(parent), "ALG_delete called on algorithm with 2 children");
  // A top-level instance excludes all others, so a second one without a parent relation to it is
  // refused. A child is the one thing that may join its active parent.
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(parent);
        ALG_activate(other);
      },
      "More than one algorithm active");
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(other);
        ALG_delete(other);
      },
      "ALG_delete called on active algorithm beef");
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(other);
        (void)ALG_create(child_codec.fxns(), 0, nullptr);
      },
      "ALG_create called while an algorithm is active");
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(parent);
        ALG_activate(child);
        ALG_activate(child);
      },
      "ALG_activate called on already active algorithm");
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(parent);
        ALG_activate(child);
        ALG_activate(sibling);
      },
      "ALG_activate called while a sibling of beef[0-9a-f]+ is active");
  EXPECT_MEDIA_FATAL(
      {
        ALG_activate(parent);
        ALG_activate(child);
        ALG_deactivate(parent);
      },
      "ALG_deactivate called on algorithm with 1 active children");

  ALG_delete(sibling);
  ALG_delete(child);
  ALG_delete(parent);
  ALG_delete(other);
}

TEST_F(AlgHostDeathTest, DeletedHandlesAreCaught) {
  fake_alg codec;
  alg_handle parent = ALG_create(codec.fxns(), 0, nullptr);
  ALG_delete(parent);
  // A deleted handle still has a valid prefix and index, so the lookup returns null for the free
  // slot and is not fatal. The calls below turn that null into an error, each with its own
  // message.
  EXPECT_EQ(get_real_alg_handle(parent), nullptr);
  EXPECT_MEDIA_FATAL(ALG_delete(parent), "ALG_delete called on null handle");
  EXPECT_MEDIA_FATAL(ALG_activate(parent), "ALG_activate called on invalid algorithm");
  EXPECT_MEDIA_FATAL((void)ALG_create(codec.fxns(), parent, nullptr),
                     "ALG_create called on algorithm with invalid parent");
}

// Flips one bit in the last guard word and expects the deactivation to notice it.
TEST_F(AlgHostDeathTest, ADamagedGuardHeaderIsFatal) {
  fake_alg codec;
  alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
  ALG_activate(handle);
  // The guard header is the 64 bytes in front of the first internal persistent record.
  auto* guard = static_cast<uint8_t*>(fake_alg::placed(handle, 0).base) - alg_guard_bytes;
  uint32_t word = 0;
  std::memcpy(&word, guard, 4);
  EXPECT_EQ(word, 0xc0fe1230u);
  // Byte 60 begins word 15, the last of the 16 guard words. The message shows that word as
  // c0fe123e, so it held c0fe123f before the flip, and 0x8000 is the value with bit 15 set,
  // matching the number of the damaged word.
  EXPECT_MEDIA_FATAL(
      {
        guard[4 * 15] ^= 1;
        ALG_deactivate(handle);
      },
      "Bad alg header c0fe1230 c0fe123e err=0x8000");
  // This deactivation passes because the damage was done inside the fatal statement and did not
  // reach this process.
  ALG_deactivate(handle);
  ALG_delete(handle);
}

// --- Handles and slots ---

TEST_F(AlgHostDeathTest, HandlesAreChecked) {
  // A handle is 0xBEEF in the upper half and the slot index in the lower half. 0x400 is 1024, the
  // first index past the end, while 0x3FF is 1023, the last valid one. Zero fails on the prefix,
  // which is why it can stand for a failed create or for no parent.
  EXPECT_MEDIA_FATAL(get_real_alg_handle(0xBEEF0400),
                     "get_real_alg_handle : bad index! h=beef0400");
  EXPECT_MEDIA_FATAL(get_real_index(0xBEEF0400), "get_real_index : bad index! beef0400");
  EXPECT_MEDIA_FATAL(get_real_alg_handle(0xBEEE0001), "bad alg pseudo-handle beee0001");
  EXPECT_MEDIA_FATAL(ALG_activate(0xBEEE0001), "bad alg pseudo-handle beee0001");
  EXPECT_MEDIA_FATAL(ALG_delete(0), "bad alg pseudo-handle 0");
  EXPECT_EQ(get_real_index(0xBEEF03FF), 1023);
  EXPECT_EQ(get_real_alg_handle(0xBEEF03FF), nullptr);  // valid, and free
}

TEST_F(AlgHost, CreateAndDeleteCyclesReuseSlots) {
  fake_alg codec;
  codec.log_calls = false;
  alg_handle first = ALG_create(codec.fxns(), 0, nullptr);
  ALG_delete(first);
  // With as many cycles as there are slots, losing one slot per deletion would run the table dry.
  // The handle must also be the same each time, which shows that the freed slot is reused at once.
  for (int cycle = 0; cycle < alg_slot_count; ++cycle) {
    alg_handle handle = ALG_create(codec.fxns(), 0, nullptr);
    ASSERT_EQ(handle, first) << "cycle " << cycle;
    ALG_delete(handle);
  }
}

TEST_F(AlgHost, All1024SlotsCanBeLiveAndAFreedOneIsTakenAgain) {
  fake_alg codec;
  codec.log_calls = false;
  std::vector<alg_handle> handles;
  // Starts from the slots that were already taken, so that the table ends up exactly full.
  for (int i = in_use_at_start_; i < alg_slot_count; ++i) {
    handles.push_back(ALG_create(codec.fxns(), 0, nullptr));
    ASSERT_NE(handles.back(), 0u);
  }
  int in_use = 0;
  int high_water = 0;
  int maximum = 0;
  alg_usage_stats(&in_use, &high_water, &maximum);
  EXPECT_EQ(in_use, alg_slot_count);
  EXPECT_EQ(high_water, alg_slot_count);
  EXPECT_EQ(maximum, alg_slot_count);

  alg_handle freed = handles[handles.size() / 2];
  ALG_delete(freed);
  handles[handles.size() / 2] = ALG_create(codec.fxns(), 0, nullptr);
  // The table was full before the deletion, so the freed slot is the only one that can be handed
  // out.
  EXPECT_EQ(handles[handles.size() / 2], freed);
  for (alg_handle handle : handles) ALG_delete(handle);
  alg_usage_stats(&in_use, &high_water, &maximum);
  // The high-water mark keeps its peak when instances are deleted.
  EXPECT_EQ(high_water, alg_slot_count);
}

TEST_F(AlgHostDeathTest, The1025thLiveInstanceIsFatal) {
  fake_alg codec;
  codec.log_calls = false;
  EXPECT_MEDIA_FATAL(
      {
        for (int i = in_use_at_start_; i <= alg_slot_count; ++i)
          (void)ALG_create(codec.fxns(), 0, nullptr);
      },
      "ALG_create : out of algorithm entry slots index=");
}

// --- Failed allocation ---

// The bases of records 1 and 2, read while the instance is active: its instance record is
// internal memory, which holds another instance's while it is not.
std::vector<void*> scratch_bases(alg_handle handle, alg_handle parent) {
  // A child can run only inside its parent's activation, so the parent is activated first and
  // deactivated last.
  if (parent) ALG_activate(parent);
  ALG_activate(handle);
  std::vector<void*> bases = {fake_alg::placed(handle, 1).base, fake_alg::placed(handle, 2).base};
  ALG_deactivate(handle);
  if (parent) ALG_deactivate(parent);
  return bases;
}

// Which allocation fails. A child's create first reserves its parent's areas: two internal
// blocks and one scratch block.
struct RefusalCase {
  const char* name;
  bool alloc;            // the external block
  // The call number to refuse, chosen by whether the instance has a parent; 0 in the column means
  // that the case does not apply.
  int internal_call[2];  // top level, child
  int scratch_call[2];
};

// For a child, internal calls 1 and 2 reserve the parent's blocks and 3 and 4 its own, so its last
// internal block is call 4 where a top-level instance has call 2. In the same way its own scratch
// block is call 2, because call 1 belongs to the parent. The last row has no top-level form.
const RefusalCase kRefusals[] = {
    {"external block", true, {0, 0}, {0, 0}},
    {"first internal block", false, {1, 1}, {0, 0}},
    {"last internal block", false, {2, 4}, {0, 0}},
    {"first scratch block", false, {0, 0}, {1, 1}},
    {"own scratch block of a child", false, {0, 0}, {0, 2}},
};

// Fails a create at each stage in turn, for a top-level instance and for a child. Afterwards
// nothing may stay behind: no pool block, no general memory, no held lock and no call to the
// fake's init.
TEST_F(AlgHost, AFailedCreateReturnsZeroAndLeavesThePoolsAsBefore) {
  mmgr_fxns manager = TestManager::table();
  ALG_init(&manager);
  fake_alg parent_codec;
  parent_codec.records.push_back(fake_record(2000, kInternal, kScratch));
  parent_codec.records.push_back(fake_record(3000, kExternal, kScratch));
  fake_alg codec;
  codec.records.push_back(fake_record(1000, kInternal, kScratch));
  codec.records.push_back(fake_record(9000, kExternal, kScratch));
  codec.records.push_back(fake_record(700, kExternal, kPersistent));
  alg_handle parent = ALG_create(parent_codec.fxns(), 0, nullptr);
  ASSERT_NE(parent, 0u);

  for (const RefusalCase& refusal : kRefusals) {
    for (int is_child = 0; is_child < 2; ++is_child) {
      if (!refusal.alloc && !refusal.internal_call[is_child] && !refusal.scratch_call[is_child])
        continue;
      SCOPED_TRACE(std::string(refusal.name) + (is_child ? ", child" : ", top level"));
      alg_handle with_parent = is_child ? parent : 0;
      // A create that succeeds comes first and records where the scratch areas lie. The create
      // after the failure has to arrive at the same addresses.
      alg_handle before = ALG_create(codec.fxns(), with_parent, nullptr);
      ASSERT_NE(before, 0u);
      std::vector<void*> bases_before = scratch_bases(before, with_parent);
      ALG_delete(before);

      // Taken after the deletion, so it covers the living parent but nothing of the trial
      // instance.
      size_t live = mmgr_simple_live_bytes();
      int inits = codec.count(fake_alg_event::init);
      // The counters have to restart here, because the earlier creates already made allocations
      // through this manager. Only then is the first pool request of the failing create call
      // number 1.
      TestManager::refuse_nothing();
      TestManager::refuse_alloc = refusal.alloc;
      TestManager::refuse_internal_call = refusal.internal_call[is_child];
      TestManager::refuse_scratch_call = refusal.scratch_call[is_child];
      testing::internal::CaptureStdout();
      alg_handle failed = ALG_create(codec.fxns(), with_parent, nullptr);
      std::string printed = testing::internal::GetCapturedStdout();
      // Refusals are switched off before the next create, which would otherwise fail as well in
      // the external block case.
      TestManager::refuse_nothing();

      EXPECT_EQ(failed, 0u);
      EXPECT_NE(printed.find("*** os_errorf: [thread "), std::string::npos) << printed;
      EXPECT_NE(printed.find("] ALG_create : memory allocation failure "), std::string::npos)
          << printed;
      EXPECT_EQ(codec.count(fake_alg_event::init), inits);
      // Both locks must be released on the failure path too, or the next create would start with a
      // lock still held.
      EXPECT_EQ(TestManager::internal_depth, 0);
      EXPECT_EQ(TestManager::scratch_depth, 0);
      EXPECT_EQ(pool_used(mmgr_default_internal_pool()), 0u);
      EXPECT_EQ(pool_used(mmgr_default_scratch_pool()), 0u);
      EXPECT_EQ(mmgr_simple_live_bytes(), live);

      // The pools hand out the same places as before the failure.
      alg_handle after = ALG_create(codec.fxns(), with_parent, nullptr);
      ASSERT_NE(after, 0u);
      EXPECT_EQ(scratch_bases(after, with_parent), bases_before);
      ALG_delete(after);
    }
  }
  ALG_delete(parent);
  ALG_init(get_default_mmgr());
}

// --- Start ---

TEST(AlgHostStartDeathTest, VsMemInitGivesTheHostTheDefaultManager) {
  // In this style the test binary is run again for the statement, so vs_mem_init is called for the
  // first time in that new process, whatever other tests did before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first vs_mem_init must replace the test manager, so the first create leaves alloc_sizes
  // empty. The second one must change nothing, so the manager installed again stays in place and
  // sees exactly one allocation. The result leaves the process as its exit code: 0 if both held, 1
  // if not.
  EXPECT_EXIT(
      {
        mmgr_fxns manager = TestManager::table();
        ALG_init(&manager);
        vs_mem_init();
        fake_alg codec;
        alg_handle first = ALG_create(codec.fxns(), 0, nullptr);
        bool ok = first != 0 && TestManager::alloc_sizes.empty();
        // Only the first call starts the memory.
        ALG_init(&manager);
        vs_mem_init();
        alg_handle second = ALG_create(codec.fxns(), 0, nullptr);
        ok = ok && second != 0 && TestManager::alloc_sizes.size() == 1;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
