// client/base/klav_engine_log.h: the media engines' log call-ups. Each engine message is one
// log line, "VIDEO: %s" (messages of level 9 and below) or "AUDIO: %s", with the line ends an
// engine puts around its text left out. The audio engine's lines that come once a packet or
// once a tick from what the network brings (a jitter buffer reset, wrap or offset adjustment,
// a decoder's packet buffer errors, a full playout buffer) go through summaries of their own
// (shared/misc/log_summary.h): a flood of crafted datagrams leaves room for the call's lines.
// Threads: the engines' threads and the network threads that feed them.
#pragma once
#include <cstdint>

void klav_video_log(int32_t id, int32_t level, const char* text);
void klav_audio_log(int32_t id, int32_t level, const char* text);

// --- Tests ---

void klav_engine_log_reset_for_tests();
