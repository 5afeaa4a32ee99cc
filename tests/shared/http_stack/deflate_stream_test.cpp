// DeflateStream and its engine, judged by independent inflaters: zlib in
// process (with an 8 KB window, so a match that reaches too far fails), gzip,
// unzip and python3's zlib and zipfile on files; CRC-32 against zlib's.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "shared/http_stack/deflate_internal.h"
#include "shared/http_stack/deflate_stream.h"
#include "shared/misc/crc32.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/zlib_inflate.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// A file that cannot be opened yields an empty vector rather than an error, so the caller's
// comparison with the expected bytes is what reports it.
bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream's destructor flushes and closes the file on return, so a tool started afterwards
// reads the whole content.
void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Everything the write function saw, and the size of each piece.
struct collected {
  bytes data;
  // The lengths in call order; they add up to data.size(), since collect appends to both together.
  std::vector<size_t> pieces;
};

// Copies the bytes during the call, so nothing here depends on the stream's buffer staying
// unchanged afterwards.
void collect(void* user, const uint8_t* data, size_t length) {
  auto* out = static_cast<collected*>(user);
  out->data.insert(out->data.end(), data, data + length);
  out->pieces.push_back(length);
}

// One whole stream lifetime with a single entry: create, write, close. The result is complete only
// after the close, which can still send output to collect. The checks are EXPECT and not ASSERT
// because ASSERT returns without a value and so compiles only in void functions.
collected compress(uint32_t flags, const bytes& input, const char* name = nullptr, const char* password = nullptr) {
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, password, flags);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(deflate_stream_write(stream, input.data(), input.size(), name), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  return out;
}

// The engine alone, at any level.
bytes engine_compress(int level, const bytes& input, const char** error = nullptr) {
  // Both callbacks share this state through the context pointer: the read side advances `at`, the
  // write side appends to `out`. It lives on this stack frame, which is enough because the engine
  // runs to its end within the one call below.
  struct io_state {
    const bytes* input;
    size_t at;
    bytes out;
  } state{&input, 0, {}};
  deflate_engine_io io{
      [](void* context, uint8_t* into, size_t capacity) -> size_t {
        auto* s = static_cast<io_state*>(context);
        // The smaller of the room offered and the input left, so the engine may ask for any
        // amount. Once `at` reaches the end this gives 0, which is the only sign of the end of
        // input.
        size_t part = std::min(capacity, s->input->size() - s->at);
        std::memcpy(into, s->input->data() + s->at, part);
        s->at += part;
        return part;
      },
      [](void* context, const uint8_t* data, size_t length) {
        auto* s = static_cast<io_state*>(context);
        s->out.insert(s->out.end(), data, data + length);
      },
      &state};
  const char* failed = deflate_engine_compress(level, io);
  // A caller that passes `error` expects a failure and judges it itself; for the others a failure
  // fails the test here. The message streams `failed` only when the check fails, and then it is
  // not null.
  if (error != nullptr) *error = failed;
  EXPECT_TRUE(error != nullptr || failed == nullptr) << failed;
  return state.out;
}

// --- Inputs ---

bytes random_bytes(size_t size, uint32_t seed) {
  // The standard fixes the output sequence of mt19937 for a given seed, so a failing case repeats
  // exactly. The library's distributions have no such guarantee, hence the plain casts and
  // remainders in these generators.
  std::mt19937 generator(seed);
  bytes out(size);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(generator());
  return out;
}

// Text-like: words from a small vocabulary, so that matches of every length
// and distance occur.
bytes words(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "deflate ", "window ", "stream ", "of ", "match ",
                                       "<p>", "</p>\n", "lazy ", "block ", "huffman ", "a ", "\n"};
  std::mt19937 generator(seed);
  bytes out;
  while (out.size() < size) {
    const char* word = kWords[generator() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), word, word + std::strlen(word));
  }
  // The loop stops at or past the size, so the last word may be cut short to give exactly the size
  // asked for.
  out.resize(size);
  return out;
}

// A random chunk repeated with a period just inside, at and past the window's
// reach: only matches at the farthest distances find the repeats.
bytes periodic(size_t size, size_t period, uint32_t seed) {
  bytes chunk = random_bytes(period, seed);
  bytes out(size);
  // Byte i equals byte i - period, so the nearest repeat of the random chunk lies exactly one
  // period back. With size at or below the period nothing repeats, and the input is just random
  // bytes.
  for (size_t i = 0; i < size; ++i) out[i] = chunk[i % period];
  return out;
}

