// shared/sip_stack/sip_tcp_send.h: the one way a dialog's message goes out on
// a TCP connection from the SIP main thread, which must never wait without
// bound for a peer that does not read.
// FIXME: this is a seam for the stack's shared TCP send helper (the one the
// stateless answers use); until it lands, the bytes go out with a short
// writable wait per chunk and a connection that cannot take them whole is
// shut down.
// Threads: the SIP main thread.
#pragma once
#include <cstdint>

// Bytes written; less than `length` means the message did not go out whole
// and the connection was shut down (its reader ends and its record goes).
uint32_t sip_tcp_send(int socket, const char* bytes, uint32_t length);
