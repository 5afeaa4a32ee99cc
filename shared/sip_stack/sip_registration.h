// shared/sip_stack/sip_registration.h: one slot of the stack's registration
// table (registering the local user with a registrar, or publishing presence).
// FIXME: this is the registration's frame: activation, handles, dispatch,
// stale messages and destruction. REGISTER itself, its timer and its routes are
// not here yet; MSG_REGISTER is read and dropped.
// Threads: activate runs on the allocating thread under "&registrationTableMutex"
// for an inactive slot only; everything else on the SIP main thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

struct SipQueueMessage;

class Registration {
 public:
  static constexpr size_t identity_bytes = 257;

  void init(uint16_t index, SipStack* stack);
  bool activate(const SipTransport& transport, uint32_t presenceMode);

  RegistrationHandle handle() const;
  bool isActive() const { return active.load(std::memory_order_acquire); }
  bool isCurrent(uint32_t destination) const;
  bool inPresenceMode() const { return presenceMode; }
  // The identity it is registered under; empty while not registered.
  const char* identity() const { return registeredIdentity; }
  // What a request received for the registration is read against: its
  // transport, and its user address (user, host and port) as the contact.
  // FIXME: the user address is filled by MSG_REGISTER with the registration.
  const SipTransport& registrationTransport() const { return transport; }
  const SipUri& userAddressUri() const { return userAddress; }

  void handleMessage(SipQueueMessage& message);
  void handleStaleMessage(SipQueueMessage& message);
  // Frees the slot and tells the application (slot 27).
  void destroy();
  void statusText(TextBuffer* buffer) const;

 private:
  uint16_t index = 0;
  std::atomic<uint16_t> generation{0};
  std::atomic<bool> active{false};
  SipStack* stack = nullptr;
  bool presenceMode = false;
  SipTransport transport;
  char registeredIdentity[identity_bytes] = {};
  SipUri userAddress;
};
