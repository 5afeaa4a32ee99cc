// The H.264 encoder's constant table.
#include "media/base/h264_enc_tables.h"

#include <cstring>

// Expands compact code, quantiser and mapping arrays into one h264_enc_table at compile time, and
// copies that finished table into an encoder's memory. The builder reorders indices, packs short
// codes into single bytes and spreads per-class factors over all 16 positions. The copy is a plain
// byte copy, so the struct layout is part of the contract: these assertions stop the build when a
// field moves, for example when an array grows without its neighbours being adjusted.
static_assert(offsetof(h264_enc_table, total_zeros) == 128);
static_assert(offsetof(h264_enc_table, coeff_token) == 384);
static_assert(offsetof(h264_enc_table, coeff_token_nc8) == 768);
static_assert(offsetof(h264_enc_table, level_threshold) == 896);
static_assert(offsetof(h264_enc_table, chroma_dc_total_zeros) == 912);
static_assert(offsetof(h264_enc_table, chroma_dc_coeff_token) == 928);
static_assert(offsetof(h264_enc_table, quant) == 960);
static_assert(offsetof(h264_enc_table, dequant) == 1152);
static_assert(offsetof(h264_enc_table, chroma_qp) == 1344);
static_assert(offsetof(h264_enc_table, lambda) == 1408);
static_assert(offsetof(h264_enc_table, cbp_inter) == 1448);
static_assert(offsetof(h264_enc_table, cbp_intra) == 1496);
static_assert(offsetof(h264_enc_table, block_parameters) == 1544);
static_assert(offsetof(h264_enc_table, zigzag_4x4) == 1568);
static_assert(offsetof(h264_enc_table, coefficient_cost) == 1584);
static_assert(offsetof(h264_enc_table, position_flags) == 1600);

