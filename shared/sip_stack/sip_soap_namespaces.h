// shared/sip_stack/sip_soap_namespaces.h: the XML namespaces of the presence
// bodies a registration publishes, each with the one prefix the bodies bind
// it to. Kept in one place so that every element and attribute prefix the
// bodies write is declared from the same table.
#pragma once

// The SOAP 1.1 envelope.
constexpr char sip_soap_envelope_prefix[] = "SOAP-ENV";
constexpr char sip_soap_envelope_namespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
// The presence server's method namespace (setPresence, setACE).
constexpr char sip_soap_presence_prefix[] = "m";
constexpr char sip_soap_presence_namespace[] = "http://schemas.microsoft.com/winrtc/2002/11/sip";
// The client presence namespace of the device name and device data.
constexpr char sip_soap_client_prefix[] = "c";
constexpr char sip_soap_device_prefix[] = "rtc";
constexpr char sip_soap_client_namespace[] =
    "http://schemas.microsoft.com/2002/09/sip/client/presence";
