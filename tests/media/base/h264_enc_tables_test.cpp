// The encoder's constant table against the tables of ITU-T H.264, transcribed here as the
// standard prints them (code words as bit strings, quantisation by position class, the
// coded_block_pattern mapping by codeNum, the zig-zag scan by coordinates), and against the
// properties every CAVLC table must have.
#include "media/base/h264_enc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A short name for the one table under test; the layout tests further down read the same object as
// raw bytes.
const h264_enc_table& T = h264_enc_default_table;

// The strings keep the standard's grouping into fours for easy proofreading. Only the digits
// count, so "0001 01" becomes "000101".
std::string bits_of(const char* text) {
  std::string bits;
  for (const char* p = text; *p; ++p)
    if (*p == '0' || *p == '1') bits += *p;
  return bits;
}

// A code word as the table stores it.
struct Code {
  // Length 0 means that there is no code word here. A default Code therefore stands for an unused
  // cell, which the table stores as zero bytes.
  int length = 0;
  uint32_t code = 0;
  // Both fields have to match. "1" and "01" have the same value 1 and differ only in length, so
  // comparing values alone would mix them up.
  bool operator==(const Code&) const = default;
};

// Takes the length from the number of digits and builds the value from the first bit down: "0001
// 01" gives length 6 and code 5. Leading zeros survive only in the length.
Code code_of(const char* text) {
  std::string bits = bits_of(text);
  Code c;
  c.length = static_cast<int>(bits.size());
  for (char bit : bits) c.code = c.code << 1 | (bit == '1');
  return c;
}

// The low four bits hold the length and the high four the code, so "001" is stored as 0x13. This
// fits the run_before and total_zeros tables, whose longest word has 11 bits and whose largest
// value is 7.
Code unpack_byte(uint8_t byte) {
  return {byte & 15, static_cast<uint32_t>(byte >> 4)};
}

// The coeff_token tables need a whole byte for each part: their words reach 16 bits, and the codes
// for nC of 8 and above reach 63, neither of which fits in four bits.
Code unpack_pair(const uint8_t pair[2]) {
  return {pair[0], pair[1]};
}

// --- Table 9-5: coeff_token ---

struct CoeffTokenRow {
  // One row per pair of TrailingOnes and TotalCoeff, with one code word for each range of nC. The
  // upper bound in a column name is exclusive: nc_0_2 is for nC 0 and 1, nc_2_4 for 2 and 3.
  int trailing_ones;
  int total_coeff;
  const char* nc_0_2;
  const char* nc_2_4;
  const char* nc_4_8;
  const char* nc_8;
  const char* nc_minus_1;  // "" where the standard has none (TotalCoeff above 4)
};

