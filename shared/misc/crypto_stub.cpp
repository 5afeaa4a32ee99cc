/*
 * Gives inert answers for a TLS, BIO, DES and RC4 interface: those calls return null or 0, or do
 * nothing, and ignore their arguments. The exception is crypto_random_bytes, which fills its
 * buffer from the platform's random source.
 */
#include "shared/misc/crypto_stub.h"

#include "platform/random.h"

int crypto_stub_tls_role(const crypto_stub_tls_session*) { return 0; }

const crypto_stub_bio_method* crypto_stub_bio_s_mem() { return nullptr; }
const crypto_stub_bio_method* crypto_stub_bio_f_base64() { return nullptr; }
crypto_stub_bio* crypto_stub_bio_new(const crypto_stub_bio_method*) { return nullptr; }
crypto_stub_bio* crypto_stub_bio_push(crypto_stub_bio*, crypto_stub_bio*) { return nullptr; }
int crypto_stub_bio_write(crypto_stub_bio*, const void*, int) { return 0; }
int crypto_stub_bio_puts(crypto_stub_bio*, const char*) { return 0; }
int crypto_stub_bio_read(crypto_stub_bio*, void*, int) { return 0; }
long crypto_stub_bio_ctrl(crypto_stub_bio*, int, long, void*) { return 0; }
// Nothing to release, since crypto_stub_bio_new hands out no object.
void crypto_stub_bio_free_all(crypto_stub_bio*) {}

int crypto_stub_des_set_key(const uint8_t*, crypto_stub_des_key_schedule*) { return 0; }
void crypto_stub_des_set_odd_parity(uint8_t*) {}
// The output buffer is not written: the caller finds in it what was there before. The same holds
// for crypto_stub_rc4.
void crypto_stub_des_ecb_encrypt(const uint8_t*, uint8_t*, const crypto_stub_des_key_schedule*,
                                 int) {}
void crypto_stub_rc4_set_key(crypto_stub_rc4_key*, int, const uint8_t*) {}
void crypto_stub_rc4(crypto_stub_rc4_key*, size_t, const uint8_t*, uint8_t*) {}

// The session key of NTLM comes from here, so it must be unpredictable: the
// kernel's source, never a seeded pseudo-random generator.
int crypto_random_bytes(uint8_t* buffer, size_t length) {
  platform_random_bytes(buffer, length);
  return 1;
}
