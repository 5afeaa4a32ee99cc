// shared/sip_stack/sip_peer.h: who the far end is, read from its User-Agent or
// Server value, and the interop quirks the stack applies to known products.
// The kind, family and product codes are shared with the version parser
// (shared/capability_set/peer_codes.h).
// Threads: any; no state. Records belong to one request or one dialog.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/capability_set/peer_codes.h"

constexpr size_t peer_info_name_bytes = 32;
constexpr size_t peer_info_version_text_bytes = 16;

// The far end's classification. Value-initialise it (PeerInfo info{}) before
// the first classification: classifying writes only the fields a table row names.
struct PeerInfo {
  uint32_t kind;     // PeerKind
  uint32_t family;   // PeerFamily
  uint32_t product;  // PeerProduct
  // Dotted version packed one number per byte from the top, each at most 255.
  uint32_t version;
  char name[peer_info_name_bytes];                  // product name, when a row sets one
  char versionText[peer_info_version_text_bytes];  // the version as written, at most 15 characters
};

// Classifies a User-Agent (or Server) value by the first table row whose word
// starts the value, ignoring case. An unknown value leaves the record as it was.
void classifyPeerUserAgent(PeerInfo* peer, const char* userAgent);

// The leading run of digits, ".", "(" and ")" of `text` (at most 63 characters)
// packed as a version; its length goes to `length` when that is not null.
uint32_t readVersionRun(const char* text, size_t* length);

// Word n + 1 of a text whose words are separated by runs of blanks or tabs
// (n = 0 is the first word), and its length; null and 0 when there are fewer words.
const char* nthWord(const char* text, uint32_t n, size_t* length);

// What the stack does differently for a peer. Each flag is consulted where its
// comment says.
struct PeerQuirks {
  bool fast_update_id_in_user_agent;  // fast-update INFO: ";id=fast-update" in the User-Agent line
  bool retry_415_without_encryption;  // a 415 to an INVITE or an UPDATE with SDP is retried in clear
  bool fast_update_info_not_allowed;  // call set-up: the application is told not to send fast-update INFO
  bool refresh_with_reinvite;         // session refreshes use re-INVITE
  bool session_bandwidth_ct;          // SDP: "b=CT:" instead of "b=AS:"
  bool fixed_h264_answer;             // SDP: fixed H.264 and AAC payload numbers, no session bandwidth
  bool bfcp_never_connect;            // SDP: this side never opens the floor-control connection
  bool no_cif4;                       // SDP: no 4CIF picture size
  bool omit_disabled_lines;           // SDP: disabled media lines are left out
  bool session_timer_off_on_reinvite;  // session timer: off when refreshes use re-INVITE
  bool fast_update_timer_on_connect;  // call set-up: the fast-update timer starts at connect
  bool keep_update_refresh;           // session refresh: no fall-back to re-INVITE from UPDATE
};

// The quirks for a classified peer; all false for a null record or an unknown peer.
PeerQuirks peerQuirks(const PeerInfo* peer);