const CoeffTokenRow kTable9_5[] = {
    {0, 0, "1", "11", "1111", "0000 11", "01"},
    {0, 1, "0001 01", "0010 11", "0011 11", "0000 00", "0001 11"},
    {1, 1, "01", "10", "1110", "0000 01", "1"},
    {0, 2, "0000 0111", "0001 11", "0010 11", "0001 00", "0001 00"},
    {1, 2, "0001 00", "0011 1", "0111 1", "0001 01", "0001 10"},
    {2, 2, "001", "011", "1101", "0001 10", "001"},
    {0, 3, "0000 0011 1", "0000 111", "0010 00", "0010 00", "0000 11"},
    {1, 3, "0000 0110", "0010 10", "0110 0", "0010 01", "0000 011"},
    {2, 3, "0000 101", "0010 01", "0111 0", "0010 10", "0000 010"},
    {3, 3, "0001 1", "0101", "1100", "0010 11", "0001 01"},
    {0, 4, "0000 0001 11", "0000 0111", "0001 111", "0011 00", "0000 10"},
    {1, 4, "0000 0011 0", "0001 10", "0101 0", "0011 01", "0000 0011"},
    {2, 4, "0000 0101", "0001 01", "0101 1", "0011 10", "0000 0010"},
    {3, 4, "0000 11", "0100", "1011", "0011 11", "0000 000"},
    {0, 5, "0000 0000 111", "0000 0100", "0001 011", "0100 00", ""},
    {1, 5, "0000 0001 10", "0000 110", "0100 0", "0100 01", ""},
    {2, 5, "0000 0010 1", "0000 101", "0100 1", "0100 10", ""},
    {3, 5, "0000 100", "0011 0", "1010", "0100 11", ""},
    {0, 6, "0000 0000 0111 1", "0000 0011 1", "0001 001", "0101 00", ""},
    {1, 6, "0000 0000 110", "0000 0110", "0011 10", "0101 01", ""},
    {2, 6, "0000 0001 01", "0000 0101", "0011 01", "0101 10", ""},
    {3, 6, "0000 0100", "0010 00", "1001", "0101 11", ""},
    {0, 7, "0000 0000 0101 1", "0000 0001 111", "0001 000", "0110 00", ""},
    {1, 7, "0000 0000 0111 0", "0000 0011 0", "0010 10", "0110 01", ""},
    {2, 7, "0000 0000 101", "0000 0010 1", "0010 01", "0110 10", ""},
    {3, 7, "0000 0010 0", "0001 00", "1000", "0110 11", ""},
    {0, 8, "0000 0000 0100 0", "0000 0001 011", "0000 1111", "0111 00", ""},
    {1, 8, "0000 0000 0101 0", "0000 0001 110", "0001 110", "0111 01", ""},
    {2, 8, "0000 0000 0110 1", "0000 0001 101", "0001 101", "0111 10", ""},
    {3, 8, "0000 0001 00", "0000 100", "0110 1", "0111 11", ""},
    {0, 9, "0000 0000 0011 11", "0000 0000 1111", "0000 1011", "1000 00", ""},
    {1, 9, "0000 0000 0011 10", "0000 0001 010", "0000 1110", "1000 01", ""},
    {2, 9, "0000 0000 0100 1", "0000 0001 001", "0001 010", "1000 10", ""},
    {3, 9, "0000 0000 100", "0000 0010 0", "0011 00", "1000 11", ""},
    {0, 10, "0000 0000 0010 11", "0000 0000 1011", "0000 0111 1", "1001 00", ""},
    {1, 10, "0000 0000 0010 10", "0000 0000 1110", "0000 1010", "1001 01", ""},
    {2, 10, "0000 0000 0011 01", "0000 0000 1101", "0000 1101", "1001 10", ""},
    {3, 10, "0000 0000 0110 0", "0000 0001 100", "0001 100", "1001 11", ""},
    {0, 11, "0000 0000 0001 111", "0000 0000 1000", "0000 0101 1", "1010 00", ""},
    {1, 11, "0000 0000 0001 110", "0000 0000 1010", "0000 0111 0", "1010 01", ""},
    {2, 11, "0000 0000 0010 01", "0000 0000 1001", "0000 1001", "1010 10", ""},
    {3, 11, "0000 0000 0011 00", "0000 0001 000", "0000 1100", "1010 11", ""},
    {0, 12, "0000 0000 0001 011", "0000 0000 0111 1", "0000 0100 0", "1011 00", ""},
    {1, 12, "0000 0000 0001 010", "0000 0000 0111 0", "0000 0101 0", "1011 01", ""},
    {2, 12, "0000 0000 0001 101", "0000 0000 0110 1", "0000 0110 1", "1011 10", ""},
    {3, 12, "0000 0000 0010 00", "0000 0000 1100", "0000 1000", "1011 11", ""},
    {0, 13, "0000 0000 0000 1111", "0000 0000 0101 1", "0000 0011 01", "1100 00", ""},
    {1, 13, "0000 0000 0000 001", "0000 0000 0101 0", "0000 0011 1", "1100 01", ""},
    {2, 13, "0000 0000 0001 001", "0000 0000 0100 1", "0000 0100 1", "1100 10", ""},
    {3, 13, "0000 0000 0001 100", "0000 0000 0110 0", "0000 0110 0", "1100 11", ""},
    {0, 14, "0000 0000 0000 1011", "0000 0000 0011 1", "0000 0010 01", "1101 00", ""},
    {1, 14, "0000 0000 0000 1110", "0000 0000 0010 11", "0000 0011 00", "1101 01", ""},
    {2, 14, "0000 0000 0000 1101", "0000 0000 0011 0", "0000 0010 11", "1101 10", ""},
    {3, 14, "0000 0000 0001 000", "0000 0000 0100 0", "0000 0010 10", "1101 11", ""},
    {0, 15, "0000 0000 0000 0111", "0000 0000 0010 01", "0000 0001 01", "1110 00", ""},
    {1, 15, "0000 0000 0000 1010", "0000 0000 0010 00", "0000 0010 00", "1110 01", ""},
    {2, 15, "0000 0000 0000 1001", "0000 0000 0010 10", "0000 0001 11", "1110 10", ""},
    {3, 15, "0000 0000 0000 1100", "0000 0000 0000 1", "0000 0001 10", "1110 11", ""},
    {0, 16, "0000 0000 0000 0100", "0000 0000 0001 11", "0000 0000 01", "1111 00", ""},
    {1, 16, "0000 0000 0000 0110", "0000 0000 0001 10", "0000 0001 00", "1111 01", ""},
    {2, 16, "0000 0000 0000 0101", "0000 0000 0001 01", "0000 0000 11", "1111 10", ""},
    {3, 16, "0000 0000 0000 1000", "0000 0000 0001 00", "0000 0000 10", "1111 11", ""},
};

