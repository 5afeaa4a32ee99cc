// shared/sip_stack/sip_message_log.h: the label under which a SIP message is
// handed to the application's message logging function.
// Threads: any; no state.
#pragma once

#include "shared/include/sip_stack.h"

// Copies at most 40 characters of `summary` (the "%u %s" status of a response
// or the method of a request) into record->label, each character that is not a
// letter or digit written as "_". A null summary gives an empty label.
void messageLogLabel(SipMessageLogRecord* record, const char* summary);