// Stretches of random bytes between stretches of text and zeros: blocks of
// every kind, and stored blocks beside coded ones.
bytes mixed(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  bytes out;
  while (out.size() < size) {
    // A stretch is 1 to 20000 bytes. The length, the kind and the inner seed are drawn in separate
    // statements, which fixes the order of the draws and so keeps the output the same for a given
    // seed.
    size_t stretch = 1 + generator() % 20000;
    bytes part;
    switch (generator() % 3) {
      case 0: part = random_bytes(stretch, generator()); break;
      case 1: part = words(stretch, generator()); break;
      // A run of one byte value drawn at random, so it is not tied to zero.
      default: part.assign(stretch, static_cast<uint8_t>(generator())); break;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(size);
  return out;
}

// `make` is a plain function pointer, so an entry can be a named generator or a lambda without
// captures; a period therefore has to be written into its lambda.
struct pattern {
  const char* name;
  bytes (*make)(size_t size, uint32_t seed);
};

// 7930 is 8192 - 262, and the sizes below hold the same 262 with its neighbours. The periods 7930,
// 7931 and 8192 thus put the only long repeats at that distance, one byte beyond it and a full
// window away.
const pattern kPatterns[] = {
    {"random", random_bytes},
    {"zeros", [](size_t size, uint32_t) { return bytes(size, 0); }},
    {"words", words},
    {"period_7930", [](size_t size, uint32_t seed) { return periodic(size, 7930, seed); }},
    {"period_7931", [](size_t size, uint32_t seed) { return periodic(size, 7931, seed); }},
    {"period_8192", [](size_t size, uint32_t seed) { return periodic(size, 8192, seed); }},
    {"period_3", [](size_t size, uint32_t seed) { return periodic(size, 3, seed); }},
    {"mixed", mixed},
};

// Around the match limits, the lookahead, the window, the slide point, the
// input pieces, the block estimate and the symbol buffer.
constexpr size_t kSizes[] = {1,     2,     3,     4,     257,   258,   259,   261,   262,   263,
                             4095,  4096,  4097,  7929,  7930,  7931,  8191,  8192,  8193,  16121,
                             16122, 16123, 16383, 16384, 16385, 24576, 32767, 32768, 32769, 65535,
                             65536, 65537, 98304, 200003};

// --- CRC-32 ---

TEST(Crc32, MatchesPublishedValuesAndZlibOverAnySplit) {
  // The two published values pin the result without relying on zlib, and the empty input shows
  // that 0 is both the starting value and the CRC of nothing.
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "abc", 3), 0x352441C2u);
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  bytes data = random_bytes(100003, 7);
  const uint32_t whole = crc32_update(0, data.data(), data.size());
  EXPECT_EQ(whole, ::crc32(0, data.data(), static_cast<uInt>(data.size())));
  // The result for the first part is the starting value for the rest, so callers can chain calls
  // with no closing step. The splits 7, 8 and 9 put the second part at different alignments, and
  // 99999 leaves a tail of only 4 bytes.
  for (size_t split : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}, size_t{99999}}) {
    uint32_t crc = crc32_update(0, data.data(), split);
    EXPECT_EQ(crc32_update(crc, data.data() + split, data.size() - split), whole) << split;
  }
}

// --- Engine ---

TEST(DeflateEngine, RoundTripsEveryPatternAtEverySizeThroughAnEightKilobyteInflater) {
  uint32_t seed = 1;
  for (const pattern& p : kPatterns) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(size));
      // The seed goes up with each of the 272 cases (8 patterns by 34 sizes), so a new pattern or
      // size in the middle changes the input of the cases after it.
      bytes input = p.make(size, seed++);
      bytes compressed = engine_compress(deflate_default_level, input);
      bytes restored;
      // In zlib's convention negative window bits mean raw deflate without header or trailer, and
      // 13 bits give the window of 2^13 = 8192 bytes. With a larger window a match reaching back
      // too far would go unnoticed.
      ASSERT_TRUE(zlib_inflate(compressed, -13, &restored));
      ASSERT_EQ(restored, input);
    }
  }
}

TEST(DeflateEngine, EveryAcceptedLevelRoundTripsAndOthersAreRefused) {
  bytes input = mixed(300000, 99);
  for (int level = 1; level <= 8; ++level) {
    SCOPED_TRACE(level);
    bytes compressed = engine_compress(level, input);
    bytes restored;
    ASSERT_TRUE(zlib_inflate(compressed, -13, &restored));
    EXPECT_EQ(restored, input);
  }
  // The values just outside the range 1 to 8, and a negative one. A refusal has to come before any
  // output, so the write callback must not have run.
  for (int level : {0, 9, -1}) {
    const char* error = nullptr;
    bytes out = engine_compress(level, input, &error);
    EXPECT_STREQ(error, "bad pack level");
    EXPECT_TRUE(out.empty());
  }
}