TEST(H264EncTables, coeff_token_equals_table_9_5) {
  int compared = 0;
  for (const CoeffTokenRow& row : kTable9_5) {
    if (row.total_coeff == 0) continue;  // coded apart from the table
    SCOPED_TRACE("TrailingOnes " + std::to_string(row.trailing_ones) + " TotalCoeff " +
                 std::to_string(row.total_coeff));
    int t1 = row.trailing_ones;
    // The table has no cell for TotalCoeff 0, so counts 1 to 16 sit at indices 0 to 15.
    int index = row.total_coeff - 1;
    EXPECT_EQ(unpack_pair(T.coeff_token[0][t1][index]), code_of(row.nc_0_2));
    EXPECT_EQ(unpack_pair(T.coeff_token[1][t1][index]), code_of(row.nc_2_4));
    EXPECT_EQ(unpack_pair(T.coeff_token[2][t1][index]), code_of(row.nc_4_8));
    EXPECT_EQ(unpack_pair(T.coeff_token_nc8[t1][index]), code_of(row.nc_8));
    // A chroma DC block has only four coefficients, so its table stops at TotalCoeff 4 and the
    // column is blank above that.
    if (row.total_coeff <= 4) {
      EXPECT_EQ(unpack_pair(T.chroma_dc_coeff_token[t1][index]), code_of(row.nc_minus_1));
    }
    ++compared;
  }
  // TotalCoeff 1 allows TrailingOnes 0 and 1, TotalCoeff 2 allows 0 to 2, and each of the 14
  // counts from 3 to 16 allows 0 to 3: 61 rows. The total guards against a row dropped from the
  // transcription.
  EXPECT_EQ(compared, 2 + 3 + 14 * 4);
  // TrailingOnes above TotalCoeff cannot occur: no code.
  for (int t1 = 0; t1 < 4; ++t1) {
    // Leaves three impossible pairs: TrailingOnes 2 with TotalCoeff 1, and TrailingOnes 3 with
    // TotalCoeff 1 or 2. For 0 and 1 the loop has nothing to do.
    for (int total = 1; total < t1; ++total) {
      for (int range = 0; range < 3; ++range)
        EXPECT_EQ(unpack_pair(T.coeff_token[range][t1][total - 1]), Code{});
      EXPECT_EQ(unpack_pair(T.coeff_token_nc8[t1][total - 1]), Code{});
      EXPECT_EQ(unpack_pair(T.chroma_dc_coeff_token[t1][total - 1]), Code{});
    }
  }
}

