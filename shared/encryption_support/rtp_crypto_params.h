// shared/encryption_support/rtp_crypto_params.h: the key record of one protected
// RTP stream: which protection it uses, its suite and options, and the master
// key and salt. The SDP side writes and reads it as an "a=crypto" attribute,
// the call dialog keeps one per stream and passes copies in its messages.
// Threads: any; records are plain values owned and copied by their holders.
// Key and salt lengths are single bytes that a peer's attribute can fill with up
// to 255; every reader here looks at no more than the 32 bytes the arrays hold.
#pragma once
#include <cstddef>
#include <cstdint>

struct TextBuffer;

enum rtp_crypto_mode : uint32_t {
  rtp_crypto_mode_none = 0,
  rtp_crypto_mode_keyed_payload = 1,  // a 16-byte key bound to an RTP payload type
  rtp_crypto_mode_srtp = 2,
};

enum rtp_crypto_suite : uint32_t {
  rtp_crypto_suite_keyed_payload = 1,
  rtp_crypto_suite_aes_cm = 2,  // "AES_CM_128_"
  rtp_crypto_suite_f8 = 3,
};

constexpr size_t rtp_crypto_key_bytes = 32;
constexpr size_t rtp_crypto_salt_bytes = 32;
// rtp_crypto_params_key_text writes at most this many key bytes.
constexpr size_t rtp_crypto_key_text_bytes = 16;

struct rtp_crypto_params {
  uint32_t mode;           // rtp_crypto_mode
  uint32_t suite;          // rtp_crypto_suite
  uint32_t authenticated;  // 1: SRTP packets carry a tag; 0: "UNAUTHENTICATED_SRTP"
  uint8_t key_length;      // bytes of `key` that count
  uint8_t key[rtp_crypto_key_bytes];
  uint8_t block_length;  // 16 in mode 1, otherwise 0
  uint8_t payload_type;  // the RTP payload type of a mode-1 stream
  uint8_t salt_length;   // bytes of `salt` that count
  uint8_t salt[rtp_crypto_salt_bytes];
  uint8_t session_key_length;
  uint8_t session_salt_length;
  uint8_t tag_length;  // bytes: 10 HMAC_SHA1_80, 4 HMAC_SHA1_32
  // Options no builder sets; they still count when records are compared.
  uint8_t option_byte;
  uint8_t option_flag;
  uint16_t option_value16;
  uint32_t option_value32;
};

// Sets the defaults of `mode` (0, 1 or 2); every mode clears the key, the salt
// and the payload type; another mode sets only those and the mode. Returns 0.
int rtp_crypto_params_init(rtp_crypto_params* record, uint32_t mode);
void rtp_crypto_params_clear(rtp_crypto_params* record);
// Copies every field; of the key and the salt only the bytes their lengths
// name (at most 32 each); the rest of the destination arrays keeps its bytes.
void rtp_crypto_params_copy(rtp_crypto_params* to, const rtp_crypto_params* from);
// Compares what the mode uses: mode 1 the key and payload fields, mode 2 the
// SRTP fields, salt and key (and the option values when the option flag is 1);
// other modes are equal whenever the modes are.
bool rtp_crypto_params_equal(const rtp_crypto_params* a, const rtp_crypto_params* b);
bool rtp_crypto_params_is_enabled(const rtp_crypto_params* record);

// The first 16 key bytes as upper-case hex, or "unencrypted" for a null record
// or mode 0, cut to `size`. A null buffer writes into a per-thread buffer of
// 256 characters. Returns the buffer written.
char* rtp_crypto_params_key_text(char* buffer, size_t size, const rtp_crypto_params* record);
// "not encrypted", or the payload type, key length and key bytes.
void rtp_crypto_params_html_status(TextBuffer* buffer, const rtp_crypto_params* record);
