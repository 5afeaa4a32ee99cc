// shared/sip_stack/sip_registration_body.cpp: the presence steps, their SOAP
// bodies, and the registration's timing and failure rules (see
// sip_registration.h). The registered identity and the descriptions are
// escaped for XML: an identity comes from the application and may hold any
// character.
#include <cstring>

#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_soap_namespaces.h"

namespace {

// The five characters with entities; control bytes other than tab, which XML
// 1.0 does not allow even as references, are dropped; bytes from 0x80 up
// (UTF-8) pass.
void appendXmlEscaped(TextBuffer* buffer, const char* text) {
  // Works byte by byte up to the terminator, so a multi-byte UTF-8 character is copied one byte at
  // a time and comes out whole. An empty text adds nothing.
  for (const char* at = text; *at != '\0'; ++at) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fail the 0x20 test
    // below; the cast keeps them.
    const auto byte = static_cast<unsigned char>(*at);
    switch (byte) {
      case '&':
        (void)text_buffer_puts(buffer, "&amp;");
        break;
      case '<':
        (void)text_buffer_puts(buffer, "&lt;");
        break;
      case '>':
        (void)text_buffer_puts(buffer, "&gt;");
        break;
      case '"':
        (void)text_buffer_puts(buffer, "&quot;");
        break;
      case '\'':
        (void)text_buffer_puts(buffer, "&apos;");
        break;
      default:
        // CR and LF are dropped here too, so an escaped text cannot split the line it is written
        // into.
        if (byte >= 0x20 || byte == '\t') (void)text_buffer_append(buffer, at, 1);
        break;
    }
  }
}

// Leaves two elements open; each body builder must end with closeEnvelope, which closes them in
// reverse order.
void openEnvelope(TextBuffer* buffer) {
  (void)text_buffer_printf(buffer, "<%s:Envelope xmlns:%s=\"%s\">\r\n", sip_soap_envelope_prefix,
                           sip_soap_envelope_prefix, sip_soap_envelope_namespace);
  (void)text_buffer_printf(buffer, "<%s:Body>\r\n", sip_soap_envelope_prefix);
}

void closeEnvelope(TextBuffer* buffer) {
  (void)text_buffer_printf(buffer, "</%s:Body>\r\n", sip_soap_envelope_prefix);
  (void)text_buffer_printf(buffer, "</%s:Envelope>\r\n", sip_soap_envelope_prefix);
}

// A body cut at the buffer's end lacks its closing tags: room must be left.
bool fitted(const TextBuffer* buffer) {
  // The append results are discarded throughout, so this one test at the end stands for them all.
  // A body that exactly fills the buffer is refused as well, because it looks the same as a cut
  // one.
  return text_buffer_room(buffer) > 0;
}

}  // namespace

bool registrationPresenceBody(TextBuffer* buffer, const char* identity,
                              const RegistrationPresence& presence) {
  openEnvelope(buffer);
  (void)text_buffer_printf(buffer, "<m:setPresence xmlns:m=\"%s\">\r\n",
                           sip_soap_presence_namespace);
  (void)text_buffer_puts(buffer, "<m:presentity m:uri=\"sip:");
  // The scheme is already written, so the identity has to come without "sip:".
  appendXmlEscaped(buffer, identity);
  (void)text_buffer_puts(buffer, "\">\r\n");
  (void)text_buffer_printf(buffer, "<m:availability m:aggregate=\"%u\" m:description=\"",
                           presence.availability);
  appendXmlEscaped(buffer, presence.availabilityText);
  (void)text_buffer_puts(buffer, "\"/>\r\n");
  (void)text_buffer_printf(buffer, "<m:activity m:aggregate=\"%u\" m:description=\"",
                           presence.activity);
  appendXmlEscaped(buffer, presence.activityText);
  (void)text_buffer_puts(buffer, "\"/>\r\n");
  (void)text_buffer_printf(buffer, "<c:deviceName xmlns:c=\"%s\" c:name=\"",
                           sip_soap_client_namespace);
  // The identity serves as the device name as well, and is escaped again for this second
  // attribute.
  appendXmlEscaped(buffer, identity);
  (void)text_buffer_puts(buffer, "\"/>\r\n");
  (void)text_buffer_printf(buffer, "<rtc:devicedata xmlns:rtc=\"%s\" namespace=\"rtcService\">\r\n",
                           sip_soap_client_namespace);
  (void)text_buffer_puts(buffer, "<![CDATA[<caps><renders_gif/><renders_isf/></caps>]]>\r\n");
  (void)text_buffer_puts(buffer, "</rtc:devicedata>\r\n");
  (void)text_buffer_puts(buffer, "</m:presentity>\r\n");
  (void)text_buffer_puts(buffer, "</m:setPresence>\r\n");
  closeEnvelope(buffer);
  return fitted(buffer);
}

