/*
 * Holds the current delivery table and its context in two atomics and hands them out on request.
 * The built-in table forwards straight to the connection or registration it is given and ignores
 * the context, which matters only to a plugged-in table.
 */
#include "shared/sip_stack/sip_pdu_delivery.h"

#include <atomic>
#include <cstring>

#include "shared/misc/print_engine.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

// A call's dialog is named by its Call-ID and the far end's tag.
void connectionDialog(void*, const Connection& connection, const char** callId,
                      const char** remoteTag) {
  *callId = connection.callIdText();
  *remoteTag = connection.remoteTagText();
}

void registrationDialog(void*, const Registration& registration, const char** callId,
                        const char** remoteTag) {
  *callId = registration.callIdText();
  *remoteTag = registration.remoteTagText();
}

// Existing calls and new INVITEs alike reach the call's request handling.
void toConnection(void*, Connection& connection, const SipRoutedMessage& routed) {
  connection.handleRouted(routed);
}

void toRegistration(void*, Registration& registration, const SipRoutedMessage& routed) {
  registration.handleRouted(routed);
}

// The initialisers follow the member order of SipPduDelivery. The third and fifth slots have the
// same type, so the compiler would not notice them being swapped once they differ.
const SipPduDelivery kDialogs = {connectionDialog, registrationDialog, toConnection,
                                 toRegistration, toConnection};

// Never null: it starts at the built-in table, and the setter replaces null with it, so readers
// dereference without a check.
std::atomic<const SipPduDelivery*> delivery_table{&kDialogs};
std::atomic<void*> delivery_context{nullptr};

}  // namespace

void sip_pdu_delivery_set(const SipPduDelivery* table, void* context) {
  // Stored before the table, so a reader that acquires the new table and then loads the context
  // cannot get the older context.
  delivery_context.store(context, std::memory_order_release);
  delivery_table.store(table != nullptr ? table : &kDialogs, std::memory_order_release);
}

const SipPduDelivery& sip_pdu_delivery_table() {
  return *delivery_table.load(std::memory_order_acquire);
}

void* sip_pdu_delivery_context() { return delivery_context.load(std::memory_order_acquire); }
