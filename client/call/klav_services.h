// client/call/klav_services.h: the one table through which the call road reaches the SIP
// stack, the resolver, the tunnel, media control and the main window. The product runs on
// the real table; tests put their own in its place and watch every call the road makes.
// Threads: any thread reads the table; only tests replace it, while no call-up runs.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"

struct TunnelSocket;
struct TextBuffer;
struct platform_window;

struct klav_services {
  // --- SIP stack ---
  ConnectionHandle (*new_connection)(uint32_t transport, uint32_t mode);
  bool (*set_local_identity)(ConnectionHandle connection, const char* display_name,
                             const char* local_uri, const char* device_name,
                             const char* user_name, const char* password, uint8_t tls_option,
                             uint8_t focus);
  bool (*connect)(ConnectionHandle connection, RegistrationHandle registration,
                  const char* proxy_uri, const char* user_name, const char* password,
                  const char* destination_uri, const char* to_uri, uint32_t transmit_rate,
                  uint32_t receive_rate, const capability_set_ptr& capabilities,
                  uint8_t camera_control, uint16_t audio_port, uint16_t video_port,
                  uint16_t camera_control_port, uint16_t content_port, uint32_t media_address);
  bool (*set_local_capabilities)(ConnectionHandle connection, const capability_set_ptr& local,
                                 const capability_set_ptr& answer, uint8_t camera_control,
                                 uint32_t transmit_rate, uint32_t receive_rate,
                                 uint16_t audio_port, uint16_t video_port,
                                 uint16_t camera_control_port, uint16_t content_port,
                                 uint32_t media_address, uint8_t send_update);
  bool (*send_dtmf)(ConnectionHandle connection, uint8_t digit, uint32_t duration_ms);
  bool (*send_flow_control)(ConnectionHandle connection, uint8_t content, uint8_t restrict,
                            uint32_t rate);
  bool (*request_token)(ConnectionHandle connection, uint8_t value);
  bool (*release_token)(ConnectionHandle connection);
  bool (*grant_token)(ConnectionHandle connection, uint8_t granted);
  bool (*set_content_channel)(ConnectionHandle connection, uint8_t active);
  bool (*tunneled_control_message)(ConnectionHandle connection, const char* data,
                                   uint32_t length, uint32_t remote_address,
                                   uint16_t remote_port, uint32_t local_address,
                                   uint16_t local_port);

  // --- Resolver and tunnel ---
  uint32_t (*resolve_host)(const char* host);
  int (*tunnel_connect)(TunnelSocket* tunnel, uint32_t address, uint16_t port, int attempt_udp,
                        uint32_t send_connections, uint32_t receive_connections);
  void (*tunnel_start_bandwidth_test)(TunnelSocket* tunnel);
  void (*tunnel_teardown)(TunnelSocket* tunnel, uint32_t reason, const char* file,
                          unsigned line);
  uint32_t (*tunnel_id)(TunnelSocket* tunnel);
  uint32_t (*tunnel_send_by_id)(uint32_t tunnel_id, const void* data, uint32_t length,
                                uint8_t mux_id, int media, uint32_t connection_index);
  uint32_t (*tunnel_send_control_by_id)(uint32_t tunnel_id, const void* data, uint32_t length,
                                        uint8_t mux_id, int media);
  void (*tunnel_status_page)(TextBuffer* page, int html);

  // --- Media control ---
  bool (*create_audio_transmit)(char* input_name, uint8_t payload_type, uint32_t start_delay_ms);
  bool (*create_audio_receive)();
  bool (*create_video_receive)(uint32_t codec);
  bool (*create_content_receive)();
  bool (*create_video_transmit)(char* camera_name, uint32_t codec, uint8_t payload_type);
  bool (*create_content_transmit)(uint8_t payload_type);
  void (*destroy_audio_transmit)();
  void (*destroy_video_transmit)();
  void (*destroy_content_transmit)();
  void (*destroy_content_receive)();
  uint32_t (*content_receive_codec)();
  // The codec index (0 H.264, 2 H.263+) the content chain's next decoder is built for.
  void (*set_content_receive_codec)(uint32_t codec);
  bool (*create_display)(platform_window* main_window, int32_t width, int32_t height);
  void (*audio_rx_packet)(const uint8_t* data, uint32_t length);
  void (*video_rx_packet)(const uint8_t* data, uint32_t length);
  void (*content_rx_packet)(const uint8_t* data, uint32_t length);
  void (*request_video_key_frame)();
  void (*request_content_key_frame)();
  void (*set_total_tx_rate)(uint32_t rate);
  void (*set_video_rate)(uint32_t rate);
  void (*set_content_rate)(uint32_t rate);
  void (*set_content_rx_enabled)(bool enabled);
  void (*set_content_source)(bool on);

  // --- The main window and the rest of the client ---
  bool (*post_main)(uint32_t message, uintptr_t wparam, intptr_t lparam);
  void (*error_box)(const char* text);
  // Ends the process with the error box (fatal_exit); a test's stand-in may return.
  void (*fatal)(const char* text);
  void (*start_performance_monitoring)(uint32_t low_threshold, uint32_t high_threshold);
  uint64_t (*now_ms)();
};

// The table in use.
const klav_services& klav_services_get();
// Tests: put a table in place of the real one (null: the real one again).
void klav_services_replace(const klav_services* table);
// The real table, for tests that keep most of its entries.
const klav_services& klav_services_real();
