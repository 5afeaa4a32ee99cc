// shared/capability_set/peer_codes.h: the codes that classify a far end (kind,
// family, product) and the software-family prefixes the maker's own endpoints
// write in front of their version. One place for them, shared by the version
// parser here and the SIP side's User-Agent table.
// Threads: any; constants only.
#pragma once
#include <cstdint>

enum PeerKind : uint32_t {
  PEER_UNKNOWN = 0,
  PEER_POLYCOM = 2,
  PEER_NORVEX = 5,
  PEER_LIFESIZE = 8,
  PEER_VELDMARK = 9,
  PEER_DYLOGIC = 11,
  PEER_CORVANE = 12,
  PEER_AETHRA = 13,
  PEER_HAIVISION = 14,
  PEER_ASTERISK = 15,
  PEER_UCCP = 16,
  PEER_EYEBEAM = 17,
  PEER_GRANDSTREAM = 18,
  PEER_AVAYA = 19,
  PEER_PAVO2 = 20,
};

enum PeerFamily : uint32_t {
  PEER_FAMILY_NONE = 0,  // also Asterisk
  PEER_FAMILY_POLYCOM = 2,
  PEER_FAMILY_NORVEX = 4,
  PEER_FAMILY_LIFESIZE = 7,
  PEER_FAMILY_VELDMARK = 8,  // also PAVO2
  PEER_FAMILY_DYLOGIC = 10,
  PEER_FAMILY_CORVANE = 11,
  PEER_FAMILY_AETHRA = 12,
  PEER_FAMILY_HAIVISION = 13,
  PEER_FAMILY_UCCP = 14,
  PEER_FAMILY_EYEBEAM = 15,
  PEER_FAMILY_GRANDSTREAM = 16,
  PEER_FAMILY_AVAYA = 19,
};

enum PeerProduct : uint32_t {
  PEER_PRODUCT_NONE = 0,
  PEER_PRODUCT_MIRIAL = 12,
  PEER_PRODUCT_PSE = 13,
  PEER_PRODUCT_AETHRA_X5 = 17,
  PEER_PRODUCT_AETHRA_VEGA = 18,
  PEER_PRODUCT_LS_RM1 = 19,
  PEER_PRODUCT_LS_TM1 = 20,
  PEER_PRODUCT_TALLOWBRIDGE = 27,
  // The maker's software families, recognised by their version prefixes.
  PEER_PRODUCT_SOFTWARE_F = 29,
  PEER_PRODUCT_SOFTWARE_H = 30,
  PEER_PRODUCT_SOFTWARE_J = 31,
  PEER_PRODUCT_SOFTWARE_P = 32,
  PEER_PRODUCT_SOFTWARE_S = 33,
  PEER_PRODUCT_SOFTWARE_RX = 34,
  PEER_PRODUCT_NURO = 35,
  PEER_PRODUCT_PAVO2 = 37,
};

// The version prefixes: five single letters and one two-letter prefix whose
// first letter is none of the five, so the first character alone decides a
// one-letter prefix. Matched case-sensitively.
struct peer_software_prefix {
  const char* text;
  uint32_t length;
  PeerProduct product;
};
constexpr peer_software_prefix peer_software_prefixes[] = {
    {"F", 1, PEER_PRODUCT_SOFTWARE_F}, {"H", 1, PEER_PRODUCT_SOFTWARE_H},
    {"J", 1, PEER_PRODUCT_SOFTWARE_J}, {"P", 1, PEER_PRODUCT_SOFTWARE_P},
    {"S", 1, PEER_PRODUCT_SOFTWARE_S}, {"RX", 2, PEER_PRODUCT_SOFTWARE_RX},
};
