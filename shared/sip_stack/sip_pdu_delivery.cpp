#include "shared/sip_stack/sip_pdu_delivery.h"

#include <atomic>
#include <cstring>

#include "shared/misc/print_engine.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

// What the stand-in remembers of the INVITE a connection took.
struct StandInCall {
  ConnectionHandle handle = sip_no_connection;
  char callId[129] = {};
  char remoteTag[66] = {};
};
// Connections beyond this index are kept busy but not remembered.
constexpr uint32_t kStandInSlots = 64;
StandInCall stand_in_calls[kStandInSlots];

// The value of the first header `id` (full or compact name), or null.
const char* findHeader(const Rfc822State& message, SipHeaderId id) {
  const HeaderText* items = message.headerItems();
  for (uint32_t i = 1; i < message.itemCount(); ++i)
    if (sip_header_matches(items[i].name, id)) return items[i].value;
  return nullptr;
}

void copyTag(const char* value, char* tag, size_t size) {
  tag[0] = '\0';
  if (value == nullptr) return;
  const char* start = strcasestr(value, "tag=");
  if (start == nullptr) return;
  start += 4;
  size_t length = std::strcspn(start, ";");
  if (length >= size) length = size - 1;
  std::memcpy(tag, start, length);
  tag[length] = '\0';
}

// A call this side placed has its own dialog; an incoming one is still the
// stand-in's.
void connectionDialog(void*, const Connection& connection, const char** callId,
                      const char** remoteTag) {
  *callId = connection.callIdText();
  *remoteTag = connection.remoteTagText();
  if (connection.callIdText()[0] != '\0') return;
  *callId = "";
  *remoteTag = "";
  uint32_t slot = connection.slotIndex();
  if (slot >= kStandInSlots || stand_in_calls[slot].handle != connection.handle()) return;
  *callId = stand_in_calls[slot].callId;
  *remoteTag = stand_in_calls[slot].remoteTag;
}

void standInRegistrationDialog(void*, const Registration&, const char** callId,
                               const char** remoteTag) {
  *callId = "";
  *remoteTag = "";
}

void toConnection(void*, Connection& connection, const SipRoutedMessage& routed) {
  connection.handleRouted(routed);
}

void standInToRegistration(void*, Registration&, const SipRoutedMessage&) {
  sipLog(log_level_trace, "Registration has no dialog to take the message");
}

void standInNewInvite(void*, Connection& connection, const SipRoutedMessage& routed) {
  uint32_t slot = connection.slotIndex();
  if (slot >= kStandInSlots) return;
  StandInCall& call = stand_in_calls[slot];
  call.handle = connection.handle();
  const char* callId = findHeader(*routed.message, SIP_HEADER_CALL_ID);
  print_to_buffer(call.callId, sizeof call.callId, "%s", callId != nullptr ? callId : "");
  const char* from = findHeader(*routed.message, SIP_HEADER_FROM);
  copyTag(from, call.remoteTag, sizeof call.remoteTag);
}

// FIXME: a new INVITE gets the stand-in's treatment until the incoming side of
// the dialog answers it.
const SipPduDelivery kStandIn = {connectionDialog, standInRegistrationDialog, toConnection,
                                 standInToRegistration, standInNewInvite};

std::atomic<const SipPduDelivery*> delivery_table{&kStandIn};
std::atomic<void*> delivery_context{nullptr};

}  // namespace

void sip_pdu_delivery_set(const SipPduDelivery* table, void* context) {
  delivery_context.store(context, std::memory_order_release);
  delivery_table.store(table != nullptr ? table : &kStandIn, std::memory_order_release);
}

const SipPduDelivery& sip_pdu_delivery_table() {
  return *delivery_table.load(std::memory_order_acquire);
}

void* sip_pdu_delivery_context() { return delivery_context.load(std::memory_order_acquire); }
