// The diagnostics dialog on the client's own meters during a call: media control's chains with
// a headless camera, their packets looped back as the far end, and a tunnel that carries the
// media over TCP.
#include <gtest/gtest.h>

#include <string>

#include "client/base/klav_messages.h"
#include "client/ui/diagnostics_dialog.h"
#include "platform/ui.h"
#include "shared/tunnel/tunnel_socket.h"
#include "tests/client/media/media_control_harness.h"

namespace {

class DiagnosticsInACall : public MediaControlTest {};

TEST_F(DiagnosticsInACall, ModeSizesAndRatesFromTheClientsMeters) {
  ASSERT_TRUE(tunnel_socket_init(nullptr, 1));
  static const TunnelOwnerOps owner{};
  TunnelSocket* tunnel = tunnel_socket_create(&owner, nullptr, "klav1");
  ASSERT_NE(tunnel, nullptr);
  klav_set_tunnel(tunnel);
  klav_state().app_timer = nullptr;  // refreshes posted by the test
  const int camera = add_camera();
  build_call();
  ASSERT_NE(diagnostics_dialog_open(main_window_, diagnostics_real_sources()), nullptr);
  platform_window* dialog = platform_dialog_window(diagnostics_dialog());
  auto field = [](int32_t id) { return platform_dialog_item_string(diagnostics_dialog(), id); };
  EXPECT_EQ(field(diagnostics_connection_mode), "TCP");  // no UDP probing has succeeded
  EXPECT_EQ(field(diagnostics_outgoing_resolution), "640 x 480");

  for (int tick = 0; tick < 15; ++tick) loop_tick(camera);
  on_video_rx_size(640, 480);  // as the main window does with the decoder's CM_VIDEO_RX_SIZE
  ASSERT_TRUE(platform_window_post(dialog, diagnostics_refresh_message, 0, 0));
  pump(0);
  EXPECT_EQ(field(diagnostics_incoming_resolution), "640 x 480");
  const std::string outgoing = field(diagnostics_outgoing_rate);
  EXPECT_GT(std::stoul(outgoing), 0u) << outgoing;
  // Every video packet sent came back (no audio ticked, no content shared): the same rate.
  EXPECT_EQ(field(diagnostics_incoming_rate), outgoing);

  diagnostics_dialog_close();
  TunnelSocket* claimed = klav_claim_tunnel();
  ASSERT_EQ(claimed, tunnel);
  tunnel_socket_teardown(claimed, 2, __FILE__, __LINE__);
}

}  // namespace