TEST(DeflateEngine, SizesStayNearWhatTheDataAllows) {
  // Incompressible input below one slide of the window goes out stored.
  bytes small_random = random_bytes(10000, 3);
  // The 5 bytes are the cost of one stored block: 3 header bits padded to a byte, and 4 bytes of
  // length and its complement. The bound of 10005 thus allows exactly one such block.
  EXPECT_LE(engine_compress(5, small_random).size(), small_random.size() + 5);
  // Larger incompressible input cannot be stored (its blocks slide out of the
  // buffer) but its Huffman blocks cost under one percent.
  bytes big_random = random_bytes(1 << 20, 4);
  // The bound is 1059061 bytes for 1048576 of input, about 10 KB of growth. The product is formed
  // before the division, since 1010 / 1000 alone would be 1 in integers.
  EXPECT_LT(engine_compress(5, big_random).size(), big_random.size() * 1010 / 1000);
  // 258-byte matches at distance 1: a few bits per 258 bytes.
  EXPECT_LT(engine_compress(5, bytes(1 << 20, 0)).size(), 2000u);
  // The repeats of a period inside the window are all found.
  bytes repeated = periodic(1 << 20, 7000, 5);
  // 7000 bytes pay for the first period, which has nothing to match. The other 1041576 bytes need
  // about 4037 matches of 258 bytes, so 12000 bytes leave nearly 24 bits for each.
  EXPECT_LT(engine_compress(5, repeated).size(), 7000u + 12000u);
}

