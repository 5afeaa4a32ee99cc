// The session during a call: the application's capabilities (answers held
// until they come, an UPDATE with a new offer), the session timer and its
// refreshes (UPDATE or re-INVITE), the retry of a refused offer (491), and the
// INFO and NOTIFY requests the application asks for.
#include <cstring>

#include "platform/random.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/timer/timer.h"

namespace {

// A new offer waits this long, so that several capability changes in a row
// make one UPDATE.
constexpr uint64_t kUpdateDelayMs = 750;
// The argument of the delay timer that sends that UPDATE; any other argument
// is the kind of a request to send again after a 491.
constexpr uint32_t kDelayedUpdate = 0;

// RFC 3261 14.1: the side that made the Call-ID waits 2.1 to 4 s before it
// tries again, the other side 0 to 2 s, both in units of 10 ms.
uint64_t requestPendingDelayMs(bool ownsCallId) {
  const uint32_t steps = platform_random_u32() % (ownsCallId ? 190u : 201u);
  return ownsCallId ? 2100 + 10ull * steps : 10ull * steps;
}

// The INFO and NOTIFY requests the API asks for.
struct InDialogRequest {
  uint32_t code;
  uint32_t type;
  void (*fill)(const SipMessageFields& fields, InfoPayload* payload);
};

uint8_t byteOf(const SipMessageFields& fields) {
  const auto* value = std::get_if<ByteFields>(&fields);
  return value != nullptr ? value->value : 0;
}
uint32_t wordOf(const SipMessageFields& fields) {
  const auto* value = std::get_if<WordFields>(&fields);
  return value != nullptr ? value->value : 0;
}

constexpr InDialogRequest kInDialogRequests[] = {
    {MSG_FASTUPDATEREQUEST, TRANSACTION_INFO_FAST_UPDATE,
     [](const SipMessageFields& f, InfoPayload* p) { p->stream = byteOf(f); }},
    {MSG_REQUEST_H239_PRESENTATION_TOKEN, TRANSACTION_INFO_H239,
     [](const SipMessageFields& f, InfoPayload* p) {
       p->h239Message = H239_MESSAGE_REQUEST;
       p->h239Value = byteOf(f);
     }},
    {MSG_RELEASE_H239_PRESENTATION_TOKEN, TRANSACTION_INFO_H239,
     [](const SipMessageFields&, InfoPayload* p) {
       p->h239Message = H239_MESSAGE_RELEASE;
       p->h239Value = 0;
     }},
    {MSG_GRANT_H239_PRESENTATION_TOKEN, TRANSACTION_INFO_H239,
     [](const SipMessageFields& f, InfoPayload* p) {
       p->h239Message = H239_MESSAGE_GRANT_REQUEST;
       p->h239Value = byteOf(f) != 0 ? 1 : 0;
     }},
    {MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER, TRANSACTION_INFO_H239,
     [](const SipMessageFields& f, InfoPayload* p) {
       p->h239Message = H239_MESSAGE_INDICATE_OWNER;
       p->h239Value = wordOf(f) & 0xFFFF;
     }},
    {MSG_H239_LOGICAL_CHANNEL, TRANSACTION_INFO_H239,
     [](const SipMessageFields& f, InfoPayload* p) {
       p->h239Message = H239_MESSAGE_CHANNEL_STATE;
       p->h239Value = byteOf(f) != 0 ? 1 : 0;
     }},
    {MSG_DTMF, TRANSACTION_INFO_DTMF,
     [](const SipMessageFields& f, InfoPayload* p) {
       if (const auto* dtmf = std::get_if<DtmfFields>(&f)) {
         p->dtmfKey = static_cast<char>(dtmf->digit);
         p->dtmfDurationMs = dtmf->duration;
       }
     }},
    {MSG_PROPRIETRYFLOWCONTROL, TRANSACTION_INFO_FLOW_CONTROL,
     [](const SipMessageFields& f, InfoPayload* p) {
       if (const auto* flow = std::get_if<FlowControlFields>(&f)) {
         p->stream = flow->content;
         p->restricted = flow->restrict;
         p->bitRate = flow->bitRate;
       }
     }},
    {MSG_REFER_PROGRESS, TRANSACTION_NOTIFY,
     [](const SipMessageFields& f, InfoPayload* p) { p->notifyStatus = wordOf(f); }},
};

}  // namespace

// --- Capabilities from the application ---