// --- Tables 9-7 and 9-8: total_zeros for 4x4 blocks, [TotalCoeff - 1][total_zeros] ---

const std::vector<std::vector<const char*>> kTotalZeros = {
    {"1", "011", "010", "0011", "0010", "0001 1", "0001 0", "0000 11", "0000 10", "0000 011",
     "0000 010", "0000 0011", "0000 0010", "0000 0001 1", "0000 0001 0", "0000 0000 1"},
    {"111", "110", "101", "100", "011", "0101", "0100", "0011", "0010", "0001 1", "0001 0",
     "0000 11", "0000 10", "0000 01", "0000 00"},
    {"0101", "111", "110", "101", "0100", "0011", "100", "011", "0010", "0001 1", "0001 0",
     "0000 01", "0000 1", "0000 00"},
    {"0001 1", "111", "0101", "0100", "110", "101", "100", "0011", "011", "0010", "0001 0",
     "0000 1", "0000 0"},
    {"0101", "0100", "0011", "111", "110", "101", "100", "011", "0010", "0000 1", "0001", "0000 0"},
    {"0000 01", "0000 1", "111", "110", "101", "100", "011", "010", "0001", "001", "0000 00"},
    {"0000 01", "0000 1", "101", "100", "011", "11", "010", "0001", "001", "0000 00"},
    {"0000 01", "0001", "0000 1", "011", "11", "10", "010", "001", "0000 00"},
    {"0000 01", "0000 00", "0001", "11", "10", "001", "01", "0000 1"},
    {"0000 1", "0000 0", "001", "11", "10", "01", "0001"},
    {"0000", "0001", "001", "010", "1", "011"},
    {"0000", "0001", "01", "1", "001"},
    {"000", "001", "1", "01"},
    {"00", "01", "1"},
    {"0", "1"},
};

// There are 15 rows and not 16, because a block with all 16 coefficients set has no zeros left to
// count.
TEST(H264EncTables, total_zeros_equals_tables_9_7_and_9_8) {
  ASSERT_EQ(kTotalZeros.size(), 15u);
  for (int tc = 0; tc < 15; ++tc) {
    // With tc + 1 coefficients in 16 places, total_zeros runs from 0 to 15 - tc, which is 16 - tc
    // values. The first row has 16 words and the last, for TotalCoeff 15, just two.
    ASSERT_EQ(kTotalZeros[tc].size(), 16u - tc);
    // Runs over the full width of 16, so the cells beyond a row's last word are checked to be
    // empty as well.
    for (int tz = 0; tz < 16; ++tz) {
      Code expected =
          tz < static_cast<int>(kTotalZeros[tc].size()) ? code_of(kTotalZeros[tc][tz]) : Code{};
      EXPECT_EQ(unpack_byte(T.total_zeros[tc][tz]), expected)
          << "TotalCoeff " << tc + 1 << " total_zeros " << tz;
    }
  }
}

// --- Table 9-9a: total_zeros for chroma DC, [TotalCoeff - 1][total_zeros] ---

TEST(H264EncTables, chroma_dc_total_zeros_equals_table_9_9a) {
  // The block has four coefficients, so TotalCoeff 1 allows 0 to 3 zeros, 2 allows 0 to 2, and 3
  // allows 0 or 1. With all four set there is nothing to code.
  const std::vector<std::vector<const char*>> kTable = {
      {"1", "01", "001", "000"}, {"1", "01", "00"}, {"1", "0"}};
  // The table is flat with four cells per row: TotalCoeff 2 with one zero is cell 1 * 4 + 1 = 5,
  // which holds "01".
  for (int tc = 0; tc < 3; ++tc)
    for (int tz = 0; tz < 4; ++tz)
      EXPECT_EQ(unpack_byte(T.chroma_dc_total_zeros[tc * 4 + tz]),
                tz < static_cast<int>(kTable[tc].size()) ? code_of(kTable[tc][tz]) : Code{})
          << "TotalCoeff " << tc + 1 << " total_zeros " << tz;
  // Cells 12 to 15 would be the row for TotalCoeff 4, which has no codes.
  for (int i = 12; i < 16; ++i) EXPECT_EQ(T.chroma_dc_total_zeros[i], 0) << i;
}

