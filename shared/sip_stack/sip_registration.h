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
struct TextBuffer;

// What the presence steps publish: availability and activity, each a value
// and its description.
struct RegistrationPresence {
  uint32_t activity = 400;
  char activityText[64] = "Active";
  uint32_t availability = 300;
  char availabilityText[64] = "online";
};

// A registration is refreshed this long before it expires, and never asks for
// a refresh sooner than the minimum expiry allows.
constexpr uint32_t registration_minimum_expires_seconds = 30;
constexpr uint64_t registration_refresh_lead_ms = 10000;
// Milliseconds from a REGISTER's answer to its refresh, for an expiry in
// seconds (computed in 64 bits: an expiry of days does not wrap).
[[nodiscard]] uint64_t registrationKeepaliveDelayMs(uint32_t expiresSeconds);
// The detail reported with a lost registration: the Retry-After for the codes
// whose Retry-After means "try again then", else 0.
[[nodiscard]] uint32_t registrationFailureDetail(uint32_t code, uint32_t retryAfterSeconds);
// The presence steps, in the order a registered presence identity takes them.
enum RegistrationPresenceStep : uint8_t {
  REGISTRATION_PRESENCE_NONE = 0,
  REGISTRATION_PRESENCE_SUBSCRIBE = 1,      // SUBSCRIBE to the roaming access-control list
  REGISTRATION_PRESENCE_PUBLISH = 2,        // SERVICE with setPresence
  REGISTRATION_PRESENCE_ACCESS_RIGHTS = 3,  // SERVICE with setACE
};
// What the server offered and what has been done so far.
struct RegistrationPresenceFlags {
  bool offersPresence = false;
  bool offersAccessList = false;
  bool subscribed = false;
  bool accessNotifySeen = false;
  bool presencePublished = false;
  bool accessRightsPublished = false;
};
// The step to start after a success; NONE when there is none or when it is
// the step already in progress.
[[nodiscard]] RegistrationPresenceStep registrationNextPresenceStep(
    const RegistrationPresenceFlags& flags, RegistrationPresenceStep inProgress);
// The SOAP bodies of the presence steps, each line ended by CR LF, appended
// to `buffer`; false when the body did not fit. The identity and the texts
// are XML-escaped.
[[nodiscard]] bool registrationPresenceBody(TextBuffer* buffer, const char* identity,
                                            const RegistrationPresence& presence);
[[nodiscard]] bool registrationAccessRightsBody(TextBuffer* buffer, uint32_t deltaNum);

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
