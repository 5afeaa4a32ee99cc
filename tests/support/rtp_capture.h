// tests/support/rtp_capture.h: RTP streams from real senders for the video receive tests:
// runs ffmpeg sending to a loopback UDP socket of ours and returns the datagrams in arrival
// order, and writes packets as a text2pcap dump so that tshark can judge them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using rtp_datagram = std::vector<uint8_t>;

// Runs ffmpeg with `arguments` (after "ffmpeg -hide_banner -loglevel error -y"), where every
// "PORT" inside an argument becomes the port of a fresh 127.0.0.1 UDP socket, and returns the
// datagrams that socket received. `exit_code` (when given) gets ffmpeg's.
std::vector<rtp_datagram> rtp_capture_ffmpeg(const std::vector<std::string>& arguments,
                                             int* exit_code = nullptr);

// Writes `packets` as a text2pcap hex dump (offsets restarting at 000000 per packet).
bool rtp_write_hex_dump(const std::string& path, const std::vector<rtp_datagram>& packets);