// --- Table 9-10: run_before, [zerosLeft - 1 (7 for above 6)][run_before] ---

TEST(H264EncTables, run_before_equals_table_9_10) {
  // The rows for zerosLeft 1 to 6 have one word more than zerosLeft, since the run can be anything
  // from 0 up to all the zeros left. The last row serves every larger value and goes up to a run
  // of 14.
  const std::vector<std::vector<const char*>> kTable = {
      {"1", "0"},
      {"1", "01", "00"},
      {"11", "10", "01", "00"},
      {"11", "10", "01", "001", "000"},
      {"11", "10", "011", "010", "001", "000"},
      {"11", "000", "001", "011", "010", "101", "100"},
      {"111", "110", "101", "100", "011", "010", "001", "0001", "0000 1", "0000 01", "0000 001",
       "0000 0001", "0000 0000 1", "0000 0000 01", "0000 0000 001"},
  };
  // The run loop covers all 16 cells, so the unused end of each row must be empty too.
  for (int zeros = 0; zeros < 7; ++zeros)
    for (int run = 0; run < 16; ++run)
      EXPECT_EQ(unpack_byte(T.run_before[zeros][run]),
                run < static_cast<int>(kTable[zeros].size()) ? code_of(kTable[zeros][run]) : Code{})
          << "zerosLeft " << zeros + 1 << " run_before " << run;
}

// --- Every CAVLC table as packed: prefix-free, decodable, Kraft sum at most 1 ---

struct Entry {
  // A code word together with its cell number in the flattened table. The number is the symbol
  // that decoding has to give back.
  Code code;
  int symbol;
};

// Cells of length 0 are skipped, but i still counts them, so a symbol remains the cell's place in
// the array and not its rank among the used ones.
std::vector<Entry> entries_of_bytes(const uint8_t* bytes, int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i)
    if (Code c = unpack_byte(bytes[i]); c.length) entries.push_back({c, i});
  return entries;
}

// The same for tables of pairs. For coeff_token the cells run through all TotalCoeff values of one
// TrailingOnes first, so the symbol is TrailingOnes * 16 + TotalCoeff - 1.
std::vector<Entry> entries_of_pairs(const uint8_t (*pairs)[2], int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i)
    if (Code c = unpack_pair(pairs[i]); c.length) entries.push_back({c, i});
  return entries;
}

// The reverse of code_of without the spaces. It starts at bit length - 1, so leading zeros come
// back: length 6 and code 5 give "000101".
std::string bit_string(Code c) {
  std::string bits;
  for (int i = c.length - 1; i >= 0; --i) bits += ((c.code >> i) & 1) ? '1' : '0';
  return bits;
}

// Reads one code word at `position` bit by bit, as a decoder would: -1 when no entry matches.
int decode_one(const std::vector<Entry>& table, const std::string& stream, size_t* position) {
  std::string prefix;
  // Stops at the end of the stream or after 32 bits, which is more than any word here has, so a
  // bit pattern without a match cannot consume a whole long stream.
  while (*position < stream.size() && prefix.size() < 32) {
    // The position moves with every bit read. After a match it stands on the first bit of the next
    // word; after a failure the bits already read stay consumed.
    prefix += stream[(*position)++];
    for (const Entry& e : table)
      if (bit_string(e.code) == prefix) return e.symbol;
  }
  return -1;
}

