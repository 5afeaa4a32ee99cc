// shared/sip_stack/sip_auth_state.h: the credentials a dialog or registration
// answers one kind of challenge (401 or 407) with.
// FIXME: a frame only: request parsing hands Authentication-Info here; the
// challenge, retry and header writing come with the authentication module.
// Threads: the SIP main thread.
#pragma once

class AuthState {
 public:
  // The value of an Authentication-Info header of a received message.
  void onAuthenticationInfo(const char* value);
};