void Connection::handleLocalCapabilities(LocalCapabilitiesFields& fields) {
  localCapabilities = std::move(fields.localCapabilities);
  localAnswerCapabilities = std::move(fields.localAnswerCapabilities);
  localCameraControl = fields.localCameraControl;
  maxTransmitBitRate = fields.maxTransmitBitRate;
  maxReceiveBitRate = fields.maxReceiveBitRate;
  for (size_t i = 0; i < 4; ++i) mediaPorts[i] = fields.mediaPorts[i];
  mediaAddress = fields.mediaAddress;
  if (farEndCameraControl == 0 && sdpSeen) {
    localCameraControl = 0;
    mediaPorts[2] = 0;
  }
  if (fields.keys) {
    for (uint32_t record : {0u, 2u, 4u, 6u})
      rtp_crypto_params_copy(&keys.records[record], &fields.keys->records[record]);
  }
  if (fields.participant) bfcp_participant_info_copy(&participant, &*fields.participant);
  if (!localCapabilities && failureReason == 0) failureReason = SIP_REASON_SERVER_ERROR;
  // Answers held for these capabilities go out whatever else the message
  // asks: an offer of the far end must not wait for ever behind our UPDATE.
  releasePendingAnswers();
  if (fields.sendUpdate != 0 && connected && isActive()) armUpdateTimer();
}

void Connection::handleOptions(OptionsFields& fields) {
  localCapabilities = std::move(fields.localCapabilities);
  localCameraControl = fields.localCameraControl;
  if (!localCapabilities && failureReason == 0) failureReason = SIP_REASON_SERVER_ERROR;
  releasePendingAnswers();
}

void Connection::armUpdateTimer() {
  updateDelayTimer.set(timer_now() + kUpdateDelayMs, stack, handle(), SIP_TIMER_UPDATE_DELAY,
                       kDelayedUpdate);
}

void Connection::onUpdateDelayTimer(const TimerFields& fields) {
  if (!updateDelayTimer.matches(fields.sequence) || !connected) return;
  if (fields.argument == kDelayedUpdate || fields.argument == TRANSACTION_UPDATE_WITH_SDP) {
    sendSdpUpdate();
    return;
  }
  startInDialogRequest(fields.argument, "Unable to send reINVITE due to lack of transit",
                       "Unable to send reINVITE due to invalid transit");
}

void Connection::sendSdpUpdate() {
  if (!connected) return;
  startInDialogRequest(TRANSACTION_UPDATE_WITH_SDP, "Unable to send UPDATE due to lack of transit",
                       "Unable to send UPDATE due to invalid transit");
}

// An UPDATE or re-INVITE of this side on the send transit; a request that
// cannot be started ends the call (reason 12).
bool Connection::startInDialogRequest(uint32_t type, const char* noTransit, const char* badTransit) {
  const ConnectionHandle self = handle();
  ClientTransaction* request = allocateClientTransaction(&clientTransactions, stack);
  const uint32_t transitId = sendTransitId();
  const Transit* transit = findTransit(transitId);
  if (request == nullptr || transit == nullptr) {
    sipLog(log_level_error, "%s", request == nullptr ? "Unable to create transaction" : noTransit);
    freeClient(request);
    close(12);
    return false;
  }
  const int32_t cseq = nextCSeq++;
  if (!request->start(type, transitTransport(transit, transport), self, cseq,
                      &Connection::sendClientRequest, stack, transitId, routeStateOf(*transit),
                      false)) {
    if (!stillCurrent(self)) return false;
    sipLog(log_level_error, "%s", badTransit);
    freeClient(request);
    close(12);
    return false;
  }
  return stillCurrent(self);
}

void Connection::handleUpdateAnswer(const Rfc822State* response, bool hasSdp) {
  const ConnectionHandle self = handle();
  if (response == nullptr || !hasSdp) {
    sipLog(log_level_warning, "No SDP in UPDATE response (or no UPDATE response)");
    return;
  }
  if (!analyseSdp(response, false)) return;
  sipCallback(*stack, &SipCallbacks::dtmfEvents, self, telephoneEvent,
              telephoneEvent != 0 ? mediaLines.telephone_event_payload : 0u);
  if (!stillCurrent(self)) return;
  deliverRemoteCapabilities(localCapabilities, 0);
  if (stillCurrent(self)) remoteCapabilitiesDelivered = true;
}

// A 491 to our re-INVITE or UPDATE with SDP: the offers crossed, the call
// stays and our offer goes again after RFC 3261 14.1's delay.
void Connection::retryAfterRequestPending(ClientTransaction* failed) {
  const ConnectionHandle self = handle();
  const uint32_t type = failed->transactionType();
  if (transactionTypeIsInvite(type)) {
    sendAckForFailure(failed->cseqNumber(), failed->branchText(), failed->transit());
    if (!stillCurrent(self)) return;
  }
  freeClient(failed);
  const uint64_t delay = requestPendingDelayMs(outgoing);
  sipLog(log_level_trace, "Request pending: %s again in %u ms", sip_method_name(type),
         static_cast<uint32_t>(delay));
  updateDelayTimer.set(timer_now() + delay, stack, self, SIP_TIMER_UPDATE_DELAY,
                       transactionTypeIsInvite(type) ? TRANSACTION_INVITE_WITH_SDP
                                                     : TRANSACTION_UPDATE_WITH_SDP);
  if (closing) close(closeReason);
}

