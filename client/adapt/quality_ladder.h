// client/adapt/quality_ladder.h: the two quality ladders of adaptive quality. A step up
// (`quality_improve_step`) or down (`quality_degrade_step`) trades the frame rates and picture
// sizes the client sends and asks to receive; each step takes the first rule of its ladder
// that applies and nothing more. The rules are plain functions of the ladder's values, so the
// step is read, decided and then carried out through a small table of operations.
// Threads: the performance monitor's thread; the operations take the media mutex and post to
// the SIP stack themselves, and nothing here holds a lock.
#pragma once
#include <cstdint>

// What the rules read.
struct quality_values {
  uint32_t level, mpi;              // advertised receive level (1-4) and frame interval (1-4)
  bool camera;                      // a camera feeds the video chain
  uint32_t tx_width, tx_height;     // the transmit picture; the width counts as 0 without camera
  uint32_t tx_mpi;                  // the transmit frame interval (1/30 s)
  uint32_t video_rate;              // bit/s
  uint32_t max_tx_width;            // the largest transmit picture's width
  uint32_t max_rx_resolution;       // the configured receive level ceiling
  bool widescreen;                  // the receive sizes are 16:9
};

enum class quality_change : uint8_t { none, advertise, tx_size, tx_mpi };

constexpr uint32_t quality_text_bytes = 64;

// One rule's decision; `text` is the Trace line that goes with it ("" for none).
struct quality_action {
  quality_change change;
  uint32_t level, mpi;     // advertise
  uint32_t width, height;  // tx_size
  uint32_t tx_mpi;         // tx_mpi
  char text[quality_text_bytes];
};

// The first rule of each ladder that applies to `values`.
quality_action quality_improve_action(const quality_values& values);
quality_action quality_degrade_action(const quality_values& values);

// The steps the monitor is given: read the values, decide, log the text at Trace and carry
// the change out.
void quality_improve_step();
void quality_degrade_step();

// How a step reads and changes the call: the product's reads media control and the
// advertised pair, re-advertises through update_local_capabilities and sets the transmit
// picture and interval through media control.
struct quality_ops {
  void (*read)(quality_values* values);
  void (*advertise)(uint32_t level, uint32_t mpi);
  void (*set_tx_size)(uint32_t width, uint32_t height);
  void (*set_tx_mpi)(uint32_t mpi);
};

// --- Tests only ---

// Puts a table in place of the product's (null: the product's again).
void quality_set_ops_for_tests(const quality_ops* ops);
