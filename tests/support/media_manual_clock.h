// tests/support/media_manual_clock.h: the media clocks on the manual clock for one test. The
// start puts the platform on a manual clock at 1000 ms and takes a fresh media clock origin
// there, so every media clock reads 0 until the test advances it; the stop puts the real clock
// back with a fresh origin. Nothing may read the media clocks on another thread meanwhile.
#pragma once
#include "media/base/media_clock.h"
#include "platform/clock.h"

inline void media_manual_clock_start() {
  platform_clock_use_manual(1000);
  clock_origin_restart_for_tests();
  (void)clock_us_now();  // the media clocks count from here
}

inline void media_manual_clock_stop() {
  platform_clock_use_real();
  clock_origin_restart_for_tests();
}
