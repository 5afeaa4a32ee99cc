/*
 * Hands out contexts from a fixed pool and offers the per-packet calls that take them. Init
 * allocates one array and links each entry into a list; create pops an entry and destroy appends
 * it again, so the list holds the contexts that are free. Shutdown succeeds only when all of them
 * are back. The configure, update, encrypt and decrypt calls check their pointers, log what is
 * wrong, and leave the packet bytes unchanged.
 */
#include "shared/encryption_support/host_rtp_encryption.h"

#include <atomic>
#include <new>

#include "shared/misc/log_output.h"

namespace {

// The array owns the memory, while the list only links the nodes inside it. The created flag tells
// whether both may be used.
struct context_pool {
  List list;
  host_rtp_encryption_context* contexts = nullptr;
  uint32_t count = 0;
  std::atomic<bool> created{false};
};

context_pool& pool() {
  static context_pool instance;
  return instance;
}

// Category -1: these messages pass every filter.
void report(const char* message) {
  log_output_print_typed(-1, log_level_error, "%s", message);
}

}  // namespace

bool host_rtp_encryption_init(uint32_t count) {
  context_pool& state = pool();
  // A second init would replace an array whose nodes are still linked, so it is refused until
  // shutdown has run.
  if (state.created.load()) return false;
  state.contexts = new (std::nothrow) host_rtp_encryption_context[count];
  if (state.contexts == nullptr) {
    report("Failed To Allocate Host RTP Encryption Contexts");
    return false;
  }
  state.count = count;
  list_init(&state.list, __FILE__, __LINE__);
  for (uint32_t i = 0; i < count; ++i)
    list_append(&state.list, &state.contexts[i].node, &state.contexts[i]);
  // Set last, so that create does not pop from a list that is still being built.
  state.created.store(true);
  return true;
}

bool host_rtp_encryption_shutdown() {
  context_pool& state = pool();
  if (!state.created.load()) return true;
  // A list shorter than the pool means a context is still in use. With 3 of 4 back, this returns
  // false and frees nothing.
  if (static_cast<uint32_t>(state.list.count) != state.count) return false;
  // Cleared before the list is emptied, so later create calls return null. The nodes lie inside
  // the array, so they are unlinked before it is deleted.
  state.created.store(false);
  while (list_pop_front(&state.list) != nullptr) {
  }
  list_destroy(&state.list);
  delete[] state.contexts;
  state.contexts = nullptr;
  state.count = 0;
  return true;
}

host_rtp_encryption_context* host_rtp_encryption_create() {
  context_pool& state = pool();
  auto* context = state.created.load()
                      ? static_cast<host_rtp_encryption_context*>(list_pop_front(&state.list))
                      : nullptr;
  if (context == nullptr) report("Unable To Create A Host Encryption Context");
  return context;
}

// The context must come from host_rtp_encryption_create and go back once, because its single
// embedded node is what links it into the list.
void host_rtp_encryption_destroy(host_rtp_encryption_context* context) {
  if (context == nullptr) return;
  list_append(&pool().list, &context->node, context);
}

// Only the two pointers are tested; the record's contents are not read and nothing is stored in
// the context.
int host_rtp_encryption_configure(host_rtp_encryption_context* context,
                                  const rtp_crypto_params* record) {
  if (context == nullptr) {
    report("Invalid Encryption Context");
    return 0;
  }
  if (record == nullptr) {
    report("Invalid Encryption Configuration");
    return 0;
  }
  return 1;
}

int host_rtp_encryption_check_update(const host_rtp_encryption_context* context,
                                     const rtp_crypto_params* update,
                                     host_rtp_direction /*direction*/) {
  if (context == nullptr) {
    report("Invalid Encryption Context");
    return 0;
  }
  if (update == nullptr) {
    report("Invalid Encryption Update");
    return 0;
  }
  return 1;
}

uint32_t host_rtp_encryption_encrypt(uint8_t* packet, uint32_t length,
                                     host_rtp_encryption_context* context) {
  if (packet == nullptr) {
    report("Invalid Packet");
    return 0;
  }
  if (context == nullptr) {
    report("Invalid Encryption Context");
    return 0;
  }
  return length;  // no cipher: the packet leaves as it is
}

// Both outputs are written only after the checks pass, so on failure they keep their old values. A
// length of 0 also returns 0, the same value as a failure.
uint32_t host_rtp_encryption_decrypt(uint8_t* packet, uint32_t length,
                                     host_rtp_encryption_context* context, uint32_t* result_out,
                                     host_rtp_decrypt_status* status_out) {
  if (packet == nullptr) {
    report("Invalid Packet");
    return 0;
  }
  if (context == nullptr || result_out == nullptr) {
    report("Invalid Encryption Context");
    return 0;
  }
  *result_out = 0;
  if (status_out != nullptr) status_out->authentication_failed = 0;
  return length;
}
