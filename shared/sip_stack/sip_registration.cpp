#include "shared/sip_stack/sip_registration.h"

#include <variant>

#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"

void Registration::init(uint16_t slot, SipStack* owner) {
  index = slot;
  stack = owner;
  generation.store(1, std::memory_order_relaxed);
  presenceMode = false;
  initSipTransport(&transport);
  registeredIdentity[0] = '\0';
  initSipUri(&userAddress, defaultSipPort(transport));
}

bool Registration::activate(const SipTransport& registrationTransport, uint32_t presence) {
  generation.store(static_cast<uint16_t>(
                       sip_next_generation(generation.load(std::memory_order_relaxed))),
                   std::memory_order_relaxed);
  copySipTransport(&transport, registrationTransport);
  presenceMode = presence != 0;
  registeredIdentity[0] = '\0';
  initSipUri(&userAddress, defaultSipPort(transport));
  userAddress.transport = transport;
  active.store(true, std::memory_order_release);
  return true;
}

RegistrationHandle Registration::handle() const {
  return sip_registration_handle(generation.load(std::memory_order_relaxed), index);
}

bool Registration::isCurrent(uint32_t destination) const {
  if (!isActive()) return false;
  return destination == handle() || sip_handle_generation(destination) == 0;
}

void Registration::handleMessage(SipQueueMessage& message) {
  switch (message.code) {
    case MSG_REGISTRATION_DESTROY:
      destroy();
      break;
    case MSG_REGISTER:
      // FIXME: REGISTER and its refresh timer come with the registration.
      break;
    default:
      if (sip_message_top_byte(message.code) == SIP_TIMER_REGISTRATION ||
          sip_message_top_byte(message.code) == 0x32000000 ||
          sip_message_top_byte(message.code) == 0x34000000)
        break;  // FIXME: timers and worker answers of the registration
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
  }
}

void Registration::handleStaleMessage(SipQueueMessage& message) {
  if (message.code == MSG_OPEN_CONN_TCP_SOCKET_RESP)
    sipLog(log_level_trace, "Closing registration due to stale message");
  message.fields.emplace<NoFields>();
}

void Registration::destroy() {
  if (!isActive()) return;
  RegistrationHandle dead = handle();
  registeredIdentity[0] = '\0';
  presenceMode = false;
  {
    debug_pthread_scoped_lock lock(&stack->registrationTableLock(), __FILE__, __LINE__);
    active.store(false, std::memory_order_release);
  }
  sipCallback(*stack, &SipCallbacks::registrationDestroyed, dead);
}

void Registration::statusText(TextBuffer* buffer) const {
  if (!isActive()) return;
  text_buffer_printf(buffer, "Registration %x: %s<br>", handle(),
                     presenceMode ? "presence" : "registration");
}
