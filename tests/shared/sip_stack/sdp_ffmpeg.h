// tests/shared/sip_stack/sdp_ffmpeg.h: SDP bodies written by a real peer:
// ffmpeg's RTP muxer describes the streams it sends in an SDP file. The RTP
// goes to a loopback UDP socket of ours that nobody reads; the port is the one
// the system handed out.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"

class FfmpegSdp {
 public:
  FfmpegSdp() { fd_ = loopback_udp_open(&port_); }
  ~FfmpegSdp() {
    if (fd_ >= 0) close(fd_);
  }
  FfmpegSdp(const FfmpegSdp&) = delete;
  FfmpegSdp& operator=(const FfmpegSdp&) = delete;

  static bool installed() { return oracle_tool_run({"ffmpeg", "-version"}, nullptr) == 0; }
  uint16_t port() const { return port_; }

  // Runs ffmpeg with `inputs` and one RTP output per `outputs` entry (encoder
  // options), all to our port, and returns the SDP it wrote ("" on failure).
  std::string write(const std::vector<std::string>& inputs,
                    const std::vector<std::vector<std::string>>& outputs) {
    if (scratch_.path().empty() || port_ == 0) return "";
    const std::string sdp_path = scratch_.path() + "/stream.sdp";
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    for (const std::vector<std::string>& output : outputs) {
      arguments.insert(arguments.end(), output.begin(), output.end());
      arguments.insert(arguments.end(),
                       {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port_)});
    }
    arguments.insert(arguments.end(), {"-sdp_file", sdp_path});
    if (oracle_tool_run(arguments, nullptr) != 0) return "";
    path_ = sdp_path;
    std::ifstream file(sdp_path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // The path of the last SDP written.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  scratch_directory scratch_;
  std::string path_;
};

// Test sources: a short moving picture and a short tone.
inline std::vector<std::string> ffmpeg_picture_input(const char* size = "352x288") {
  return {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=30:duration=0.1"};
}
inline std::vector<std::string> ffmpeg_tone_input(const char* rate) {
  return {"-f", "lavfi", "-i", std::string("sine=sample_rate=") + rate + ":duration=0.1"};
}