TEST(DeflateEngine, ComparesWithZlibAtTheSameLevelAndWindow) {
  bytes input = words(1 << 20, 11);
  bytes ours = engine_compress(5, input);
  z_stream z{};
  // Raw output, level 5 and 13 window bits are the same terms as the engine's call above, so the
  // sizes compare without wrapper bytes or a larger window helping either side.
  ASSERT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for deflateBound's worst case, one call with Z_FINISH takes all input and ends the
  // stream, so no output loop is needed.
  bytes theirs(deflateBound(&z, input.size()));
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = theirs.data();
  z.avail_out = static_cast<uInt>(theirs.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out has to be read before deflateEnd. The buffer was sized for the worst case, and only
  // the cut size is a fair figure for the comparison, which allows 2 percent more than zlib.
  theirs.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_LE(ours.size(), theirs.size() * 102 / 100) << "zlib " << theirs.size() << ", ours " << ours.size();
}

// The cost and depth of an unlimited Huffman code, by the textbook merge of
// the two lightest nodes.
std::pair<uint64_t, uint32_t> huffman_optimum(const std::vector<uint32_t>& frequency) {
  using node = std::pair<uint64_t, uint32_t>;  // weight, depth below
  // std::greater turns the queue into a min-heap ordered by weight, then by depth. Taking the
  // shallower of equal weights first keeps the tree as flat as an optimal code allows, so a depth
  // above the limit means that no optimal code fits it.
  std::priority_queue<node, std::vector<node>, std::greater<node>> queue;
  for (uint32_t f : frequency)
    if (f != 0) queue.push({f, 0});
  uint64_t cost = 0;
  while (queue.size() > 1) {
    node a = queue.top();
    queue.pop();
    node b = queue.top();
    queue.pop();
    // Each merge puts one more bit on all symbols below it, so the merged weights add up to the
    // sum of frequency times length. For 1, 1, 2 the merges give 2 + 4 = 6, which equals 1*2 + 1*2
    // + 2*1, with depth 2.
    cost += a.first + b.first;
    queue.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  // With no used symbol or just one nothing is merged, and both cost and depth are 0.
  return {cost, queue.empty() ? 0 : queue.top().second};
}

TEST(DeflateCodeLengths, CompleteWithinTheLimitAndOptimalWhereTheLimitAllows) {
  // Fibonacci weights make the most lopsided tree, because each merge result is taken up again by
  // the next merge: 30 symbols give a depth of 29, far over the 15 bits allowed. Powers of two do
  // the same, with depth 23 for 24 symbols.
  std::vector<uint32_t> fibonacci = {1, 1};
  while (fibonacci.size() < 30) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  std::vector<uint32_t> powers;
  for (uint32_t i = 0; i < 24; ++i) powers.push_back(1u << i);
  std::mt19937 generator(17);
  std::vector<uint32_t> skewed(286);
  // About a third of the symbols are unused; the product spreads the others unevenly between 1 and
  // 998002.
  for (uint32_t& f : skewed) f = generator() % 3 == 0 ? 0 : 1 + (generator() % 1000) * (generator() % 1000);
  std::vector<uint32_t> only_end_of_block(286, 0);
  // Symbol 256 is deflate's end-of-block code, so this is the literal and length table of a block
  // without any content.
  only_end_of_block[256] = 1;
  struct length_case {
    const char* name;
    std::vector<uint32_t> frequency;
    uint32_t max_bits;
  };
  const length_case cases[] = {
      {"fibonacci 30 in 15 bits", fibonacci, 15},
      {"fibonacci 19 in 7 bits", std::vector<uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
      {"powers of two in 15 bits", powers, 15},
      {"uniform 286", std::vector<uint32_t>(286, 5), 15},
      {"skewed 286", skewed, 15},
      {"one symbol", only_end_of_block, 15},
      {"no symbol", std::vector<uint32_t>(30, 0), 15},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill of 99 is above both limits, so an entry that deflate_code_lengths leaves unwritten
    // fails the first check in the loop. Unused symbols therefore need an explicit 0.
    std::vector<uint8_t> lengths(c.frequency.size(), 99);
    deflate_code_lengths(c.frequency.data(), static_cast<uint32_t>(c.frequency.size()), c.max_bits, lengths.data());
    uint64_t kraft = 0;  // in units of 2^-max_bits
    uint64_t cost = 0;
    uint32_t codes = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      ASSERT_LE(lengths[i], c.max_bits);
      // Only used symbols must have a code. An unused one may get a length too, which is how the
      // cases with one symbol or none can reach two codes.
      if (c.frequency[i] != 0) ASSERT_GE(lengths[i], 1u);
      if (lengths[i] == 0) continue;
      ++codes;
      // A code of length n takes up 2^(max_bits - n) of the 2^max_bits possible patterns. With 15
      // bits, two codes of length 1 give 16384 + 16384 = 32768, the exact total of a complete
      // code; more would mean overlapping codes, less would leave unused patterns.
      kraft += uint64_t{1} << (c.max_bits - lengths[i]);
      cost += uint64_t{c.frequency[i]} * lengths[i];
    }
    EXPECT_GE(codes, 2u);
    EXPECT_EQ(kraft, uint64_t{1} << c.max_bits) << "not a complete code";
    auto [optimum, depth] = huffman_optimum(c.frequency);
    // Depths 0 and 1 are left out because the forced second code makes the two costs differ: a
    // single symbol of frequency 1 costs at least one bit, while the merge counts 0.
    if (depth <= c.max_bits && depth > 1) {
      EXPECT_EQ(cost, optimum);
    } else if (depth > c.max_bits) {
      // The best limited codes of these cases cost at most 1.4% more than the
      // unlimited ones (fibonacci 19 in 7 bits: 29027 against 28634).
      EXPECT_GE(cost, optimum);
      // Two percent of slack: for fibonacci 19 the bound is 28634 + 572 = 29206, just above the
      // best limited cost of 29027.
      EXPECT_LE(cost, optimum + optimum / 50);
    }
  }
}

// --- Stream: input and output paths ---

TEST(DeflateStream, ReaderInputInAnyPiecesGivesTheSameBytesAsMemoryInput) {
  bytes input = mixed(150000, 21);
  const bytes expected = compress(deflate_stream_zip, input, "entry").data;
  // From a single byte up to pieces larger than 16384, so that piece ends fall at many places
  // relative to the engine's own reads.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{2048}, size_t{16384}, size_t{20000}}) {
    SCOPED_TRACE(piece);
    struct reader_state {
      const bytes* input;
      size_t at;
      size_t piece;
    } state{&input, 0, piece};
    collected out;
    DeflateStream* stream = deflate_stream_create(collect, &out, nullptr, deflate_stream_zip);
    ASSERT_NE(stream, nullptr);
    auto reader = [](void* user, const uint8_t** data, size_t* length) {
      auto* s = static_cast<reader_state*>(user);
      *length = std::min(s->piece, s->input->size() - s->at);
      *data = s->input->data() + s->at;
      // At the end of the input the length becomes 0 and stays 0, which tells the stream to stop.
      // The pointer leads straight into `input`, which outlives the calls, so no copy is needed.
      s->at += *length;
    };
    EXPECT_EQ(deflate_stream_write_from(stream, &state, reader, "entry"), deflate_stream_ok);
    EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
    // Only the local header's announced size differs: a reader's is not known.
    bytes expected_from_reader = expected;
    // Bytes 22 to 25 of a zip local header hold the uncompressed size, and the archive's first
    // local header starts at offset 0. Clearing them in the expected copy keeps the comparison
    // strict for all other bytes, the directory at the end included.
    std::memset(expected_from_reader.data() + 22, 0, 4);
    EXPECT_EQ(out.data, expected_from_reader);
  }
}

TEST(DeflateStream, OutputComesInTwoKilobytePiecesAfterTheTenByteGzipHeader) {
  collected out = compress(deflate_stream_gzip, random_bytes(10000, 8));
  // Three pieces are the least that has a middle one: the header, a full piece and the rest.
  // Without this the loop below could pass without checking anything.
  ASSERT_GE(out.pieces.size(), 3u);
  EXPECT_EQ(out.pieces.front(), 10u);
  for (size_t i = 1; i + 1 < out.pieces.size(); ++i) EXPECT_EQ(out.pieces[i], 2048u) << i;
  EXPECT_LE(out.pieces.back(), 2048u);
}

TEST(DeflateStream, GzipOfAbcIsHeaderDeflateAndTrailer) {
  collected out = compress(deflate_stream_gzip, text_bytes("abc"));
  const bytes header = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  // The 10-byte header and 8-byte trailer alone make 18, so this asks for at least one deflate
  // byte and keeps the iterator ranges below from overlapping.
  ASSERT_GT(out.data.size(), 18u);
  EXPECT_EQ(bytes(out.data.begin(), out.data.begin() + 10), header);
  // The CRC-32 of "abc", 0x352441C2 as in the CRC test, with the low byte first, then the input
  // length 3 as four bytes in the same order.
  const bytes trailer = {0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes(out.data.end() - 8, out.data.end()), trailer);
  bytes restored;
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its CRC and length;
  // the window stays at 8 KB.
  ASSERT_TRUE(zlib_inflate(out.data, 16 + 13, &restored));
  EXPECT_EQ(restored, text_bytes("abc"));
}

TEST(DeflateStream, GzipWithoutAnEntryStillInflatesToNothing) {
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, nullptr, deflate_stream_gzip);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  // Starts with one byte so that the emptiness check means something: had the inflater left the
  // vector alone, the test would fail.
  bytes restored = {1};
  ASSERT_TRUE(zlib_inflate(out.data, 16 + 13, &restored));
  EXPECT_TRUE(restored.empty());
}