bool registrationAccessRightsBody(TextBuffer* buffer, uint32_t deltaNum) {
  openEnvelope(buffer);
  (void)text_buffer_printf(buffer, "<m:setACE xmlns:m=\"%s\">\r\n", sip_soap_presence_namespace);
  (void)text_buffer_puts(buffer, "<m:type>ALL</m:type>\r\n");
  (void)text_buffer_puts(buffer, "<m:mask></m:mask>\r\n");
  (void)text_buffer_puts(buffer, "<m:rights>AA</m:rights>\r\n");
  (void)text_buffer_printf(buffer, "<m:deltaNum>%u</m:deltaNum>\r\n", deltaNum);
  (void)text_buffer_puts(buffer, "</m:setACE>\r\n");
  closeEnvelope(buffer);
  return fitted(buffer);
}

uint64_t registrationKeepaliveDelayMs(uint32_t expiresSeconds) {
  // The floor must exceed the refresh lead, or the unsigned subtraction below would wrap to a huge
  // delay. An expiry of 0 or 5 counts as 30 and gives 20000 ms; 3600 gives 3590000 ms.
  const uint64_t expires = expiresSeconds < registration_minimum_expires_seconds
                               ? registration_minimum_expires_seconds
                               : expiresSeconds;
  return expires * 1000 - registration_refresh_lead_ms;
}

uint32_t registrationFailureDetail(uint32_t code, uint32_t retryAfterSeconds) {
  static constexpr uint32_t kRetryAfterCodes[] = {404, 413, 480, 486, 500, 503, 600, 603};
  for (uint32_t retryCode : kRetryAfterCodes)
    if (retryCode == code) return retryAfterSeconds;
  // For other codes the server's Retry-After is ignored, even if it sent one.
  return 0;
}

RegistrationPresenceStep registrationNextPresenceStep(const RegistrationPresenceFlags& flags,
                                                      RegistrationPresenceStep inProgress) {
  RegistrationPresenceStep next = REGISTRATION_PRESENCE_NONE;
  // The order of the tests is the order of the steps. With both features offered, the results are
  // subscribe, then publish, then access rights once the NOTIFY has been seen; with presence
  // alone, only publish.
  if (!flags.subscribed && flags.offersAccessList)
    next = REGISTRATION_PRESENCE_SUBSCRIBE;
  else if (flags.offersPresence && !flags.presencePublished)
    next = REGISTRATION_PRESENCE_PUBLISH;
  else if (flags.subscribed && flags.accessNotifySeen && flags.presencePublished &&
           !flags.accessRightsPublished && flags.offersAccessList)
    next = REGISTRATION_PRESENCE_ACCESS_RIGHTS;
  // While a step runs its flag is still unset, so the chain picks it again; NONE keeps it from
  // being started twice, and later steps wait for it.
  return next == inProgress ? REGISTRATION_PRESENCE_NONE : next;
}

// Only the first "deltaNum=" is read, with exact case. `deltaNum="12"` yields 12. On false the
// caller's value is left untouched.
bool registrationDeltaNum(std::string_view body, uint32_t* deltaNum) {
  constexpr std::string_view kName = "deltaNum=";
  const size_t at = body.find(kName);
  if (at == std::string_view::npos) return false;
  size_t position = at + kName.size();
  // The closing quote needs no check: like any other non-digit, it ends the loop.
  if (position < body.size() && (body[position] == '"' || body[position] == '\'')) ++position;
  uint64_t value = 0;
  size_t digits = 0;
  for (; position < body.size() && body[position] >= '0' && body[position] <= '9'; ++position) {
    // Saturated: a peer's run of digits must not wrap into a small number.
    value = value * 10 + static_cast<uint64_t>(body[position] - '0');
    // Clamping after each digit keeps value * 10 + 9 well within 64 bits however long the run is.
    // 4294967296 becomes 4294967295 and stays there.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    ++digits;
  }
  // Counting digits tells a real 0 from a name with no number after it.
  if (digits == 0) return false;
  *deltaNum = static_cast<uint32_t>(value);
  return true;
}
