// shared/sip_stack/sip_authentication.h: the answers to one kind of challenge
// (401 or 407) of a dialog or registration.
// FIXME: a frame only: bound to the stack and reset; Digest, Basic and NTLM
// come with the authentication module.
// Threads: the SIP main thread.
#pragma once

class SipStack;

class Authentication {
 public:
  void init(SipStack*) { reset(); }
  void reset() {}
};
