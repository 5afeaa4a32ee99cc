/*
 * Sets up, copies, compares and prints the key record of an RTP stream. The mode drives
 * everything: it selects the row of defaults, the fields that count in a comparison, and whether
 * there is a key to print. Lengths are stored as given, even above the array size, and are cut to
 * 32 only where they bound access to the key or salt bytes. Records are plain memory passed in by
 * the caller, and the only storage kept here is a per-thread text buffer.
 */
#include "shared/encryption_support/rtp_crypto_params.h"

#include <algorithm>
#include <cstring>

#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"

namespace {

constexpr size_t key_text_static_bytes = 256;

// A stored length of 255 gives 32 here, so loops and memory calls bounded by this stay inside the
// array.
size_t key_bytes_of(const rtp_crypto_params* record) {
  return std::min<size_t>(record->key_length, rtp_crypto_key_bytes);
}
size_t salt_bytes_of(const rtp_crypto_params* record) {
  return std::min<size_t>(record->salt_length, rtp_crypto_salt_bytes);
}

// The lengths are compared first, so the byte count taken from one record holds for both. Lengths
// of 40 and 48 differ even if all 32 stored bytes match.
bool same_key(const rtp_crypto_params* a, const rtp_crypto_params* b) {
  return a->key_length == b->key_length && std::memcmp(a->key, b->key, key_bytes_of(a)) == 0;
}

}  // namespace

int rtp_crypto_params_init(rtp_crypto_params* record, uint32_t mode) {
  record->mode = mode;
  std::memset(record->key, 0, sizeof record->key);
  std::memset(record->salt, 0, sizeof record->salt);
  record->payload_type = 0;
  // The rows below fill these fields by position, so the two orders must stay in step. Mode 2
  // reads as authenticated 1, key 16, block 0, salt 14, session key 16, session salt 14 and tag
  // 10.
  struct defaults {
    uint32_t suite, authenticated;
    uint8_t key_length, block_length, salt_length, session_key_length, session_salt_length,
        tag_length;
  };
  static constexpr defaults by_mode[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},                                 // none
      {rtp_crypto_suite_keyed_payload, 0, 16, 16, 0, 0, 0, 0},  // keyed payload
      {rtp_crypto_suite_aes_cm, 1, 16, 0, 14, 16, 14, 10},      // SRTP
  };
  // The mode serves as the row index, so the rows must follow the order of rtp_crypto_mode. For a
  // mode of 3 or more, the suite, lengths and options keep their earlier values.
  if (mode >= std::size(by_mode)) return 0;
  const defaults& chosen = by_mode[mode];
  record->suite = chosen.suite;
  record->authenticated = chosen.authenticated;
  record->key_length = chosen.key_length;
  record->block_length = chosen.block_length;
  record->salt_length = chosen.salt_length;
  record->session_key_length = chosen.session_key_length;
  record->session_salt_length = chosen.session_salt_length;
  record->tag_length = chosen.tag_length;
  record->option_byte = 0;
  record->option_flag = 0;
  record->option_value16 = 0;
  record->option_value32 = 0;
  return 0;
}

// Row 0 is all zeros, so after this every field of the record is 0.
void rtp_crypto_params_clear(rtp_crypto_params* record) {
  rtp_crypto_params_init(record, rtp_crypto_mode_none);
}

void rtp_crypto_params_copy(rtp_crypto_params* to, const rtp_crypto_params* from) {
  // Copying a record onto itself would hand memcpy overlapping ranges, which is undefined.
  if (to == from) return;
  to->mode = from->mode;
  to->suite = from->suite;
  to->authenticated = from->authenticated;
  to->key_length = from->key_length;
  // The count is limited but the length field above is copied as it stands, so the copy still
  // compares equal to its source.
  std::memcpy(to->key, from->key, key_bytes_of(from));
  to->block_length = from->block_length;
  to->payload_type = from->payload_type;
  to->salt_length = from->salt_length;
  std::memcpy(to->salt, from->salt, salt_bytes_of(from));
  to->session_key_length = from->session_key_length;
  to->session_salt_length = from->session_salt_length;
  to->tag_length = from->tag_length;
  to->option_byte = from->option_byte;
  to->option_flag = from->option_flag;
  to->option_value16 = from->option_value16;
  to->option_value32 = from->option_value32;
}

bool rtp_crypto_params_equal(const rtp_crypto_params* a, const rtp_crypto_params* b) {
  if (a->mode != b->mode) return false;
  switch (a->mode) {
    case rtp_crypto_mode_keyed_payload:
      // The suite is not compared in this mode, while the payload type is, since the key is bound
      // to it.
      return a->block_length == b->block_length && a->payload_type == b->payload_type &&
             same_key(a, b);
    // Salt lengths are compared before the salt bytes, so the count from one record fits both. The
    // payload type and block length play no part: two SRTP records that differ only there are
    // equal.
    case rtp_crypto_mode_srtp:
      return a->suite == b->suite && a->authenticated == b->authenticated &&
             a->salt_length == b->salt_length && a->session_key_length == b->session_key_length &&
             a->session_salt_length == b->session_salt_length && a->tag_length == b->tag_length &&
             a->option_byte == b->option_byte &&
             std::memcmp(a->salt, b->salt, salt_bytes_of(a)) == 0 && same_key(a, b) &&
             a->option_flag == b->option_flag &&
             (a->option_flag != 1 ||
              (a->option_value16 == b->option_value16 && a->option_value32 == b->option_value32));
    default:
      return true;
  }
}

// Any mode other than 0 counts as enabled, including values that init has no defaults for.
bool rtp_crypto_params_is_enabled(const rtp_crypto_params* record) {
  return record->mode != rtp_crypto_mode_none;
}

char* rtp_crypto_params_key_text(char* buffer, size_t size, const rtp_crypto_params* record) {
  // Per thread, so two threads asking at once do not write one buffer.
  thread_local char shared_text[key_text_static_bytes];
  // The next call with a null buffer on the same thread overwrites this text, so a caller that
  // needs it longer must copy it.
  if (buffer == nullptr) {
    buffer = shared_text;
    size = sizeof shared_text;
  }
  if (record == nullptr || record->mode == rtp_crypto_mode_none) {
    copy_string_bounded(buffer, size, "unencrypted");
    return buffer;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  size_t written = 0;
  if (size > 0) buffer[0] = '\0';
  // Each byte needs two digits plus room for the terminator. A size of 10 yields 4 bytes: 8 digits
  // and the terminator, with 2 characters left, too few for another byte. All 16 bytes need a size
  // of 33. The written count never passes the size, so the subtraction cannot wrap.
  for (size_t i = 0; i < rtp_crypto_key_text_bytes && size - written >= 3; ++i) {
    buffer[written++] = digits[record->key[i] >> 4];
    buffer[written++] = digits[record->key[i] & 0xF];
    buffer[written] = '\0';
  }
  return buffer;
}

// Unlike the key text function, this one needs a non-null record.
void rtp_crypto_params_html_status(TextBuffer* buffer, const rtp_crypto_params* record) {
  if (record->mode == rtp_crypto_mode_none) {
    text_buffer_puts(buffer, "not encrypted");
    return;
  }
  text_buffer_print_typed(buffer, "payload %u, key (len %u) = ", record->payload_type,
                          record->key_length);
  // The length printed above is the stored one, but the bytes stop at 32: a length of 40 shows
  // "len 40" followed by 32 bytes.
  for (size_t i = 0; i < key_bytes_of(record); ++i)
    text_buffer_print_typed(buffer, "%02X", record->key[i]);
}