// Takes the used cells of one table and checks them in three ways. The prefix test comes before
// the decoding because decode_one returns the first word that fits, which is the right one only if
// no word begins another.
void check_vlc_table(const std::vector<Entry>& table, const std::string& name) {
  SCOPED_TRACE(name);
  ASSERT_FALSE(table.empty());
  // Prefix-free: no code word begins another (equal words included).
  for (size_t a = 0; a < table.size(); ++a) {
    // Looks at each pair in both orders, since either word could be the beginning of the other.
    for (size_t b = 0; b < table.size(); ++b) {
      if (a == b) continue;
      std::string first = bit_string(table[a].code);
      std::string second = bit_string(table[b].code);
      // rfind with start position 0 can match only at the very beginning, so it returns 0 if
      // second starts with first and npos otherwise.
      EXPECT_NE(second.rfind(first, 0), 0u) << first << " begins " << second;
    }
  }
  // Kraft: the sum of 2^-length is at most 1 (exactly, in units of 2^-32).
  uint64_t kraft = 0;
  // A word of length n counts 2^(32 - n): one bit gives 2^31, 16 bits give 2^16. The total_zeros
  // row for TotalCoeff 15, "0" and "1", adds up to exactly 2^32, the limit. The 64-bit sum leaves
  // room to exceed the limit without wrapping, so a table that is too full is noticed.
  for (const Entry& e : table) kraft += uint64_t{1} << (32 - e.code.length);
  EXPECT_LE(kraft, uint64_t{1} << 32);
  // Every symbol, in a shuffled stream of all code words, decodes back to itself.
  std::vector<Entry> order = table;
  // Seeded from the table's size, so a failure comes back with the same streams on the next run.
  // The product wraps at 32 bits, which is well defined for unsigned values.
  std::mt19937 random(static_cast<uint32_t>(table.size()) * 2654435761u);
  for (int round = 0; round < 3; ++round) {
    // Each round reorders the words again, so that different words meet and a wrong boundary
    // between two of them has more chances to show.
    std::shuffle(order.begin(), order.end(), random);
    std::string stream;
    for (const Entry& e : order) stream += bit_string(e.code);
    size_t position = 0;
    // An assertion rather than an expectation: after one wrong symbol the position is no longer at
    // a word boundary, and all further results would be noise.
    for (const Entry& e : order) ASSERT_EQ(decode_one(table, stream, &position), e.symbol);
    // Every bit has to belong to some word; a remainder would mean that the lengths do not add up.
    EXPECT_EQ(position, stream.size());
  }
}

TEST(H264EncTables, every_cavlc_table_is_prefix_free_decodable_and_within_kraft) {
  for (int zeros = 0; zeros < 7; ++zeros)
    check_vlc_table(entries_of_bytes(T.run_before[zeros], 16),
                    "run_before " + std::to_string(zeros + 1));
  // Each row is a code of its own, because the decoder already knows TotalCoeff when it reads
  // total_zeros. The same word may therefore appear in two rows but not twice in one.
  for (int tc = 0; tc < 15; ++tc)
    check_vlc_table(entries_of_bytes(T.total_zeros[tc], 16),
                    "total_zeros " + std::to_string(tc + 1));
  for (int tc = 0; tc < 3; ++tc)
    check_vlc_table(entries_of_bytes(T.chroma_dc_total_zeros + tc * 4, 4),
                    "chroma DC total_zeros " + std::to_string(tc + 1));
  // Takes the address of the first pair and treats the 4 x 16 pairs of one nC range as a single
  // list of 64. All TrailingOnes rows have to be checked together, since one code word gives both
  // TrailingOnes and TotalCoeff.
  for (int range = 0; range < 3; ++range)
    check_vlc_table(entries_of_pairs(&T.coeff_token[range][0][0], 64),
                    "coeff_token range " + std::to_string(range));
  check_vlc_table(entries_of_pairs(&T.coeff_token_nc8[0][0], 64), "coeff_token nC >= 8");
  check_vlc_table(entries_of_pairs(&T.chroma_dc_coeff_token[0][0], 16), "chroma DC coeff_token");
}

// --- Clause 8.5: quantisation ---

