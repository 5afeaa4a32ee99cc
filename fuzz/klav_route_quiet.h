// The client's service table for its fuzz targets: the real table with every entry that the
// routing can reach replaced by one that only counts, so that the SIP stack and media control
// need not run.
#pragma once
#include <cstdint>

#include "client/call/klav_services.h"

struct klav_route_quiet_counts {
  uint32_t delivered;        // receive entries and SIP messages
  uint32_t last_length;      // of the last delivery
  const uint8_t* last_data;  // of the last delivery
  uint32_t other;            // key frames, codec switches
};

inline klav_route_quiet_counts klav_route_quiet;

inline void klav_route_quiet_deliver(const uint8_t* data, uint32_t length) {
  klav_route_quiet.delivered++;
  klav_route_quiet.last_data = data;
  klav_route_quiet.last_length = length;
}

inline void klav_route_quiet_install() {
  static const klav_services table = [] {
    klav_services s = klav_services_real();
    s.audio_rx_packet = klav_route_quiet_deliver;
    s.video_rx_packet = klav_route_quiet_deliver;
    s.content_rx_packet = klav_route_quiet_deliver;
    s.tunneled_control_message = [](ConnectionHandle, const char* data, uint32_t length, uint32_t,
                                    uint16_t, uint32_t, uint16_t) {
      klav_route_quiet_deliver(reinterpret_cast<const uint8_t*>(data), length);
      return true;
    };
    s.request_video_key_frame = [] { klav_route_quiet.other++; };
    s.request_content_key_frame = [] { klav_route_quiet.other++; };
    s.content_receive_codec = [] { return klav_route_quiet.other % 3; };
    s.set_content_receive_codec = [](uint32_t) { klav_route_quiet.other++; };
    s.destroy_content_receive = [] { klav_route_quiet.other++; };
    s.create_content_receive = [] {
      klav_route_quiet.other++;
      return true;
    };
    return s;
  }();
  klav_services_replace(&table);
}
