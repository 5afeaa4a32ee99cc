// video/h264/h264_enc_rtp_internal.h: what the packet-list, direct and compatible paths of
// the H.264 encoder's output share.
#pragma once
#include <cstdint>

#include "video/h264/h264_enc_rtp.h"

// Counts a refused NAL unit and marks the frame damaged.
void h264_enc_refuse(h264_enc_output* output, int32_t* counter);
// Sends the first `length` bytes of the direct sink's packet buffer and books them as packet
// bytes ((length rounded up to 4) + 4).
void h264_enc_send(h264_enc_output* output, int32_t length);
// Bytes the direct sink's packet buffer takes: 0 for a sink without a buffer or a sender.
int32_t h264_enc_sink_room(const h264_enc_output* output);
// The 12-byte RTP header at `at` with the next sequence number.
void h264_enc_write_rtp_header(h264_enc_output* output, uint8_t* at, bool marker);
