// shared/misc/crypto_stub.h: the cryptography back-end of the SIP stack's TLS
// and NTLM code. No cryptography library is linked, so every entry point answers
// failure or does nothing; callers are written to fall back on those answers.
// The one working entry point is crypto_random_bytes.
// Threads: any thread; nothing here keeps state.
#pragma once
#include <cstddef>
#include <cstdint>

// Opaque handles of the library these entry points stand in for. Nothing ever
// creates one, so callers only ever hold null.
struct crypto_stub_bio;
struct crypto_stub_bio_method;
struct crypto_stub_tls_session;
struct crypto_stub_des_key_schedule {
  uint32_t words[32];
};
struct crypto_stub_rc4_key {
  uint32_t x, y;
  uint32_t data[256];
};

// Control codes that callers pass to crypto_stub_bio_ctrl.
constexpr int crypto_stub_bio_ctrl_flush = 11;
constexpr int crypto_stub_bio_ctrl_set_eof_return = 130;

// The side of the TLS handshake; 0: neither (callers compare with 2).
int crypto_stub_tls_role(const crypto_stub_tls_session* session);

// Buffered I/O chains (the Base64 path of NTLM). Creation and the methods give
// null; reads and writes move nothing.
const crypto_stub_bio_method* crypto_stub_bio_s_mem();
const crypto_stub_bio_method* crypto_stub_bio_f_base64();
crypto_stub_bio* crypto_stub_bio_new(const crypto_stub_bio_method* method);
crypto_stub_bio* crypto_stub_bio_push(crypto_stub_bio* filter, crypto_stub_bio* next);
int crypto_stub_bio_write(crypto_stub_bio* bio, const void* data, int length);
int crypto_stub_bio_puts(crypto_stub_bio* bio, const char* text);
int crypto_stub_bio_read(crypto_stub_bio* bio, void* data, int length);
long crypto_stub_bio_ctrl(crypto_stub_bio* bio, int command, long argument, void* pointer);
void crypto_stub_bio_free_all(crypto_stub_bio* bio);

// DES and RC4 (the NTLM response and session key): no output is written.
int crypto_stub_des_set_key(const uint8_t key[8], crypto_stub_des_key_schedule* schedule);
void crypto_stub_des_set_odd_parity(uint8_t key[8]);
void crypto_stub_des_ecb_encrypt(const uint8_t input[8], uint8_t output[8],
                                 const crypto_stub_des_key_schedule* schedule, int encrypt);
void crypto_stub_rc4_set_key(crypto_stub_rc4_key* key, int length, const uint8_t* data);
void crypto_stub_rc4(crypto_stub_rc4_key* key, size_t length, const uint8_t* input,
                     uint8_t* output);

// Fills the buffer from the platform's random source (platform/random.h).
// Returns 1: the source cannot fail short.
int crypto_random_bytes(uint8_t* buffer, size_t length);