// --- Stream: refusals and failures ---

TEST(DeflateStream, RefusesBadArgumentsAndForeignHandles) {
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, nullptr, deflate_stream_zip);
  ASSERT_NE(stream, nullptr);
  const uint8_t one = 'x';
  struct refusal {
    const char* what;
    uint32_t result;
  };
  // The calls run here, while the array is filled, in the order written; the loop only compares
  // stored results. So the last result checked after it is the one left by the "no reader" call.
  const refusal cases[] = {
      {"empty input", deflate_stream_write(stream, &one, 0, "a")},
      {"no data", deflate_stream_write(stream, nullptr, 5, "a")},
      {"empty name", deflate_stream_write(stream, &one, 1, "")},
      {"null handle", deflate_stream_write(nullptr, &one, 1, "a")},
      {"no reader", deflate_stream_write_from(stream, nullptr, nullptr, "a")},
  };
  for (const refusal& c : cases) EXPECT_EQ(c.result, deflate_stream_bad_argument) << c.what;
  EXPECT_EQ(deflate_stream_last_result(), deflate_stream_bad_argument);

  // A handle on the stack with a different first field. Both calls have to refuse it before they
  // use its null second field or try to free it.
  DeflateStream foreign{1, nullptr};
  EXPECT_EQ(deflate_stream_write(&foreign, &one, 1, "a"), deflate_stream_not_compressor);
  EXPECT_EQ(deflate_stream_close(&foreign), deflate_stream_not_compressor);
  EXPECT_EQ(deflate_stream_last_result(), deflate_stream_not_compressor);
  EXPECT_EQ(deflate_stream_close(nullptr), deflate_stream_bad_argument);

  // The refused calls must leave the real stream usable, and a success must replace the last
  // result left by a failure.
  EXPECT_EQ(deflate_stream_write(stream, &one, 1, "a"), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_last_result(), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_create(collect, &out, nullptr, deflate_stream_gzip | deflate_stream_zip), nullptr);
}