// Position classes of a 4x4 block: (row, column) both even, both odd, or mixed.
enum PositionClass { both_even, both_odd, mixed };
// Positions count row by row: 10 is row 2, column 2 and so both even, 5 is row 1, column 1 and so
// both odd, and 1 is mixed. The result also serves as a column index into kNormAdjust and kNorm,
// so the order of the enum must match their columns.
PositionClass class_of(int position) {
  bool row_odd = (position / 4) % 2;
  bool column_odd = position % 2;
  if (!row_odd && !column_odd) return both_even;
  return row_odd && column_odd ? both_odd : mixed;
}

// v of clause 8.5.9 by QP % 6: columns for both even, both odd, mixed.
constexpr int kNormAdjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// Sixteen positions share three values per row. For QP % 6 = 0, position 0 must hold 10, position
// 5 must hold 16 and position 1 must hold 13.
TEST(H264EncTables, dequantisation_equals_the_standards_v) {
  for (int qp = 0; qp < 6; ++qp)
    for (int position = 0; position < 16; ++position)
      EXPECT_EQ(T.dequant[qp][position], kNormAdjust[qp][class_of(position)])
          << "QP%6 " << qp << " position " << position;
}

TEST(H264EncTables, forward_times_inverse_is_2_to_the_17_times_the_class_norm) {
  // An odd row or column brings a factor of 0.8, so a position with both odd has 0.8 * 0.8 = 0.64.
  // The order is that of PositionClass.
  const double kNorm[3] = {1.0, 0.64, 0.8};  // both even, both odd, mixed
  for (int qp = 0; qp < 6; ++qp) {
    for (int position = 0; position < 16; ++position) {
      double product = double(T.quant[qp][position]) * T.dequant[qp][position];
      // For QP % 6 = 0, position 0 gives 13107 * 10 = 131070 against 131072, and position 1 gives
      // 8066 * 13 = 104858 against 104857.6.
      double target = 131072.0 * kNorm[class_of(position)];
      // The quantiser factors are whole numbers and cannot hit the target exactly, so a relative
      // error of 0.05 percent is allowed.
      EXPECT_LE(std::fabs(product - target) / target, 0.0005)
          << "QP%6 " << qp << " position " << position << " product " << product;
    }
  }
}

// --- Table 8-15: QPc by qPI ---

TEST(H264EncTables, chroma_qp_equals_table_8_15) {
  // Below 30 the chroma value equals the index; from there on it grows more slowly and ends at 39.
  // For qPI 35 the entry at 35 - 30 = 5 gives 33.
  const int kAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                            36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};  // qPI 30..51
  for (int qpi = 0; qpi < 52; ++qpi)
    EXPECT_EQ(T.chroma_qp[qpi], qpi < 30 ? qpi : kAbove29[qpi - 30]) << qpi;
}

// --- Table 8-13 (frame scan): zig-zag index -> (x, y) ---

TEST(H264EncTables, zigzag_equals_the_frame_scan) {
  // The pairs are (x, y), column first, whereas the table stores y * 4 + x. Index 1 is (1, 0) and
  // gives 1, index 2 is (0, 1) and gives 4. Swapping the two would produce the scan mirrored along
  // the diagonal.
  const int kCoordinates[16][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
                                   {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 2}, {2, 3}, {3, 3}};
  for (int index = 0; index < 16; ++index)
    EXPECT_EQ(T.zigzag_4x4[index], kCoordinates[index][1] * 4 + kCoordinates[index][0]) << index;
}

// --- Table 9-4: codeNum -> coded_block_pattern (Intra_4x4, Inter), ChromaArrayType 1 ---

