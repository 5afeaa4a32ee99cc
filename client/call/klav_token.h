// client/call/klav_token.h: the presentation token (H.239): the user's start and stop of
// desktop sharing, the far end's grant, refusal and request, and whether the far end sends
// content.
// Threads: the user's actions on the main thread, the call-ups on the SIP main thread. Each
// flag is an atomic and each transition one compare-and-exchange, so that the two threads
// never act twice on one state; the far end's request and the start of sharing also hold
// "&token_mutex" (before "&kwe_media_mutex"), so that sharing never starts on a token the
// far end has taken. A request that ends our sharing posts WM_COMMAND 17 to the main window,
// which closes the sharing dialog.
#pragma once
#include <cstdint>

#include "shared/include/sip_stack.h"

// The user starts or stops sharing the desktop.
void klav_token_start_sharing();
void klav_token_stop_sharing();
// The main thread's start of sharing, on the grant's command: attaches the desktop source
// while the token is still ours, under the lock the far end's request takes; false, with
// nothing attached, when the far end has taken the token since.
bool klav_token_start_content();

// SipCallbacks slots 15 to 19.
int on_presentation_token_request(void* user, ConnectionHandle handle, uint8_t value);
int on_presentation_token_release(void* user, ConnectionHandle handle);
int on_presentation_token_grant(void* user, ConnectionHandle handle, uint8_t granted);
int on_content_channel_state(void* user, ConnectionHandle handle, uint8_t enabled);
int on_presentation_token_owner(void* user, ConnectionHandle handle, uint16_t owner);

bool klav_token_sharing();
bool klav_token_requested();
bool klav_token_give_up_pending();
bool klav_token_content_rx_enabled();

void klav_token_reset_for_tests();
