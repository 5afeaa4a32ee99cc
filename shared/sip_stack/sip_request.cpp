// shared/sip_stack/sip_request.cpp: see sip_request.h.
#include "shared/sip_stack/sip_request.h"

void initSipRequest(SipRequest* request, const SipTransport& transport) {
  *request = SipRequest{};
  uint32_t port = defaultSipPort(transport);
  for (SipUri* uri : {&request->toUri, &request->via, &request->contactUri,
                      &request->recordRouteUri, &request->fromUri})
    initSipUri(uri, port);
}

bool extractRequestUri(const char* value, char* output, size_t size) {
  (void)value;
  if (output != nullptr && size > 0) output[0] = '\0';
  return false;
}

void parseRequest(SipRequest* request, const HeaderText* items, uint32_t count, const char* body,
                  uint32_t bodyLength, const SipTransport& transport, AuthState* authentication,
                  RequestContactSource contactSource, const Registration* registration) {
  (void)items, (void)count, (void)body, (void)bodyLength, (void)authentication;
  (void)contactSource, (void)registration;
  initSipRequest(request, transport);
  request->reason = SIP_REASON_BAD_REQUEST;  // not parsed yet
}
