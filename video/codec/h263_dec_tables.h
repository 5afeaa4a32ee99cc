// video/codec/h263_dec_tables.h: the variable-length code tables of the H.263 decoder and encoder (ITU-T
// H.263 Tables 7, 8, 13, 14 and 16), laid out for a lookup by the count of leading zero bits
// of the lookahead and the bits after the first one bit. The tables are process-wide
// constants; each decoder copies them into its own context at initialisation.
// Threads: read-only.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

struct h263_vlc_entry {
  uint8_t length;  // bits of the code; 0 marks an invalid code
  uint8_t reserved;
  uint16_t value;
};

// One table: for z leading zeros, `suffix_bits[z]` bits after the first one bit index the
// entries from `offset[z]`.
template <int MaxZeros, int Entries>
struct h263_vlc_table {
  uint16_t offset[MaxZeros + 1];
  uint8_t suffix_bits[MaxZeros + 1];
  h263_vlc_entry entries[Entries];
};

// Values. MCBPC: (macroblock type << 2) | CBPC, stuffing h263_mcbpc_stuffing.
constexpr uint16_t h263_mcbpc_stuffing = 7 << 2;
// CBPY: the four luma bits in their inter form (CBPY(P)); intra macroblocks invert them.
// MVD: the difference in half-pels plus 32 (0..63), sign bit included in the code.
// TCOEF (sign bit not included): (LAST << 12) | (RUN << 4) | |LEVEL|, or h263_tcoef_escape.
constexpr uint16_t h263_tcoef_escape = 0xffff;

struct h263_dec_tables {
  h263_vlc_table<8, 11> mcbpc_i;
  h263_vlc_table<9, 32> mcbpc_p;
  h263_vlc_table<4, 20> cbpy;
  h263_vlc_table<10, 87> mvd;
  h263_vlc_table<8, 184> tcoef;
  uint8_t mb_type_flags[8];  // the macroblock type flags of each MCBPC type
};

// A code to write: the low `length` bits of `bits`; length 0 when the value has no code.
struct h263_code {
  uint32_t bits;
  uint8_t length;
};
// The encoder's lookups over the same code lists: MCBPC of an I (Table 7) or P picture
// (Table 8) by macroblock type and CBPC; CBPY by the inter pattern (an intra macroblock passes
// its pattern inverted); MVD by the difference in half-pels (-32..31, sign bit included);
// TCOEF without its sign bit (length 0: escape-coded).
h263_code h263_code_mcbpc(int intra_picture, int type, int cbpc);
h263_code h263_code_cbpy(int inter_pattern);
h263_code h263_code_mvd(int half_pels);
h263_code h263_code_tcoef(int last, int run, int level);

// The process-wide tables.
extern const h263_dec_tables h263_dec_table_constants;

// Copies the tables into `destination` (a decoder's memory record of `bytes`); a smaller
// record stops the process ("copy_dec_tables failed\n").
void copy_dec_tables(void* destination, size_t bytes);

// The entry for the code at the top of `lookahead`; length 0 when no code matches.
template <int MaxZeros, int Entries>
inline h263_vlc_entry h263_vlc_lookup(const h263_vlc_table<MaxZeros, Entries>& table, uint32_t lookahead) {
  const int zeros = std::countl_zero(lookahead);
  if (zeros > MaxZeros) return {};
  const int bits = table.suffix_bits[zeros];
  const uint32_t after = zeros >= 31 ? 0 : lookahead << (zeros + 1);
  const uint32_t suffix = bits == 0 ? 0 : after >> (32 - bits);
  return table.entries[table.offset[zeros] + suffix];
}
