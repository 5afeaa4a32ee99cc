// shared/sip_stack/sip_auth_state.cpp: see sip_auth_state.h.
#include "shared/sip_stack/sip_auth_state.h"

void AuthState::onAuthenticationInfo(const char* value) {
  (void)value;  // FIXME: read by the authentication module.
}
