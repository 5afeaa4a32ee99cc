// tests/shared/sip_stack/sip_delivery_recorder.h: a delivery table for routing
// tests. Routed messages become texts ("to c0010002 INFO 7", "invite
// c0010002 call@x", "registration 40010000 OPTIONS 1") that any thread can wait
// for; tests name the Call-ID and remote tag each connection's dialog has.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_rfc822_state.h"

// Receives routed SIP messages and turns each into a line of text. The constructor installs a
// static function table with this object as context; the router's calls come back through that
// pointer, pass through record, and end in add, which appends the text and the CSeq number under
// the mutex and wakes the waiters. In the other direction, connectionDialog hands out the dialog
// that a test set beforehand with setDialog. One mutex guards the events, the numbers and the
// dialogs.
class DeliveryRecorder {
 public:
  struct Dialog {
    std::string callId;
    std::string remoteTag;
  };

  DeliveryRecorder() { sip_pdu_delivery_set(&kTable, this); }
  // The table has to be taken out here: it was installed with a pointer to this object, whose
  // members are destroyed right after this body.
  ~DeliveryRecorder() { sip_pdu_delivery_set(nullptr, nullptr); }
  DeliveryRecorder(const DeliveryRecorder&) = delete;
  DeliveryRecorder& operator=(const DeliveryRecorder&) = delete;

  void setDialog(ConnectionHandle handle, Dialog dialog) {
    std::lock_guard lock(mutex_);
    dialogs_[handle] = std::move(dialog);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (bounded in real time: only a failing test waits that long) until
  // `count` events were recorded.
  bool waitForCount(size_t count) {
    std::unique_lock lock(mutex_);
    // The count is tested under the lock before sleeping, so events recorded earlier satisfy it at
    // once; false means the time ran out.
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return events_.size() >= count; });
  }
  // The CSeq numbers of the messages routed to connections, in order.
  std::vector<uint32_t> routedSequence() {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

  static std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
  }

 private:
  static const char* header(const Rfc822State& message, const char* name) {
    // Item 0 is the start line, so the search begins at 1. A missing header gives an empty text,
    // not null, which strtoul in record reads as 0.
    for (uint32_t i = 1; i < message.itemCount(); ++i)
      if (strcasecmp(message.headerItems()[i].name, name) == 0)
        return message.headerItems()[i].value;
    return "";
  }
  void add(std::string event, uint32_t cseq) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    sequence_.push_back(cseq);
    changed_.notify_all();
  }
  static void record(void* context, const char* kind, uint32_t handle, const SipRoutedMessage& routed) {
    const Rfc822State& message = *routed.message;
    uint32_t cseq = static_cast<uint32_t>(std::strtoul(header(message, "CSeq"), nullptr, 10));
    // For a response the status stands in the value of item 0, so a start line of SIP/2.0 200 OK
    // is recorded as 200; for a request the name is already the method.
    std::string method = routed.isResponse ? message.headerItems()[0].value : message.headerItems()[0].name;
    static_cast<DeliveryRecorder*>(context)->add(
        std::string(kind) + " " + hex(handle) + " " + method.substr(0, method.find(' ')) + " " +
            std::to_string(cseq),
        cseq);
  }
  static void connectionDialog(void* context, const Connection& connection, const char** callId,
                               const char** remoteTag) {
    auto* self = static_cast<DeliveryRecorder*>(context);
    std::lock_guard lock(self->mutex_);
    // The pointers handed out lead into the stored strings and outlive the lock; a later setDialog
    // for the same handle replaces those strings.
    auto found = self->dialogs_.find(connection.handle());
    *callId = found != self->dialogs_.end() ? found->second.callId.c_str() : "";
    *remoteTag = found != self->dialogs_.end() ? found->second.remoteTag.c_str() : "";
  }
  static void registrationDialog(void*, const Registration&, const char** callId,
                                 const char** remoteTag) {
    *callId = "";
    *remoteTag = "";
  }
  static void toConnection(void* context, Connection& connection, const SipRoutedMessage& routed) {
    record(context, "to", connection.handle(), routed);
  }
  static void toRegistration(void* context, Registration& registration,
                             const SipRoutedMessage& routed) {
    record(context, "registration", registration.handle(), routed);
  }
  static void newInvite(void* context, Connection& connection, const SipRoutedMessage& routed) {
    record(context, "invite", connection.handle(), routed);
  }
  // Filled by position, so the order must follow the fields of SipPduDelivery.
  static constexpr SipPduDelivery kTable = {connectionDialog, registrationDialog, toConnection,
                                            toRegistration, newInvite};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<uint32_t> sequence_;
  std::map<ConnectionHandle, Dialog> dialogs_;
};
