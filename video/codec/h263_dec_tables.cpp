// video/codec/h263_dec_tables.cpp: the H.263 code tables (ITU-T H.263 Tables 7, 8, 13, 14 and
// 16), written as code strings and laid out for the leading-zero lookup at compile time.
#include "video/codec/h263_dec_tables.h"

#include <cstring>

#include "media/base/os.h"

namespace {

// Holds the code lists as text and turns them, at compile time, into two forms. The reader's form
// groups codes by their leading zeros and is indexed by the bits after the first one bit; the
// writer's form is indexed by the value to send. Both come from the same lists, so a changed code
// changes reading and writing together. At run time there are only bounded lookups and the copy of
// the reader's tables into a decoder's memory.
struct vlc_code {
  const char* bits;
  uint16_t value;
};

constexpr int code_length(const char* bits) {
  int n = 0;
  while (bits[n]) ++n;
  return n;
}
// Splits a code at its first one bit: "00101" has two leading zeros and the two suffix bits 01.
// The builder counts on a one bit in each code; without it the suffix length would come out as -1.
constexpr int code_zeros(const char* bits) {
  int n = 0;
  while (bits[n] == '0') ++n;
  return n;
}

// Builds the lookup of a code list; every code must fit the table's sizes (checked when the
// constant is evaluated: a wrong size does not compile).
template <int MaxZeros, int Entries, size_t N>
constexpr h263_vlc_table<MaxZeros, Entries> build_table(const vlc_code (&codes)[N]) {
  h263_vlc_table<MaxZeros, Entries> table{};
  // The widest suffix found for each count of leading zeros; it sets how many entries that group
  // gets.
  int suffix[MaxZeros + 1] = {};
  for (const vlc_code& code : codes) {
    const int zeros = code_zeros(code.bits);
    if (zeros > MaxZeros) throw "code beyond the table's zero count";
    const int bits = code_length(code.bits) - zeros - 1;
    if (bits > suffix[zeros]) suffix[zeros] = bits;
  }
  int offset = 0;
  for (int z = 0; z <= MaxZeros; ++z) {
    table.offset[z] = static_cast<uint16_t>(offset);
    table.suffix_bits[z] = static_cast<uint8_t>(suffix[z]);
    offset += 1 << suffix[z];
  }
  if (offset != Entries) throw "entry count differs from the table's size";
  for (const vlc_code& code : codes) {
    const int length = code_length(code.bits);
    const int zeros = code_zeros(code.bits);
    const int bits = length - zeros - 1;
    int pattern = 0;
    for (int i = zeros + 1; i < length; ++i) pattern = pattern * 2 + (code.bits[i] - '0');
    // A code shorter than its group's widest fills every entry that starts with its bits. CBPY
    // "11" has one suffix bit where "1000" has three, so it fills entries 4 to 7 of group 0. Its
    // length stays 2, so the reader skips two bits only.
    const int spread = suffix[zeros] - bits;
    for (int e = 0; e < (1 << spread); ++e) {
      h263_vlc_entry& entry = table.entries[table.offset[zeros] + (pattern << spread) + e];
      // An entry filled twice means that one code begins another, or that a code is listed twice.
      if (entry.length != 0) throw "codes are not prefix-free";
      entry.length = static_cast<uint8_t>(length);
      entry.value = code.value;
    }
  }
  return table;
}

constexpr uint16_t mcbpc(int type, int cbpc) { return static_cast<uint16_t>((type << 2) | cbpc); }

// Table 7: MCBPC of I pictures (types 3 INTRA and 4 INTRA+Q).
constexpr vlc_code mcbpc_i_codes[] = {
    {"1", mcbpc(3, 0)},      {"001", mcbpc(3, 1)},    {"010", mcbpc(3, 2)},    {"011", mcbpc(3, 3)},
    {"0001", mcbpc(4, 0)},   {"000001", mcbpc(4, 1)}, {"000010", mcbpc(4, 2)}, {"000011", mcbpc(4, 3)},
    {"000000001", h263_mcbpc_stuffing},
};

// Table 8: MCBPC of P pictures.
constexpr vlc_code mcbpc_p_codes[] = {
    {"1", mcbpc(0, 0)},         {"0011", mcbpc(0, 1)},      {"0010", mcbpc(0, 2)},
    {"000101", mcbpc(0, 3)},    {"011", mcbpc(1, 0)},       {"0000111", mcbpc(1, 1)},
    {"0000110", mcbpc(1, 2)},   {"000000101", mcbpc(1, 3)}, {"010", mcbpc(2, 0)},
    {"0000101", mcbpc(2, 1)},   {"0000100", mcbpc(2, 2)},   {"00000101", mcbpc(2, 3)},
    {"00011", mcbpc(3, 0)},     {"00000100", mcbpc(3, 1)},  {"00000011", mcbpc(3, 2)},
    {"0000011", mcbpc(3, 3)},   {"000100", mcbpc(4, 0)},    {"000000100", mcbpc(4, 1)},
    {"000000011", mcbpc(4, 2)}, {"000000010", mcbpc(4, 3)}, {"000000001", h263_mcbpc_stuffing},
    {"00000000010", mcbpc(5, 0)}, {"0000000001100", mcbpc(5, 1)}, {"0000000001110", mcbpc(5, 2)},
    {"0000000001111", mcbpc(5, 3)},
};

// Table 13: CBPY, in the table's index order (the intra pattern); the stored value is the
// inter pattern 15 - index.
constexpr vlc_code cbpy_codes[] = {
    {"0011", 15},  {"00101", 14}, {"00100", 13}, {"1001", 12}, {"00011", 11}, {"0111", 10},
    {"000010", 9}, {"1011", 8},   {"00010", 7},  {"000011", 6}, {"0101", 5},   {"1010", 4},
    {"0100", 3},   {"1000", 2},   {"0110", 1},   {"11", 0},
};

// Table 14: MVD in half-pels, value + 32; the last bit of every code but "1" is the sign.
// +16 (the spare code 0000 0000 0010 0) is not in the table: -16 stands for both.
constexpr uint16_t mvd(int half_pels) { return static_cast<uint16_t>(half_pels + 32); }
// The differences from -32 to 31 each appear once, so the stored values cover 0 to 63 without a
// gap and fill the writer's 64 entries.
constexpr vlc_code mvd_codes[] = {
    {"1", mvd(0)},
    {"010", mvd(1)},           {"011", mvd(-1)},           {"0010", mvd(2)},          {"0011", mvd(-2)},
    {"00010", mvd(3)},         {"00011", mvd(-3)},         {"0000110", mvd(4)},       {"0000111", mvd(-4)},
    {"00001010", mvd(5)},      {"00001011", mvd(-5)},      {"00001000", mvd(6)},      {"00001001", mvd(-6)},
    {"00000110", mvd(7)},      {"00000111", mvd(-7)},      {"0000010110", mvd(8)},    {"0000010111", mvd(-8)},
    {"0000010100", mvd(9)},    {"0000010101", mvd(-9)},    {"0000010010", mvd(10)},   {"0000010011", mvd(-10)},
    {"00000100010", mvd(11)},  {"00000100011", mvd(-11)},  {"00000100000", mvd(12)},  {"00000100001", mvd(-12)},
    {"00000011110", mvd(13)},  {"00000011111", mvd(-13)},  {"00000011100", mvd(14)},  {"00000011101", mvd(-14)},
    {"00000011010", mvd(15)},  {"00000011011", mvd(-15)},  {"00000011000", mvd(16)},  {"00000011001", mvd(-16)},
    {"00000010110", mvd(17)},  {"00000010111", mvd(-17)},  {"00000010100", mvd(18)},  {"00000010101", mvd(-18)},
    {"00000010010", mvd(19)},  {"00000010011", mvd(-19)},  {"00000010000", mvd(20)},  {"00000010001", mvd(-20)},
    {"00000001110", mvd(21)},  {"00000001111", mvd(-21)},  {"00000001100", mvd(22)},  {"00000001101", mvd(-22)},
    {"00000001010", mvd(23)},  {"00000001011", mvd(-23)},  {"00000001000", mvd(24)},  {"00000001001", mvd(-24)},
    {"000000001110", mvd(25)}, {"000000001111", mvd(-25)}, {"000000001100", mvd(26)}, {"000000001101", mvd(-26)},
    {"000000001010", mvd(27)}, {"000000001011", mvd(-27)}, {"000000001000", mvd(28)}, {"000000001001", mvd(-28)},
    {"000000000110", mvd(29)}, {"000000000111", mvd(-29)}, {"000000000100", mvd(30)}, {"000000000101", mvd(-30)},
    {"0000000000110", mvd(31)}, {"0000000000111", mvd(-31)}, {"0000000000101", mvd(-32)},
};

// Table 16: TCOEF without the sign bit: LAST, RUN, |LEVEL|; ESCAPE is 0000 011.
constexpr uint16_t tcoef(int last, int run, int level) {
  // LEVEL takes four bits, RUN starts at bit 4 and LAST is bit 12: last 1, run 2, level 1 is
  // 0x1021. A larger level would run into RUN; the list stays at 12 or below.
  return static_cast<uint16_t>((last << 12) | (run << 4) | level);
}
// Combinations that are not listed have no short code and go through the escape, which carries
// LAST, RUN and LEVEL as plain fields.
constexpr vlc_code tcoef_codes[] = {
    {"10", tcoef(0, 0, 1)}, {"1111", tcoef(0, 0, 2)}, {"010101", tcoef(0, 0, 3)}, {"0010111", tcoef(0, 0, 4)},
    {"00011111", tcoef(0, 0, 5)}, {"000100101", tcoef(0, 0, 6)}, {"000100100", tcoef(0, 0, 7)},
    {"0000100001", tcoef(0, 0, 8)}, {"0000100000", tcoef(0, 0, 9)}, {"00000000111", tcoef(0, 0, 10)},
    {"00000000110", tcoef(0, 0, 11)}, {"00000100000", tcoef(0, 0, 12)}, {"110", tcoef(0, 1, 1)},
    {"010100", tcoef(0, 1, 2)}, {"00011110", tcoef(0, 1, 3)}, {"0000001111", tcoef(0, 1, 4)},
    {"00000100001", tcoef(0, 1, 5)}, {"000001010000", tcoef(0, 1, 6)}, {"1110", tcoef(0, 2, 1)},
    {"00011101", tcoef(0, 2, 2)}, {"0000001110", tcoef(0, 2, 3)}, {"000001010001", tcoef(0, 2, 4)},
    {"01101", tcoef(0, 3, 1)}, {"000100011", tcoef(0, 3, 2)}, {"0000001101", tcoef(0, 3, 3)},
    {"01100", tcoef(0, 4, 1)}, {"000100010", tcoef(0, 4, 2)}, {"000001010010", tcoef(0, 4, 3)},
    {"01011", tcoef(0, 5, 1)}, {"0000001100", tcoef(0, 5, 2)}, {"000001010011", tcoef(0, 5, 3)},
    {"010011", tcoef(0, 6, 1)}, {"0000001011", tcoef(0, 6, 2)}, {"000001010100", tcoef(0, 6, 3)},
    {"010010", tcoef(0, 7, 1)}, {"0000001010", tcoef(0, 7, 2)}, {"010001", tcoef(0, 8, 1)},
    {"0000001001", tcoef(0, 8, 2)}, {"010000", tcoef(0, 9, 1)}, {"0000001000", tcoef(0, 9, 2)},
    {"0010110", tcoef(0, 10, 1)}, {"000001010101", tcoef(0, 10, 2)}, {"0010101", tcoef(0, 11, 1)},
    {"0010100", tcoef(0, 12, 1)}, {"00011100", tcoef(0, 13, 1)}, {"00011011", tcoef(0, 14, 1)},
    {"000100001", tcoef(0, 15, 1)}, {"000100000", tcoef(0, 16, 1)}, {"000011111", tcoef(0, 17, 1)},
    {"000011110", tcoef(0, 18, 1)}, {"000011101", tcoef(0, 19, 1)}, {"000011100", tcoef(0, 20, 1)},
    {"000011011", tcoef(0, 21, 1)}, {"000011010", tcoef(0, 22, 1)}, {"00000100010", tcoef(0, 23, 1)},
    {"00000100011", tcoef(0, 24, 1)}, {"000001010110", tcoef(0, 25, 1)}, {"000001010111", tcoef(0, 26, 1)},
    {"0111", tcoef(1, 0, 1)}, {"000011001", tcoef(1, 0, 2)}, {"00000000101", tcoef(1, 0, 3)},
    {"001111", tcoef(1, 1, 1)}, {"00000000100", tcoef(1, 1, 2)}, {"001110", tcoef(1, 2, 1)},
    {"001101", tcoef(1, 3, 1)}, {"001100", tcoef(1, 4, 1)}, {"0010011", tcoef(1, 5, 1)},
    {"0010010", tcoef(1, 6, 1)}, {"0010001", tcoef(1, 7, 1)}, {"0010000", tcoef(1, 8, 1)},
    {"00011010", tcoef(1, 9, 1)}, {"00011001", tcoef(1, 10, 1)}, {"00011000", tcoef(1, 11, 1)},
    {"00010111", tcoef(1, 12, 1)}, {"00010110", tcoef(1, 13, 1)}, {"00010101", tcoef(1, 14, 1)},
    {"00010100", tcoef(1, 15, 1)}, {"00010011", tcoef(1, 16, 1)}, {"000011000", tcoef(1, 17, 1)},
    {"000010111", tcoef(1, 18, 1)}, {"000010110", tcoef(1, 19, 1)}, {"000010101", tcoef(1, 20, 1)},
    {"000010100", tcoef(1, 21, 1)}, {"000010011", tcoef(1, 22, 1)}, {"000010010", tcoef(1, 23, 1)},
    {"000010001", tcoef(1, 24, 1)}, {"0000000111", tcoef(1, 25, 1)}, {"0000000110", tcoef(1, 26, 1)},
    {"0000000101", tcoef(1, 27, 1)}, {"0000000100", tcoef(1, 28, 1)}, {"00000100100", tcoef(1, 29, 1)},
    {"00000100101", tcoef(1, 30, 1)}, {"00000100110", tcoef(1, 31, 1)}, {"00000100111", tcoef(1, 32, 1)},
    {"000001011000", tcoef(1, 33, 1)}, {"000001011001", tcoef(1, 34, 1)}, {"000001011010", tcoef(1, 35, 1)},
    {"000001011011", tcoef(1, 36, 1)}, {"000001011100", tcoef(1, 37, 1)}, {"000001011101", tcoef(1, 38, 1)},
    {"000001011110", tcoef(1, 39, 1)}, {"000001011111", tcoef(1, 40, 1)},
    {"0000011", h263_tcoef_escape},
};

// The type flags of each MCBPC type: 0x02 intra, 0x04 predicted, 0x08 DQUANT follows, 0x10 a
// vector difference follows, 0x20 four vectors.
constexpr uint8_t mb_type_flags[8] = {0x14, 0x1c, 0x34, 0x02, 0x0a, 0x3c, 0, 0};

// The writer's side: each value's code, found in the same code lists the reader is built from.
struct code_index {
  // Indexed by (type << 2) | CBPC, the same value the reader gets back. Index 28 holds the
  // stuffing code, and entries without a code keep length 0.
  h263_code mcbpc_i[32];
  h263_code mcbpc_p[32];
  h263_code cbpy[16];
  h263_code mvd[64];
  h263_code tcoef[2][64][16];  // LAST, RUN, |LEVEL| (1..15)
};

// Reads the text as a binary number. The length is kept beside it because leading zeros vanish:
// "0011" becomes bits 3 with length 4.
constexpr h263_code code_of(const char* bits) {
  h263_code code{};
  for (int i = 0; bits[i]; ++i) code.bits = code.bits * 2 + uint32_t(bits[i] - '0');
  code.length = static_cast<uint8_t>(code_length(bits));
  return code;
}

constexpr code_index build_code_index() {
  code_index index{};
  for (const vlc_code& c : mcbpc_i_codes) index.mcbpc_i[c.value] = code_of(c.bits);
  for (const vlc_code& c : mcbpc_p_codes) index.mcbpc_p[c.value] = code_of(c.bits);
  for (const vlc_code& c : cbpy_codes) index.cbpy[c.value] = code_of(c.bits);
  for (const vlc_code& c : mvd_codes) index.mvd[c.value] = code_of(c.bits);
  // The escape is left out because its value 0xffff is not a packed combination and would index
  // far outside the array.
  for (const vlc_code& c : tcoef_codes)
    if (c.value != h263_tcoef_escape) index.tcoef[c.value >> 12][(c.value >> 4) & 0xff][c.value & 15] = code_of(c.bits);
  return index;
}

constexpr code_index code_index_values = build_code_index();

constexpr h263_dec_tables build_all() {
  h263_dec_tables tables{};
  tables.mcbpc_i = build_table<8, 11>(mcbpc_i_codes);
  tables.mcbpc_p = build_table<9, 32>(mcbpc_p_codes);
  // The template arguments are the most leading zeros and the total of entries; both are checked
  // while building, so they must be updated with the code list. For CBPY the groups take 8 + 4 + 4
  // + 2 + 2 = 20.
  tables.cbpy = build_table<4, 20>(cbpy_codes);
  tables.mvd = build_table<10, 87>(mvd_codes);
  tables.tcoef = build_table<8, 184>(tcoef_codes);
  for (int i = 0; i < 8; ++i) tables.mb_type_flags[i] = mb_type_flags[i];
  return tables;
}

}  // namespace