TEST(DeflateStream, GzipRefusesASecondEntryThatWouldCorruptTheMember) {
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, nullptr, deflate_stream_gzip);
  ASSERT_NE(stream, nullptr);
  bytes first = words(5000, 1);
  EXPECT_EQ(deflate_stream_write(stream, first.data(), first.size(), nullptr), deflate_stream_ok);
  // The refusal must also leave the first entry intact: the close still completes the member, and
  // it inflates to the first input alone.
  EXPECT_EQ(deflate_stream_write(stream, first.data(), first.size(), nullptr), deflate_stream_bad_argument);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  bytes restored;
  ASSERT_TRUE(zlib_inflate(out.data, 16 + 13, &restored));
  EXPECT_EQ(restored, first);
}

struct fail_after {
  int blocks_left;
};

const char* fail_hook(void* context) {
  // The test comes before the decrement, so a count of 1 lets one call pass, fails the second and
  // then turns negative, which lets the later ones pass. The failure thus happens once.
  auto* state = static_cast<fail_after*>(context);
  return state->blocks_left-- == 0 ? "inconsistent bit counts" : nullptr;
}

TEST(DeflateStream, AFailedEntryIsReportedAndTheZipGoesOnWithTheNext) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, nullptr, deflate_stream_zip);
  ASSERT_NE(stream, nullptr);
  bytes first = random_bytes(100000, 2);  // four blocks: the second fails
  bytes second = words(3000, 3);
  fail_after state{1};
  deflate_stream_set_fault_hook(fail_hook, &state);
  EXPECT_EQ(deflate_stream_write(stream, first.data(), first.size(), "failed.txt"), deflate_stream_entry_failed);
  // The hook is set apart from any stream and its context is a local of this test, so it must be
  // cleared before the test returns or later tests would call it with a dangling pointer.
  deflate_stream_set_fault_hook(nullptr, nullptr);
  EXPECT_STREQ(deflate_stream_last_error(), "inconsistent bit counts");
  EXPECT_EQ(deflate_stream_write(stream, second.data(), second.size(), "kept.txt"), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  const std::string archive = scratch.path() + "/partial.zip";
  write_file(archive, out.data);
  std::string listing;
  // Output already handed to collect cannot be taken back, so bytes of the failed entry may stand
  // ahead of the good one. Python finds entries through the central directory, so this checks that
  // the directory omits the failed entry and gives the right offset for the kept one.
  ASSERT_EQ(oracle_tool_run({"python3", "-c",
                             "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "print(z.namelist(), len(z.read('kept.txt')))\n",
                             archive},
                            &listing),
            0);
  EXPECT_EQ(listing, "['kept.txt'] 3000\n");
}

// --- Outside oracles on files ---

// The corpus of the checks by gzip and python: small, incompressible, highly
// repetitive, real HTML and text, and sizes about the 32 KB block boundaries.
std::vector<std::pair<std::string, bytes>> oracle_corpus() {
  std::vector<std::pair<std::string, bytes>> corpus = {
      {"one_byte", bytes{'x'}},
      {"abc", text_bytes("abc")},
      {"random_1MiB", random_bytes(1 << 20, 31)},
      {"zeros_1MiB", bytes(1 << 20, 0)},
      {"size_32767", mixed(32767, 32)},
      {"size_32768", mixed(32768, 33)},
      {"size_65537", mixed(65537, 34)},
  };
  // Real documents of the machine; both kinds are on every Debian system.
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/doc")) {
    const std::string path = entry.path().string();
    // The check for a regular file comes first because file_size() throws for a directory. The
    // minimum of 8000 bytes passes over files too short to tell much.
    if (!entry.is_regular_file() || entry.file_size() < 8000) continue;
    const bool html = path.ends_with(".html");
    const bool text = entry.path().filename() == "copyright";
    const char* kind = html ? "html" : text ? "text" : nullptr;
    if (kind == nullptr) continue;
    bool have = false;
    for (const auto& item : corpus) have = have || item.first == kind;
    // The first match of each kind is kept and only then read. The order of a directory walk is
    // unspecified, so the chosen documents can differ between machines.
    if (!have) corpus.emplace_back(kind, read_file(path));
  }
  return corpus;
}