namespace {

// A length of 0 marks a combination that has no code. The code value cannot serve as that mark,
// because 0 is a real code, as in {7, 0}.
struct vlc {
  uint8_t length;
  uint8_t code;
};

// coeff_token, Table 9-5, indexed [TotalCoeff x 4 + TrailingOnes] (TotalCoeff 0..16).
// clang-format off
constexpr uint8_t kCoeffTokenLength[3][68] = {
    { 1, 0, 0, 0,
      6, 2, 0, 0,    8, 6, 3, 0,    9, 8, 7, 5,   10, 9, 8, 6,
     11,10, 9, 7,   13,11,10, 8,   13,13,11, 9,   13,13,13,10,
     14,14,13,11,   14,14,14,13,   15,15,14,14,   15,15,15,14,
     16,15,15,15,   16,16,16,15,   16,16,16,16,   16,16,16,16},
    { 2, 0, 0, 0,
      6, 2, 0, 0,    6, 5, 3, 0,    7, 6, 6, 4,    8, 6, 6, 4,
      8, 7, 7, 5,    9, 8, 8, 6,   11, 9, 9, 6,   11,11,11, 7,
     12,11,11, 9,   12,12,12,11,   12,12,12,11,   13,13,13,12,
     13,13,13,13,   13,14,13,13,   14,14,14,13,   14,14,14,14},
    { 4, 0, 0, 0,
      6, 4, 0, 0,    6, 5, 4, 0,    6, 5, 5, 4,    7, 5, 5, 4,
      7, 5, 5, 4,    7, 6, 6, 4,    7, 6, 6, 4,    8, 7, 7, 5,
      8, 8, 7, 6,    9, 8, 8, 7,    9, 9, 8, 8,    9, 9, 9, 8,
     10, 9, 9, 9,   10,10,10,10,   10,10,10,10,   10,10,10,10},
};
// The values are right-aligned and their leading zeros come from the matching length. In the first
// range, one coefficient without trailing ones is entry 4: length 6 and code 5, so the bits are
// 000101. Both arrays must keep the same order.
constexpr uint8_t kCoeffTokenCode[3][68] = {
    { 1, 0, 0, 0,
      5, 1, 0, 0,    7, 4, 1, 0,    7, 6, 5, 3,    7, 6, 5, 3,
      7, 6, 5, 4,   15, 6, 5, 4,   11,14, 5, 4,    8,10,13, 4,
     15,14, 9, 4,   11,10,13,12,   15,14, 9,12,   11,10,13, 8,
     15, 1, 9,12,   11,14,13, 8,    7,10, 9,12,    4, 6, 5, 8},
    { 3, 0, 0, 0,
     11, 2, 0, 0,    7, 7, 3, 0,    7,10, 9, 5,    7, 6, 5, 4,
      4, 6, 5, 6,    7, 6, 5, 8,   15, 6, 5, 4,   11,14,13, 4,
     15,10, 9, 4,   11,14,13,12,    8,10, 9, 8,   15,14,13,12,
     11,10, 9,12,    7,11, 6, 8,    9, 8,10, 1,    7, 6, 5, 4},
    {15, 0, 0, 0,
     15,14, 0, 0,   11,15,13, 0,    8,12,14,12,   15,10,11,11,
     11, 8, 9,10,    9,14,13, 9,    8,10, 9, 8,   15,14,13,13,
     11,14,10,12,   15,10,13,12,   11,14, 9,12,    8,10,13, 8,
     13, 7, 9,12,    9,12,11,10,    5, 8, 7, 6,    1, 4, 3, 2},
};
// clang-format on

// coeff_token for nC = -1 (chroma DC), indexed as above for TotalCoeff 0..4.
constexpr vlc kChromaDcCoeffToken[20] = {
    {2, 1}, {0, 0}, {0, 0}, {0, 0}, {6, 7}, {1, 1}, {0, 0}, {0, 0}, {6, 4}, {6, 6},
    {3, 1}, {0, 0}, {6, 3}, {7, 3}, {7, 2}, {6, 5}, {6, 2}, {8, 3}, {8, 2}, {7, 0},
};

// total_zeros for 4x4 blocks, Tables 9-7 and 9-8: [TotalCoeff - 1][total_zeros].
constexpr uint8_t kTotalZerosLength[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9},
    {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},
    {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},
    {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},
    {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},
    {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},
    {4, 4, 2, 1, 3},
    {3, 3, 1, 2},
    {2, 2, 1},
    {1, 1},
};
// Rows get shorter as TotalCoeff rises, since a 4x4 block with n coefficients has at most 16 - n
// zeros; the rest of a row is filled with 0. Code 0 also occurs as a real code, so only the length
// array tells the two apart.
constexpr uint8_t kTotalZerosCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1},
    {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},
    {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},
    {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},
    {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},
    {0, 1, 1, 1, 1},
    {0, 1, 1, 1},
    {0, 1, 1},
    {0, 1},
};

// total_zeros for chroma DC, Table 9-9a: [TotalCoeff - 1][total_zeros].
constexpr vlc kChromaDcTotalZeros[3][4] = {
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}},
    {{1, 1}, {2, 1}, {2, 0}, {0, 0}},
    {{1, 1}, {1, 0}, {0, 0}, {0, 0}},
};

