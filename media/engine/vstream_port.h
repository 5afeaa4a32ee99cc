// media/engine/vstream_port.h: the ports video objects are connected by. A frame port carries
// pictures from one producer (its output side) to any number of consumers (input sides); a
// packet port carries coded packets between exactly one producer and one consumer. Ports are
// embedded in the objects' records; the application connects them output first.
// Threads: any thread; every connect and disconnect runs under "vsm" (vstream.h), and the
// port functions are called on the engine thread with vsm held.
// A refused connect or disconnect changes nothing, logs one line at level 1 and reports no
// event.
#pragma once
#include <cstdint>

struct surface;
struct vs_frame_request;

// Markers that show a frame port's state in a memory dump.
constexpr uint32_t vs_frame_output_connected_marker = 0xFEDCBA;
constexpr uint32_t vs_frame_output_disconnected_marker = 0xB00B5678;
constexpr uint32_t vs_frame_input_connected_marker = 0xABCDEF;
constexpr uint32_t vs_frame_input_disconnected_marker = 0xB00B1234;

struct vs_frame_port {
  // Hands the producer's current picture; false when it has none.
  using get_picture_fn = bool (*)(void* owner, surface** picture);
  // Receives a consumer's frame request.
  using request_fn = void (*)(void* owner, const vs_frame_request* request);

  struct output {
    uint32_t marker;
    void* owner;  // the producing object, first argument of both functions
    get_picture_fn get_picture;
    request_fn request;  // may be null
    int32_t fan_out;     // inputs connected to this output
    // Advanced by the producer with every new picture; consumers compare it with the value
    // of the picture they used last.
    uint32_t frame_counter;
  };

  struct input {
    uint32_t marker;
    void* owner;  // the consuming object
    uint8_t connected;
    output* peer;
  };
};

struct vs_packet_port {
  // Called by the consumer side with the producer's owner and a value of the consumer's
  // (0 when it has none); the encoder takes it as a request for a fresh key picture.
  using back_channel_fn = void (*)(void* owner, uint32_t value);
  // One packet for the consumer; the two words are the producer kind's (the encoder's figure
  // and timing word).
  using deliver_fn = void (*)(void* owner, const uint8_t* packet, int32_t length, uint32_t word1,
                              uint32_t word2);

  struct input;
  struct output {
    void* owner;
    uint8_t connected;
    input* peer;
    back_channel_fn back_channel;
  };
  struct input {
    void* owner;
    uint8_t connected;
    deliver_fn deliver;
    output* peer;
  };
};

// 1 on success, 0 on refusal. A frame connect is refused when a side is null or the input is
// connected; one output may feed any number of inputs.
[[nodiscard]] int vs_frame_connect(vs_frame_port::output* output, vs_frame_port::input* input);
// Refused unless both are given, the input is connected to this output and the fan-out is
// not 0.
[[nodiscard]] int vs_frame_disconnect(vs_frame_port::output* output, vs_frame_port::input* input);
// Refused when a side is null or connected.
[[nodiscard]] int vs_packet_connect(vs_packet_port::output* output, vs_packet_port::input* input);
// Refused unless both are given and connected and the input's peer is this output.
[[nodiscard]] int vs_packet_disconnect(vs_packet_port::output* output,
                                       vs_packet_port::input* input);
