// shared/sip_stack/sip_authentication.cpp: see sip_authentication.h.
#include "shared/sip_stack/sip_authentication.h"

#include <cstring>

#include "shared/include/sip_stack.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "shared/sip_stack/sip_stack_internal.h"

// Manages the stack's fixed set of NTLM contexts, handing them out by credentials and counting
// their users. A state first looks for a matching context and acquires it, or else opens the first
// free one; release undoes either. A reference count of 0 is what marks a slot as free. An index
// past the end gives null, which ends the search loops.
Authentication* SipStack::authenticationAt(uint32_t index) const {
  return index < numAuthentications ? &authentications[index] : nullptr;
}

void Authentication::reset() {
  *this = Authentication{};
}

bool Authentication::open(const char* user, const char* password, uint32_t localAddress) {
  if (inUse() || user == nullptr || password == nullptr) return false;
  reset();
  char hostName[32];
  (void)print_typed_to_buffer(hostName, "%I", localAddress);
  // On refusal the count is still 0, so the slot remains free.
  if (NTLM_setCredentials(&credentials, user, password, hostName) != NTLM_OK) {
    sipLog(log_level_warning, "Unable to initialise NTLM handler");
    return false;
  }
  (void)copy_string_bounded(this->user, sizeof this->user, user);
  (void)copy_string_bounded(this->password, sizeof this->password, password);
  // Set last, once nothing can fail. This first reference belongs to the caller, who must not
  // acquire again.
  referenceCount = 1;
  return true;
}

void Authentication::acquire() {
  // An unused context stays at 0; counting it up would make a slot without credentials look taken.
  if (inUse()) ++referenceCount;
}

void Authentication::release(Authentication** link) {
  if (link == nullptr || *link == nullptr) return;
  Authentication* context = *link;
  *link = nullptr;
  if (context->referenceCount == 0) return;  // already unused: nothing to give back
  // With two links, the first release goes from 2 to 1 and keeps the session; the second reaches 0
  // and wipes the credentials.
  if (--context->referenceCount == 0) context->reset();
}

bool Authentication::matches(const char* userText, const char* passwordText) const {
  // The use check matters because a reset context has empty texts, which would equal empty
  // credentials.
  return inUse() && userText != nullptr && passwordText != nullptr &&
         std::strcmp(user, userText) == 0 && std::strcmp(password, passwordText) == 0;
}

bool Authentication::isReady(bool forRequest) const {
  if (!forRequest) return exchangeState == AUTHENTICATION_ESTABLISHED;
  if (!hasRealm) return false;
  if (exchangeState == AUTHENTICATION_INITIAL || exchangeState == AUTHENTICATION_ESTABLISHED)
    return true;
  // Negotiating or responding: after the first leg went out this is false until a challenge has
  // produced an answer.
  return responseReady != 0;
}

Authentication* findSharedAuthentication(const AuthState& state) {
  SipStack* stack = state.stack();
  if (stack == nullptr || state.user()[0] == '\0') return nullptr;
  for (uint32_t i = 0; Authentication* context = stack->authenticationAt(i); ++i)
    if (context->matches(state.user(), state.password())) return context;
  return nullptr;
}

Authentication* openSharedAuthentication(const AuthState& state) {
  SipStack* stack = state.stack();
  // Without a user name the context could never answer: keep it for one that can.
  if (stack == nullptr || state.user()[0] == '\0') return nullptr;
  for (uint32_t i = 0; Authentication* context = stack->authenticationAt(i); ++i) {
    if (context->inUse()) continue;
    // Only the first free slot is tried; if opening it fails, the search ends with null.
    return context->open(state.user(), state.password(), state.localAddress()) ? context : nullptr;
  }
  return nullptr;
}