TEST(DeflateStreamOracles, GzipAndPythonRestoreEveryGzipAndRawStream) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  auto corpus = oracle_corpus();
  std::vector<std::string> names;
  for (const auto& [name, input] : corpus) names.push_back(name);
  // A machine without such documents fails here with a clear message instead of silently testing
  // less.
  EXPECT_NE(std::find(names.begin(), names.end(), "html"), names.end()) << "no HTML under /usr/share/doc";
  EXPECT_NE(std::find(names.begin(), names.end(), "text"), names.end()) << "no text under /usr/share/doc";
  std::string list;
  for (const auto& [name, input] : corpus) {
    SCOPED_TRACE(name);
    const std::string base = scratch.path() + "/" + name;
    write_file(base, input);
    write_file(base + ".gz", compress(deflate_stream_gzip, input).data);
    write_file(base + ".raw", compress(deflate_stream_raw, input).data);
    EXPECT_EQ(oracle_tool_run({"gzip", "-t", base + ".gz"}, nullptr), 0);
    std::string restored;
    EXPECT_EQ(oracle_tool_run({"gzip", "-dc", base + ".gz"}, &restored), 0);
    // The sizes are compared first, so memcmp cannot run past the shorter buffer.
    EXPECT_TRUE(restored.size() == input.size() && std::memcmp(restored.data(), input.data(), input.size()) == 0);
    // The script splits this list at white space, so the corpus names and the scratch path must
    // contain none.
    list += base + "\n";
  }
  write_file(scratch.path() + "/list", text_bytes(list));
  // python3's zlib with an 8 KB window for both forms: a match reaching past it fails.
  std::string verdict;
  EXPECT_EQ(oracle_tool_run({"python3", "-c",
                             "import sys, zlib\n"
                             "for base in open(sys.argv[1]).read().split():\n"
                             "    plain = open(base, 'rb').read()\n"
                             "    assert zlib.decompress(open(base + '.gz', 'rb').read(), 16 + 13) == plain, base\n"
                             "    assert zlib.decompress(open(base + '.raw', 'rb').read(), -13) == plain, base\n"
                             "print('ok')\n",
                             scratch.path() + "/list"},
                            &verdict),
            0);
  EXPECT_EQ(verdict, "ok\n");
}

// The two-entry archive of the zip checks; the second name has backslashes.
struct zip_case {
  bytes first = words(70000, 41);
  bytes second = mixed(40000, 42);
};

bytes make_zip(const zip_case& input, const char* password) {
  collected out;
  DeflateStream* stream = deflate_stream_create(collect, &out, password, deflate_stream_zip);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(deflate_stream_write(stream, input.first.data(), input.first.size(), "first.txt"), deflate_stream_ok);
  EXPECT_EQ(deflate_stream_write(stream, input.second.data(), input.second.size(), "dir\\sub\\second.bin"),
            deflate_stream_ok);
  EXPECT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  return out.data;
}

TEST(DeflateStreamOracles, UnzipAndPythonReadTheZipWithAndWithoutPassword) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  zip_case input;
  const std::string plain = scratch.path() + "/plain.zip";
  const std::string locked = scratch.path() + "/locked.zip";
  write_file(plain, make_zip(input, nullptr));
  write_file(locked, make_zip(input, "s3cret pass"));
  write_file(scratch.path() + "/first", input.first);
  write_file(scratch.path() + "/second", input.second);

  std::string names;
  EXPECT_EQ(oracle_tool_run({"unzip", "-Z1", plain}, &names), 0);
  // The entry was written with backslashes and has to be listed with forward slashes, in the order
  // of the writes.
  EXPECT_EQ(names, "first.txt\ndir/sub/second.bin\n");
  EXPECT_EQ(oracle_tool_run({"unzip", "-tq", plain}, nullptr), 0);
  EXPECT_EQ(oracle_tool_run({"unzip", "-tq", "-P", "s3cret pass", locked}, nullptr), 0);
  // Without this check an archive that ignored its password would pass the line above.
  EXPECT_NE(oracle_tool_run({"unzip", "-tq", "-P", "wrong", locked}, nullptr), 0);

  const std::string out = scratch.path() + "/out";
  EXPECT_EQ(oracle_tool_run({"unzip", "-q", "-P", "s3cret pass", "-d", out, locked}, nullptr), 0);
  EXPECT_EQ(read_file(out + "/first.txt"), input.first);
  EXPECT_EQ(read_file(out + "/dir/sub/second.bin"), input.second);

  std::string verdict;
  // testzip checks the CRC of each entry. The flag bit matters because an unencrypted entry would
  // read back just as well with a password set; it has to be 1 on both entries of the locked
  // archive and 0 on both of the plain one.
  EXPECT_EQ(oracle_tool_run({"python3", "-c",
                             "import sys, zipfile\n"
                             "d = sys.argv[1]\n"
                             "first = open(d + '/first', 'rb').read()\n"
                             "second = open(d + '/second', 'rb').read()\n"
                             "for name, pw in (('plain.zip', None), ('locked.zip', b's3cret pass')):\n"
                             "    z = zipfile.ZipFile(d + '/' + name)\n"
                             "    if pw: z.setpassword(pw)\n"
                             "    assert z.testzip() is None, name\n"
                             "    assert [i.flag_bits & 1 for i in z.infolist()] == [1 if pw else 0] * 2\n"
                             "    assert z.read('first.txt') == first and z.read('dir/sub/second.bin') == second\n"
                             "print('ok')\n",
                             scratch.path()},
                            &verdict),
            0);
  EXPECT_EQ(verdict, "ok\n");
}