// run_before, Table 9-10: [min(zerosLeft, 7) - 1][run_before].
constexpr uint8_t kRunBeforeLength[7][16] = {
    {1, 1},
    {1, 2, 2},
    {2, 2, 2, 2},
    {2, 2, 2, 3, 3},
    {2, 2, 3, 3, 3, 3},
    {2, 3, 3, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};
// Every code here is at most 7 and every length at most 11, so both fit the four-bit halves of a
// packed byte.
constexpr uint8_t kRunBeforeCode[7][16] = {
    {1, 0},
    {1, 1, 0},
    {3, 2, 1, 0},
    {3, 2, 1, 1, 0},
    {3, 2, 3, 2, 1, 0},
    {3, 0, 1, 3, 2, 5, 4},
    {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Clause 8.5: forward multipliers and dequantisation factors by QP % 6 for the three
// position classes: row and column both even, one of them odd, both odd.
constexpr uint16_t kQuantByClass[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660},
                                          {10082, 6554, 4194}, {9362, 5825, 3647},
                                          {8192, 5243, 3355},  {7282, 4559, 2893}};
// These factors pair with the forward multipliers: for each class the product stays nearly
// constant over the rows. For the first class, 13107 x 10 = 131070 and 7282 x 18 = 131076.
// Changing one array alone would therefore shift the reconstructed level.
constexpr uint16_t kDequantByClass[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                            {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};

// Counts how many of row and column are odd. Position 5 is row 1, column 1 and gives 2; position 6
// is row 1, column 2 and gives 1.
constexpr int position_class(int position) {
  int row_odd = (position / 4) & 1;
  int column_odd = position & 1;
  return row_odd + column_odd;
}

constexpr h264_enc_table build_table() {
  // Value-initialising matters: the reserved bytes, the skipped codes and the tails of partly
  // filled arrays are never written below and must be 0.
  h264_enc_table t{};
  // Only real codes are packed. With three zeros left and a run of 0, code 3 and length 2 become 3
  // x 16 + 2 = 50.
  for (int zeros = 0; zeros < 7; ++zeros)
    for (int run = 0; run < 16; ++run)
      if (kRunBeforeLength[zeros][run])
        t.run_before[zeros][run] =
            h264_vlc_byte(kRunBeforeCode[zeros][run], kRunBeforeLength[zeros][run]);
  for (int coefficients = 0; coefficients < 15; ++coefficients)
    for (int zeros = 0; zeros < 16; ++zeros)
      if (kTotalZerosLength[coefficients][zeros])
        t.total_zeros[coefficients][zeros] = h264_vlc_byte(kTotalZerosCode[coefficients][zeros],
                                                           kTotalZerosLength[coefficients][zeros]);
  // Turns the source order [total x 4 + ones] into [ones][total - 1]. For the first range, total 3
  // and ones 2 read entry 14, so coeff_token[0][2][2] becomes {7, 5}. TotalCoeff 0 has no slot in
  // the result. Length and code keep a byte each because lengths reach 16, too large for the
  // packed form.
  for (int range = 0; range < 3; ++range) {
    for (int ones = 0; ones < 4; ++ones) {
      for (int total = 1; total <= 16; ++total) {
        int index = total * 4 + ones;
        t.coeff_token[range][ones][total - 1][0] = kCoeffTokenLength[range][index];
        t.coeff_token[range][ones][total - 1][1] = kCoeffTokenCode[range][index];
        // The fixed-length codes are computed, so impossible pairs must be excluded here;
        // otherwise total 1 with ones 3 would get code 3. The largest value, for total 16 and ones
        // 3, is 15 x 4 + 3 = 63, which just fills six bits.
        if (ones <= total) {
          t.coeff_token_nc8[ones][total - 1][0] = 6;
          t.coeff_token_nc8[ones][total - 1][1] = static_cast<uint8_t>((total - 1) * 4 + ones);
        }
      }
    }
  }
  // Entries 1 to 5 double from 3 to 48. The value 32768 needs the unsigned 16-bit element type.
  constexpr uint16_t kLevelThreshold[8] = {0, 3, 6, 12, 24, 48, 32768, 0};
  for (int i = 0; i < 8; ++i) t.level_threshold[i] = kLevelThreshold[i];
  // Flattens the rows into a stride of 4: TotalCoeff 2 with one zero goes to index 5 as 1 x 16 + 2
  // = 18. Indices 12 to 15 stay 0.
  for (int coefficients = 0; coefficients < 3; ++coefficients)
    for (int zeros = 0; zeros < 4; ++zeros)
      if (vlc code = kChromaDcTotalZeros[coefficients][zeros]; code.length)
        t.chroma_dc_total_zeros[coefficients * 4 + zeros] = h264_vlc_byte(code.code, code.length);
  // No test for impossible pairs is needed, since the source already holds {0, 0} for them.
  for (int ones = 0; ones < 4; ++ones) {
    for (int total = 1; total <= 4; ++total) {
      vlc code = kChromaDcCoeffToken[total * 4 + ones];
      t.chroma_dc_coeff_token[ones][total - 1][0] = code.length;
      t.chroma_dc_coeff_token[ones][total - 1][1] = code.code;
    }
  }
  // Spreads three class values over the block. In row 0 of quant, the first four positions become
  // 13107, 8066, 13107, 8066 and the next four 8066, 5243, 8066, 5243.
  for (int row = 0; row < 6; ++row) {
    for (int position = 0; position < 16; ++position) {
      t.quant[row][position] = kQuantByClass[row][position_class(position)];
      t.dequant[row][position] = kDequantByClass[row][position_class(position)];
    }
  }
  // Table 8-15: QPc follows qPI up to 29, then flattens.
  constexpr uint8_t kChromaQpAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                            36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  // QP 29 maps to itself, QP 30 takes the first array entry and also gives 29, and QP 51 takes
  // entry 21 and gives 39.
  for (int qp = 0; qp < 52; ++qp)
    t.chroma_qp[qp] = qp < 30 ? static_cast<uint8_t>(qp) : kChromaQpAbove29[qp - 30];
  constexpr uint8_t kLambda[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                   5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                   25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
  // There are 40 entries, fewer than the 52 of chroma_qp; an index above 39 would run into
  // cbp_inter, which follows directly.
  for (int i = 0; i < 40; ++i) t.lambda[i] = kLambda[i];
  // Table 9-4 read backwards: codeNum of each coded_block_pattern.
  constexpr uint8_t kCbpInter[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                     1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                     6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};
  constexpr uint8_t kCbpIntra[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                     16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                     41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
  // The two mappings rank the patterns differently, so they are not interchangeable: pattern 0 is
  // codeNum 0 for inter but 3 for intra, while pattern 47 is 12 for inter and 0 for intra. Smaller
  // numbers give shorter Exp-Golomb codes.
  for (int i = 0; i < 48; ++i) {
    t.cbp_inter[i] = kCbpInter[i];
    t.cbp_intra[i] = kCbpIntra[i];
  }
  constexpr uint8_t kBlockParameters[18] = {1,  1,  2,  3, 4,  15, 6, 3, 16,
                                            16, 16, 16, 8, 16, 16, 8, 8, 8};
  // Fills 18 of the field's 24 bytes; the last six stay 0.
  for (int i = 0; i < 18; ++i) t.block_parameters[i] = kBlockParameters[i];
  // Scan position 2 holds raster position 4, which is row 1, column 0. Looking up a scan position
  // from a raster position would need the inverse array.
  constexpr uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  for (int i = 0; i < 16; ++i) t.zigzag_4x4[i] = kZigzag[i];
  constexpr uint8_t kCoefficientCost[6] = {3, 2, 2, 1, 1, 1};
  // Only the first 6 of 16 entries are set, so every later index reads a cost of 0.
  for (int i = 0; i < 6; ++i) t.coefficient_cost[i] = kCoefficientCost[i];
  constexpr uint8_t kPositionFlags[4][16] = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0},
      {0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0},
      {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0},
  };
  for (int row = 0; row < 4; ++row)
    for (int i = 0; i < 16; ++i) t.position_flags[row][i] = kPositionFlags[row][i];
  return t;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it a
// constexpr object would be local to this source. Being constexpr, it needs no start-up
// initialisation, and an out-of-range index in the builder fails the build.
constexpr h264_enc_table h264_enc_default_table = build_table();

// The area must have room for the whole 1664 bytes. Reserved bytes are overwritten with 0 as well,
// so nothing can be kept in them across a copy.
void h264_enc_copy_tables(h264_enc_table* area) {
  std::memcpy(area, &h264_enc_default_table, sizeof(h264_enc_table));
}