TEST(H264EncTables, cbp_mapping_inverts_table_9_4) {
  // The standard lists the pattern for each codeNum, but the encoder's arrays go from pattern to
  // codeNum, so here the listed value is the index and the row number the expected content. Row 0
  // says that cbp_intra[47] and cbp_inter[0] are both 0. Each column contains every pattern from 0
  // to 47 once, so the loop reaches all 48 cells of both arrays.
  const int kTable9_4[48][2] = {
      {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},
      {7, 5},   {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13},
      {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44},
      {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},
      {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
      {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41},
  };
  for (int code_num = 0; code_num < 48; ++code_num) {
    EXPECT_EQ(T.cbp_intra[kTable9_4[code_num][0]], code_num) << code_num;
    EXPECT_EQ(T.cbp_inter[kTable9_4[code_num][1]], code_num) << code_num;
  }
}

// --- The encoder's own constants and the byte layout ---

std::vector<uint8_t> bytes_at(size_t offset, size_t count) {
  // Viewing an object through a pointer to unsigned bytes is allowed in C++ whatever its type.
  // There is no bounds check: offset plus count must stay within the table.
  const auto* base = reinterpret_cast<const uint8_t*>(&h264_enc_default_table);
  return std::vector<uint8_t>(base + offset, base + offset + count);
}

// Writes each value low byte first, so 8066, which is 0x1F82, becomes 82 1F. Comparing these bytes
// with the table's 16-bit fields works only on a little-endian machine.
std::vector<uint8_t> le16(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> bytes;
  for (uint16_t v : values) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return bytes;
}

// Pins the byte layout and not just the values: a field that is moved, resized or padded
// differently fails here even if the tests that go by name still pass.
TEST(H264EncTables, the_encoders_constants_sit_at_their_offsets) {
  EXPECT_EQ(bytes_at(896, 16), le16({0, 3, 6, 12, 24, 48, 32768, 0}));
  // The forward factors start here, in six rows of sixteen 16-bit values, or 32 bytes a row. They
  // take 192 bytes and so end at 1152, where the inverse factors begin.
  EXPECT_EQ(bytes_at(960, 6), le16({13107, 8066, 13107}));  // row 0, positions 0-2
  // Row 5 starts 160 bytes in and position 5 is 10 bytes further. Both its row and its column are
  // odd, so the value is 29, the middle entry of the last kNormAdjust row.
  EXPECT_EQ(bytes_at(1152 + 32 * 5 + 10, 2), le16({29}));   // row 5, position 5
  EXPECT_EQ(bytes_at(1408, 40),
            (std::vector<uint8_t>{1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                  5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                  25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91}));
  EXPECT_EQ(bytes_at(1544, 24), (std::vector<uint8_t>{1, 1,  2,  3, 4, 15, 6, 3, 16, 16, 16, 16,
                                                      8, 16, 16, 8, 8, 8,  0, 0, 0,  0,  0,  0}));
  EXPECT_EQ(bytes_at(1584, 16),
            (std::vector<uint8_t>{3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_at(1600, 64),
            (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1,
                                  0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0,
                                  1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}));
  // These stretches belong to no checked table and must be zero. The first follows the seven
  // 16-byte run_before rows, which end at 112; the second ends at 384, where coeff_token starts;
  // the third covers 12 bytes up to the block at 1408.
  for (size_t offset : {112u, 368u, 1396u})
    EXPECT_EQ(bytes_at(offset, offset == 1396 ? 12 : 16),
              std::vector<uint8_t>(offset == 1396 ? 12 : 16, 0))
        << offset;
  // The packing of a code word: code x 16 + length (run_before, zerosLeft 1, run 0: "1").
  EXPECT_EQ(bytes_at(0, 2), (std::vector<uint8_t>{0x11, 0x01}));
  // A (length, code) pair: nC 0-1, TrailingOnes 0, TotalCoeff 1: "0001 01".
  EXPECT_EQ(bytes_at(384, 2), (std::vector<uint8_t>{6, 5}));
}

TEST(H264EncTables, copy_fills_exactly_the_table_area) {
  auto area = std::make_unique<h264_enc_table>();
  // make_unique hands over zeroed memory, in which a skipped zero area would look copied. Filling
  // it with 0xCC first makes any byte that was left out differ, the zero stretches included.
  std::memset(area.get(), 0xCC, sizeof(h264_enc_table));
  h264_enc_copy_tables(area.get());
  EXPECT_EQ(std::memcmp(area.get(), &h264_enc_default_table, h264_enc_table_bytes), 0);
}

}  // namespace
