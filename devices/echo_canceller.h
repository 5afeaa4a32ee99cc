// devices/echo_canceller.h: the capture path's acoustic echo canceller and noise suppressor:
// speexdsp's linear canceller (300 ms of echo path from 30 ms before the delay given), then the
// WebRTC audio processing module's (libwebrtc-audio-processing). It takes 10 ms blocks
// of 16 kHz mono 16-bit samples: the far end (each block handed to the speaker, as it is
// handed) and the near end (each captured block, cleaned in place), with the delay between a
// far-end block's hand-over and the processing of the near-end block that holds its echo.
// Both streams are to be whole: each block the speaker plays and each block captured, once.
// The echo path WebRTC's stage covers is 128 ms long past that delay (its extended filter); a
// delay given too small is tolerated far better than one too large, which leaves the echo in.
// The noise suppressor (WebRTC's) comes last, behind the choice between the two cancellers.
// Threads: a canceller is used by one thread at a time (the audio engine's); creation and
// release on any. Lines go to as_log with object id 0.
// Ownership: a canceller is its creator's until echo_canceller_release.
#pragma once
#include <cstdint>

struct echo_canceller;

constexpr int echo_canceller_block_samples = 160;  // 10 ms at 16 kHz
// The delays the library accepts; others are clamped into this range.
constexpr int32_t echo_canceller_delay_max_ms = 500;

// A canceller, or a negative result of the library (nothing made).
[[nodiscard]] int32_t echo_canceller_create(echo_canceller** out);
// Frees the canceller and clears the pointer; null is allowed.
void echo_canceller_release(echo_canceller** canceller);

// The capture path's start of a canceller, with its line: a started one (level 0), or none
// after the library failed, said once at level 3; the capture then passes unchanged. The
// caller has found that the speaker reaches the microphone (platform_audio_acoustic_path).
echo_canceller* echo_canceller_start();

// One far-end block, as it is handed to the speaker.
void echo_canceller_far_end(echo_canceller* canceller,
                            const int16_t block[echo_canceller_block_samples]);
// The last `blocks` far-end blocks handed over will not play (the speaker's control wrote over
// them): the canceller takes them back, as if never handed, so that its far end stays what the
// speaker plays and the echo does not step against it. (WebRTC's stage keeps them: it follows
// the delay given, which moves by them, without a measurable loss.) More than the canceller
// keeps are not taken back.
void echo_canceller_far_end_unplayed(echo_canceller* canceller, int32_t blocks);
// Cleans one captured block in place; `delay_ms` is how long ago the far-end block whose echo
// it holds was handed over (playback still queued then + capture already waiting now). The
// stages hold a delay through the wander of the ones given and move to a new one when the
// given ones have stayed more than 20 ms away from it for half a second; a far-end block handed
// over without a near-end block beside it (or the other way) moves the held delay by that
// block at once, as it moves the echo. While the near talker is heard over the far end,
// WebRTC's canceller is left out (its nonlinear stage would cut the voice) and the block passes
// with the linear stage's estimate of the echo taken out; a block WebRTC's stage refuses passes
// the same way, and is counted. The block comes out 13 ms later than it went in (WebRTC's
// canceller and noise suppressor, 7 and 6 ms).
void echo_canceller_near_end(echo_canceller* canceller, int16_t block[echo_canceller_block_samples],
                             int32_t delay_ms);
// The capture read the block it gave last once more (a correction for a fill too low): `block`
// becomes what the canceller made of it then, and the stages see nothing new, so the near end
// they learn from stays whole. A captured block the capture skips is to be given to
// echo_canceller_near_end all the same (its result left unused), for the same reason.
void echo_canceller_near_end_again(echo_canceller* canceller,
                                   int16_t block[echo_canceller_block_samples]);

// The library's running figures and this canceller's counts. The library has no figures for
// its first seconds (nor after a long stretch without far-end speech): until its first,
// `measured` is false; after it, the figures are its last.
struct echo_canceller_figures {
  bool measured;
  int32_t echo_return_loss_db;
  int32_t enhancement_db;  // echo return loss enhancement
  int32_t delay_ms;        // the last delay given
  uint64_t far_blocks;
  uint64_t near_blocks;
  uint64_t refused_blocks;
  uint64_t low_suppression_blocks;  // processed with low suppression: the near talker heard
  // Passed on from the linear stage, WebRTC's canceller left out: the near talker heard over
  // the far end.
  uint64_t over_far_end_blocks;
};
echo_canceller_figures echo_canceller_get_figures(echo_canceller* canceller);

// --- Tests ---

// While set, echo_canceller_create fails as a library that cannot start does.
void echo_canceller_fail_creation_for_tests(bool fail);