TEST(DeflateStreamOracles, EncryptionHeadersDifferBetweenArchivesOfTheSameInput) {
  zip_case input;
  bytes one = make_zip(input, "pw");
  bytes two = make_zip(input, "pw");
  // The first entry's 12-byte header follows its 30-byte local header, its
  // 9-byte name and its 17-byte extra field.
  const size_t at = 30 + 9 + 17;
  ASSERT_EQ(one.size(), two.size());
  // Only 11 of the 12 bytes are compared: the last one serves as the password check in this
  // scheme, while the others are the random part that must differ between archives.
  EXPECT_NE(bytes(one.begin() + at, one.begin() + at + 11), bytes(two.begin() + at, two.begin() + at + 11));
  // Without a password the archives are the same byte for byte.
  EXPECT_EQ(make_zip(input, nullptr), make_zip(input, nullptr));
}

TEST(DeflateStreamOracles, ToolWritesStreamsThatGzipUnzipAndPythonAccept) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_BIN_DIR) + "/deflate_tool";
  const std::string a = scratch.path() + "/a.html";
  const std::string b = scratch.path() + "/b.bin";
  const std::string empty = scratch.path() + "/empty";
  bytes a_bytes = words(50000, 51);
  bytes b_bytes = mixed(70000, 52);
  write_file(a, a_bytes);
  write_file(b, b_bytes);
  // deflate_stream_write refuses empty input, yet the tool has to give an empty file its own
  // entry, as the name list below expects.
  write_file(empty, {});

  std::string gzip_stream;
  // The string holds the tool's raw binary output, zero bytes included; text_bytes copies it by
  // length, so nothing is cut off.
  ASSERT_EQ(oracle_tool_run({tool, "--gzip", a}, &gzip_stream), 0);
  write_file(scratch.path() + "/a.gz", text_bytes(gzip_stream));
  std::string restored;
  EXPECT_EQ(oracle_tool_run({"gzip", "-dc", scratch.path() + "/a.gz"}, &restored), 0);
  EXPECT_EQ(text_bytes(restored), a_bytes);

  std::string raw_stream;
  ASSERT_EQ(oracle_tool_run({tool, "--raw", b}, &raw_stream), 0);
  bytes raw_restored;
  EXPECT_TRUE(zlib_inflate(text_bytes(raw_stream), -13, &raw_restored));
  EXPECT_EQ(raw_restored, b_bytes);

  std::string archive;
  // --name applies to the first file alone, with its backslash turned into a slash; the other two
  // keep the path given on the command line.
  ASSERT_EQ(oracle_tool_run({tool, "--zip", "--password", "pw", "--name", "x\\a.html", a, b, empty}, &archive), 0);
  const std::string zip_path = scratch.path() + "/t.zip";
  write_file(zip_path, text_bytes(archive));
  std::string names;
  EXPECT_EQ(oracle_tool_run({"unzip", "-Z1", zip_path}, &names), 0);
  EXPECT_EQ(names, "x/a.html\n" + b + "\n" + empty + "\n");
  EXPECT_EQ(oracle_tool_run({"unzip", "-tq", "-P", "pw", zip_path}, nullptr), 0);
  std::string extracted;
  EXPECT_EQ(oracle_tool_run({"unzip", "-p", "-P", "pw", zip_path, "x/a.html"}, &extracted), 0);
  EXPECT_EQ(text_bytes(extracted), a_bytes);

  EXPECT_EQ(oracle_tool_run({tool, "--gzip", a, b}, nullptr), 1);  // one entry per gzip member
  // No format option is given. This usage error exits with 2, distinct from the 1 above for a
  // request that is well formed but refused.
  EXPECT_EQ(oracle_tool_run({tool, a}, nullptr), 2);
}

}  // namespace
