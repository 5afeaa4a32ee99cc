// tests/support/header_parser_driver.h: runs a whole byte stream through one
// HeaderParser the way a connection's reader does (feed what arrived, reset
// after each message, feed the rest again) and records what came out, so that
// tests and the fuzz target can compare runs over different chunkings.
// Header-only, because the fuzz target includes it too.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/misc/header_parser.h"

namespace header_parser_driver {

struct Message {
  bool head_complete = false;
  std::vector<std::pair<std::string, std::string>> entries;
  bool lines_were_dropped = false;
  bool has_content_length = false;
  uint32_t content_length = 0;
  uint32_t headers_dropped = 0;
  // How many pieces of a too-long line are dropped depends on how the line was
  // split into reads; whether any was dropped does not.
  bool line_pieces_dropped = false;
  bool space_exhausted = false;
  std::string body;
  bool operator==(const Message&) const = default;
};

enum class Ending { stream_end, rejected, stalled };

struct Transcript {
  std::vector<Message> messages;  // the last one may be unfinished
  Ending ending = Ending::stream_end;
  uint32_t lines_rejected = 0;
  bool operator==(const Transcript&) const = default;
};

struct Limits {
  uint32_t maximum_headers = 50;
  uint32_t buffer_size = 8192;
};

class Runner {
 public:
  explicit Runner(Limits limits)
      : buffer_(new char[limits.buffer_size ? limits.buffer_size : 1]),
        parser_(header_parser_create(limits.maximum_headers, buffer_.get(), limits.buffer_size)) {
    header_parser_reset(parser_, &callbacks_, this);
  }
  ~Runner() { header_parser_free(parser_); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Feeds `stream` in reads of the given lengths, used in turn and repeated
  // (lengths of 0 count as 1); no lengths means one read of the whole stream.
  Transcript run(std::string_view stream, std::span<const uint32_t> read_lengths) {
    Transcript transcript;
    size_t position = 0, turn = 0;
    while (position < stream.size()) {
      size_t read = stream.size() - position;
      if (!read_lengths.empty()) {
        uint32_t wanted = read_lengths[turn++ % read_lengths.size()];
        read = std::min<size_t>(read, wanted ? wanted : 1);
      }
      std::string_view rest = stream.substr(position, read);
      position += read;
      while (!rest.empty()) {
        int32_t consumed = header_parser_feed(parser_, rest.data(), static_cast<uint32_t>(rest.size()));
        if (consumed < 0) return finish(transcript, Ending::rejected);
        rest.remove_prefix(static_cast<size_t>(consumed));
        if (message_done()) {
          transcript.messages.push_back(snapshot());
          header_parser_reset(parser_, &callbacks_, this);
          body_.clear();
        } else if (consumed == 0) {
          return finish(transcript, Ending::stalled);
        }
      }
    }
    return finish(transcript, Ending::stream_end);
  }

 private:
  bool message_done() {
    if (!header_parser_get_headers(parser_, nullptr, nullptr, nullptr)) return false;
    uint32_t length = 0;
    return !header_parser_get_content_length(parser_, &length) || body_.size() == length;
  }

  Message snapshot() {
    Message message;
    const HeaderText* table = nullptr;
    uint32_t count = 0;
    int dropped = 0;
    message.head_complete = header_parser_get_headers(parser_, &table, &count, &dropped) == 1;
    for (uint32_t i = 0; i < count; ++i) message.entries.emplace_back(table[i].name, table[i].value);
    message.lines_were_dropped = dropped != 0;
    message.has_content_length = header_parser_get_content_length(parser_, &message.content_length) == 1;
    HeaderParserStats stats{};
    header_parser_get_stats(parser_, &stats);
    message.headers_dropped = stats.headers_dropped;
    message.line_pieces_dropped = stats.line_pieces_dropped != 0;
    message.space_exhausted = stats.space_exhausted != 0;
    message.body = body_;
    return message;
  }

  Transcript& finish(Transcript& transcript, Ending ending) {
    transcript.ending = ending;
    HeaderParserStats stats{};
    header_parser_get_stats(parser_, &stats);
    transcript.lines_rejected = stats.lines_rejected;
    // What a message had when the stream ended or failed: the lines filed so
    // far do not depend on how the stream was read either.
    Message unfinished = snapshot();
    if (!unfinished.entries.empty() || unfinished.head_complete || ending != Ending::stream_end)
      transcript.messages.push_back(std::move(unfinished));
    return transcript;
  }

  static int on_body_data(void* user, const char* data, uint32_t length) {
    static_cast<Runner*>(user)->body_.append(data, length);
    return 0;
  }

  header_parser_callbacks callbacks_{nullptr, &Runner::on_body_data};
  std::unique_ptr<char[]> buffer_;
  HeaderParser* parser_;
  std::string body_;
};

inline Transcript run(std::string_view stream, std::span<const uint32_t> read_lengths, Limits limits = {}) {
  Runner runner(limits);
  return runner.run(stream, read_lengths);
}

}  // namespace header_parser_driver