// --- Session timer ---

// An UPDATE refresh the far end refused or never answered: refreshes use
// re-INVITE from now on, starting at once.
void Connection::refreshWithUpdateRefused(ClientTransaction* failed) {
  sipLog(log_level_trace, "Endpoint unable to process UPDATE Requests - switching to INVITEs");
  refreshWithInvite = true;
  freeClient(failed);
  if (closing) {
    close(closeReason);
    return;
  }
  if (connected) sessionRefresh();
}

void Connection::armSessionTimer() {
  if (sessionInterval < sip_minimum_session_expires) return;
  uint64_t delay = static_cast<uint64_t>(sessionInterval) * 1000;
  if (refresher == SIP_REFRESHER_THIS_SIDE) delay /= 2;
  sessionTimer.set(timer_now() + delay, stack, handle(), SIP_TIMER_SESSION, 0);
}

void Connection::onSessionTimer(const TimerFields& fields) {
  if (!sessionTimer.matches(fields.sequence) || !sessionTimerEnabled || !connected) return;
  if (peer.kind == PEER_AETHRA && refreshWithInvite) {
    sessionTimerEnabled = false;
    return;
  }
  sessionRefresh();
}

void Connection::sessionRefresh() {
  if (refresher == SIP_REFRESHER_FAR_SIDE) {
    sipLog(log_level_warning, "Ending call due to timeout of session timer");
    close(15);
    return;
  }
  const ConnectionHandle self = handle();
  const char* method = refreshWithInvite ? "INVITE" : "UPDATE";
  ClientTransaction* refresh = allocateClientTransaction(&clientTransactions, stack);
  if (refresh == nullptr) {
    sipLog(log_level_error, "Unable to create session timer %s transaction", method);
    close(12);
    return;
  }
  const uint32_t transitId = sendTransitId();
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    sipLog(log_level_error, "Unable to create session timer %s transaction due to lack of route",
           method);
    freeClient(refresh);
    close(12);
    return;
  }
  armSessionTimer();
  const int32_t cseq = nextCSeq++;
  if (!refresh->start(refreshWithInvite ? TRANSACTION_INVITE_WITH_SDP : TRANSACTION_UPDATE,
                      transitTransport(transit, transport), self, cseq,
                      &Connection::sendClientRequest, stack, transitId, routeStateOf(*transit),
                      false)) {
    if (!stillCurrent(self)) return;
    sipLog(log_level_error, "Unable to create session timer %s transaction due to invalid route",
           method);
    freeClient(refresh);
    close(12);
  }
}

// --- INFO and NOTIFY from the application ---

void Connection::handleInDialogApiMessage(const SipQueueMessage& message) {
  const InDialogRequest* entry = nullptr;
  for (const InDialogRequest& candidate : kInDialogRequests)
    if (candidate.code == message.code) entry = &candidate;
  if (entry == nullptr) return;
  // Requests the call cannot carry now are dropped without a word.
  if (!connected || closing || reInviteInProgress) return;
  if (entry->type == TRANSACTION_INFO_FAST_UPDATE && infoOutstanding) return;
  InfoPayload payload;
  entry->fill(message.fields, &payload);
  const ConnectionHandle self = handle();
  ClientTransaction* request = allocateClientTransaction(&clientTransactions, stack);
  if (request == nullptr) return;
  const uint32_t transitId = sendTransitId();
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    freeClient(request);
    return;
  }
  const int32_t cseq = nextCSeq++;
  if (!request->start(entry->type, transitTransport(transit, transport), self, cseq,
                      &Connection::sendClientRequest, stack, transitId, routeStateOf(*transit),
                      true)) {
    if (stillCurrent(self)) freeClient(request);
    return;
  }
  request->requestPayload() = payload;
  if (!request->routeChanged(routeStateOf(*transit))) {
    if (stillCurrent(self)) freeClient(request);
    return;
  }
  if (!stillCurrent(self)) return;
  if (entry->type != TRANSACTION_NOTIFY) infoOutstanding = true;
}

// Never called by the dialog itself: a copy of the local set whose payload
// numbers avoid the ones the media lines already use.
void Connection::assignLocalPayloadTypes() {
  uint32_t reserved[2];
  uint32_t count = 0;
  if (mediaPorts[2] != 0) reserved[count++] = mediaLines.camera_control_payload;
  reserved[count++] = mediaLines.telephone_event_payload;
  localCapabilities = sdp_assign_payload_types(localCapabilities, reserved, count);
}
