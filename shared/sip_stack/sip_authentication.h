// shared/sip_stack/sip_authentication.h: the shared NTLM security contexts.
// NTLM sessions belong to a user and password, not to a dialog: the stack
// holds one context per registration slot, and every dialog or registration
// with the same credentials links to the same one (reference counted). An
// AuthState fills its realm, state and gssapi-data as challenges come.
// Threads: the SIP main thread only; nothing is locked.
// Ownership: the stack owns the contexts; an AuthState holds a counted link
// and gives it back with Authentication::release(&link).
#pragma once
#include <cstdint>

#include "shared/sip_stack/sip_auth_challenge.h"
#include "shared/sip_stack/sip_ntlm.h"

class SipStack;
class AuthState;

// User name and password sizes of a shared context and of an AuthState: the
// same, so that a context matches the credentials it was opened with.
constexpr size_t auth_user_bytes = 257;
constexpr size_t auth_password_bytes = 65;

enum AuthenticationState : uint32_t {
  AUTHENTICATION_INITIAL = 0,      // challenge received; empty gssapi-data goes next
  AUTHENTICATION_NEGOTIATING = 1,  // that request went out
  AUTHENTICATION_RESPONDING = 2,   // the answer went out, or the exchange failed
  AUTHENTICATION_ESTABLISHED = 3,  // Authentication-Info received: requests are signed
};

class Authentication {
 public:
  void init(SipStack*) { reset(); }
  // Unused, every text cleared, cnum 1, state initial.
  void reset();

  // Only when unused: opens the context for these credentials with a count
  // of 1. False when in use or when the NTLM layer refuses the credentials
  // ("Unable to initialise NTLM handler").
  [[nodiscard]] bool open(const char* user, const char* password, uint32_t localAddress);
  void acquire();
  // Drops the link's reference and clears the link; the last one resets the
  // context. A null link does nothing.
  static void release(Authentication** link);

  [[nodiscard]] bool matches(const char* user, const char* password) const;
  // Without forRequest: established. With it: a realm is known and the
  // context can write its next gssapi-data (initial or established state, or
  // a computed answer).
  [[nodiscard]] bool isReady(bool forRequest) const;

  bool inUse() const { return referenceCount != 0; }
  uint32_t references() const { return referenceCount; }
  AuthenticationState state() const { return exchangeState; }
  bool responseIsReady() const { return responseReady != 0; }
  uint32_t signatureCount() const { return cnum; }
  const char* gssapiData() const { return gssapi; }

 private:
  friend class AuthState;

  uint32_t referenceCount = 0;
  char user[auth_user_bytes] = {};
  char password[auth_password_bytes] = {};
  char realm[auth_realm_bytes] = {};
  char targetname[auth_targetname_bytes] = {};
  char opaque[auth_opaque_bytes] = {};
  uint8_t hasOpaque = 0;
  uint8_t hasRealm = 0;
  uint32_t cnum = 1;
  uint8_t qopOffers = 0;
  uint8_t version = 0;
  char gssapi[auth_gssapi_data_bytes] = {};  // the NTLM data to send next, base64
  uint8_t responseReady = 0;
  AuthenticationState exchangeState = AUTHENTICATION_INITIAL;
  NtlmCredentials credentials = {};
};

// The first context of the state's stack in use with the state's user (not
// empty) and password, or null.
Authentication* findSharedAuthentication(const AuthState& state);
// The first unused context, opened with the state's credentials and local
// address; null when none is free, the state has no user name, or opening fails.
Authentication* openSharedAuthentication(const AuthState& state);
