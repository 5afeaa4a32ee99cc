// Frame and packet port connections.
#include "media/engine/vstream_port.h"

#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/engine/vstream_internal.h"

namespace {

// Works for either port kind and reads a null port as not connected, so the connect functions can
// sample the flag before their own null test.
template <typename Port>
uint8_t connected_byte(const Port* port) {
  return port ? port->connected : 0;
}

}  // namespace

int vs_frame_connect(vs_frame_port::output* output, vs_frame_port::input* input) {
  uint8_t input_connected;
  {
    vs_lock_guard guard;
    // Sampled under vsm into a variable that outlives the guard, so the failure line, logged after
    // vsm is released, shows the value the refusal was based on.
    input_connected = connected_byte(input);
    if (output && input && !input_connected) {
      input->marker = vs_frame_input_connected_marker;
      output->marker = vs_frame_output_connected_marker;
      input->connected = 1;
      // The output keeps a count and no list of its inputs: two connected inputs give 2, and only
      // each input's peer tells where it belongs.
      ++output->fan_out;
      input->peer = output;
      return 1;
    }
  }
  vs_log(0, 1, "vstream frame connect failed ip=%x op=%x connected=%d", input, output,
         input_connected);
  return 0;
}

int vs_frame_disconnect(vs_frame_port::output* output, vs_frame_port::input* input) {
  {
    vs_lock_guard guard;
    // The peer test keeps a call naming the wrong output from lowering that output's count, and
    // the test against 0 keeps the count from going below it.
    if (output && input && input->connected && output->fan_out != 0 && input->peer == output) {
      input->marker = vs_frame_input_disconnected_marker;
      output->marker = vs_frame_output_disconnected_marker;
      input->connected = 0;
      input->peer = nullptr;
      --output->fan_out;
      return 1;
    }
  }
  vs_log(0, 1, "vstream frame disconnect failed");
  return 0;
}

int vs_packet_connect(vs_packet_port::output* output, vs_packet_port::input* input) {
  uint8_t input_connected;
  uint8_t output_connected;
  {
    vs_lock_guard guard;
    input_connected = connected_byte(input);
    output_connected = connected_byte(output);
    // Each side has room for a single peer, so a connected output refuses here, unlike a frame
    // output.
    if (output && input && !input_connected && !output_connected) {
      input->connected = 1;
      output->connected = 1;
      input->peer = output;
      output->peer = input;
      return 1;
    }
  }
  vs_log(0, 1, "vstream packet connect %x %x %x %x failed", input, output, input_connected,
         output_connected);
  return 0;
}

int vs_packet_disconnect(vs_packet_port::output* output, vs_packet_port::input* input) {
  {
    vs_lock_guard guard;
    if (output && input && output->connected && input->connected && input->peer == output) {
      input->connected = 0;
      output->connected = 0;
      input->peer = nullptr;
      output->peer = nullptr;
      return 1;
    }
  }
  vs_log(0, 1, "vstream packet disconnect failed");
  return 0;
}
