// media/base/media_event.h: the event codes both media engines pass to the application's
// error and event callbacks (the audio engine with an object id, the video engine with an
// object id and a value). The application tells failures, device trouble and state changes
// apart by these numbers, so they never change.
#pragma once
#include <cstdint>

enum media_event_code : int32_t {
  media_event_memory = 0x1001,             // an allocation failed
  media_event_heap_corrupt = 0x1002,       // an audio heap found a corrupt block header on free
  media_event_destroy_connected = 0x1010,  // a destroy refused: a port is still connected
  media_event_port_null = 0x1020,          // an audio connect or disconnect got a null port
  media_event_already_connected = 0x1030,  // an audio connect found the port connected
  media_event_not_connected = 0x1040,      // an audio disconnect found the port unconnected
  media_event_wrong_peer = 0x1050,         // an audio disconnect: the input has another output
  media_event_codec_failed = 0x1080,       // no valid codec in the flags, or a bad rate pair
  media_event_audio_broken = 0x1090,       // the audio run met a broken object
  media_event_packet_heap_ok = 0x1091,
  media_event_packet_heap_low = 0x1092,
  media_event_packet_heap_empty = 0x1093,
  media_event_tick_buffers_normal = 0x1094,
  media_event_tick_buffers_high = 0x1095,
  media_event_sample_slot_range = 0x10A0,  // a sample-store slot index out of range
  media_event_sample_memory = 0x10C0,      // the sample store could not allocate
  media_event_sample_file = 0x10F0,        // a sample file cannot be opened, is empty, ...
  media_event_quality_good = 0x4001,       // receive quality became good
  media_event_quality_poor = 0x4002,       // receive quality became poor
  media_event_quality_bad = 0x4003,        // video receive quality became bad
  media_event_decoder_first_run = 0x4010,  // a video decoder's first run with its input connected
  media_event_video_broken = 0x4011,       // the video run met a broken object; value 0
  media_event_decoder_picture_flag = 0x4012,  // a decoded picture carried info bit 7
  media_event_video_overload = 0x5000,        // the video overload state; value 0 or 1
};