constexpr h263_dec_tables h263_dec_table_values = build_all();
// The object other files link to. It starts from a constant, so it is filled in before any
// run-time initialiser could read it.
const h263_dec_tables h263_dec_table_constants = h263_dec_table_values;

void copy_dec_tables(void* destination, size_t bytes) {
  static_assert(sizeof(h263_dec_tables) >= 768);
  // The record must hold the whole structure, since the decoder reads it through a h263_dec_tables
  // pointer. Nothing is copied if this test fails.
  if (!destination || bytes < sizeof(h263_dec_tables)) {
    os_exitf("copy_dec_tables failed\n");
    return;
  }
  std::memcpy(destination, &h263_dec_table_constants, sizeof(h263_dec_tables));
}

h263_code h263_code_mcbpc(int intra_picture, int type, int cbpc) {
  const int value = (type << 2) | (cbpc & 3);
  if (value < 0 || value >= 32) return {};
  return intra_picture ? code_index_values.mcbpc_i[value] : code_index_values.mcbpc_p[value];
}

h263_code h263_code_cbpy(int inter_pattern) { return code_index_values.cbpy[inter_pattern & 15]; }

h263_code h263_code_mvd(int half_pels) {
  // Both ends of the range are coded: -32 reads index 0 and 31 reads index 63. For -1, index 31
  // holds bits 3 with length 3, the code "011".
  if (half_pels < -32 || half_pels > 31) return {};
  return code_index_values.mvd[half_pels + 32];
}

h263_code h263_code_tcoef(int last, int run, int level) {
  // Keeps the index inside the array. Passing this test does not mean that a code exists: last 0,
  // run 0, level 13 is in range, yet has length 0 and needs the escape.
  if (run < 0 || run > 63 || level < 1 || level > 15) return {};
  return code_index_values.tcoef[last ? 1 : 0][run][level];
}
