// Compares our head parser with python3's http.client on generated responses:
// the status line, every header name and value in order, and the body that
// Content-Length frames.
#include "shared/misc/header_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A response together with the facts a parser must find in it. bytes may run on into a following
// message; head_and_body_bytes marks where this one ends, which is the count our parser must
// consume.
struct Generated {
  std::string bytes;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_content_length = false;
  std::string body;
  size_t head_and_body_bytes = 0;
};

// Draws minimum to maximum characters, both ends included. The alphabet must not be empty, since
// its size is the divisor of a remainder.
std::string pick(std::mt19937& random, std::string_view alphabet, size_t minimum, size_t maximum) {
  std::string text(minimum + random() % (maximum - minimum + 1), ' ');
  for (auto& c : text) c = alphabet[random() % alphabet.size()];
  return text;
}

// The characters HTTP allows in a header name. Blank and colon are not among them, so a name ends
// just where the generator puts its colon.
constexpr std::string_view kTokenCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-!#$%&'*+.^_`|~";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Values: visible ASCII, blanks and tabs inside, and some Latin-1 bytes; they
// never start with a blank, tab or colon (both parsers skip those differently).
std::string make_value(std::mt19937& random) {
  std::string alphabet;
  for (int c = 0x21; c < 0x7F; ++c) alphabet += static_cast<char>(c);
  // Listing the blank three times makes it three times as likely as any other character.
  alphabet += "   \t\xe9\xff";
  std::string value = pick(random, alphabet, 0, 40);
  if (!value.empty() && (value[0] == ' ' || value[0] == '\t' || value[0] == ':')) value[0] = 'v';
  return value;
}

// Builds the wire text and the expected header list side by side, so that both hold the same
// headers in the same order.
Generated generate(std::mt19937& random) {
  Generated g;
  do g.status = 200 + static_cast<int>(random() % 400);
  while (g.status == 204 || g.status == 304);  // http.client gives those no body
  g.reason = pick(random, kLetters, 1, 8);
  if (random() % 2) g.reason += " " + pick(random, kLetters, 1, 8);
  size_t count = random() % 30;
  g.has_content_length = random() % 2;
  // The place of Content-Length among the other headers, from 0 for first to count for last; count
  // + 1 is a place the loop never reaches.
  size_t content_length_at = g.has_content_length ? random() % (count + 1) : count + 1;
  // The length is given because the text starts with a NUL, where string_view would otherwise stop
  // and be empty. 13 takes in the terminator as well, so NUL is in the alphabet twice.
  if (g.has_content_length) g.body = pick(random, std::string_view("\0\r\nabc\xff xyz:", 13), 0, 50);
  g.bytes = "HTTP/1.1 " + std::to_string(g.status) + " " + g.reason + "\r\n";
  // Runs one pass more than there are other headers, so that Content-Length can also come last.
  for (size_t i = 0; i <= count; ++i) {
    if (i == content_length_at) {
      g.headers.emplace_back("Content-Length", std::to_string(g.body.size()));
      g.bytes += "Content-Length: " + std::to_string(g.body.size()) + "\r\n";
    }
    if (i == count) break;
    // At least two characters, so no random name can be the single letter l, which our parser
    // reads as Content-Length.
    std::string name = pick(random, kTokenCharacters, 2, 12);
    std::string value = make_value(random);
    g.headers.emplace_back(name, value);
    g.bytes += name + ":" + std::string(random() % 4, ' ') + value + "\r\n";
  }
  g.bytes += "\r\n" + g.body;
  g.head_and_body_bytes = g.bytes.size();
  g.bytes += pick(random, kLetters, 0, 10);  // the next message's bytes
  return g;
}

// Two hex digits make one byte. An empty text is written as ~, because an empty field would vanish
// when the line is split at blanks.
std::string unhex(const std::string& hex) {
  if (hex == "~") return "";
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return text;
}

struct OracleView {
  std::string version, reason, body;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
};

// The fields come in the order version, status, reason, header count, that many name and value
// pairs, body. A body of - means none was framed, as opposed to ~ for an empty one.
OracleView read_oracle_line(const std::string& line) {
  std::istringstream in(line);
  OracleView view;
  std::string field;
  size_t count = 0;
  in >> field, view.version = unhex(field);
  in >> view.status;
  in >> field, view.reason = unhex(field);
  in >> count;
  for (size_t i = 0; i < count; ++i) {
    std::string name, value;
    in >> name >> value;
    view.headers.emplace_back(unhex(name), unhex(value));
  }
  in >> field;
  view.has_body = field != "-";
  if (view.has_body) view.body = unhex(field);
  return view;
}

struct OursView {
  int32_t consumed = 0;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string body;
};

// Feeds the message in one call. A generated head needs at most 31 entries (start line, 29 headers
// and Content-Length), so the 50 allowed here are enough. The entries are copied into strings
// while the parser and its buffer still exist.
OursView parse_ours(const std::string& bytes) {
  std::vector<char> buffer(8192);
  HeaderParser* parser = header_parser_create(50, buffer.data(), static_cast<uint32_t>(buffer.size()));
  OursView view;
  header_parser_callbacks callbacks{nullptr, [](void* user, const char* data, uint32_t length) {
                                      static_cast<OursView*>(user)->body.append(data, length);
                                      return 0;
                                    }};
  header_parser_reset(parser, &callbacks, &view);
  view.consumed = header_parser_feed(parser, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const HeaderText* table = nullptr;
  uint32_t count = 0;
  header_parser_get_headers(parser, &table, &count, nullptr);
  for (uint32_t i = 0; i < count; ++i) view.entries.emplace_back(table[i].name, table[i].value);
  header_parser_free(parser);
  return view;
}

// Writes all responses to one temporary file, runs the Python oracle over it once, then compares
// line i of its output with response i.
TEST(HeaderParserOracle, agrees_with_python_http_client_on_generated_responses) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  constexpr int kResponses = 400;
  std::vector<Generated> generated;
  char input_path[] = "/tmp/header_oracle_XXXXXX";
  int fd = mkstemp(input_path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The block around this stream closes and so flushes it before the oracle reads the file.
    std::ofstream input(input_path, std::ios::binary);
    for (int i = 0; i < kResponses; ++i) {
      generated.push_back(generate(random));
      const std::string& bytes = generated.back().bytes;
      uint32_t length = static_cast<uint32_t>(bytes.size());
      // The length goes first as four bytes, highest first, because bodies may hold line breaks
      // and NULs and so offer no separator; a length of 300 becomes 0, 0, 1, 44.
      const char prefix[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
      input.write(prefix, 4);
      input.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::string command = std::string("python3 ") + TB_SOURCE_DIR + "/tools/test_peers/http_response_oracle.py < " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    // clear follows the move because a moved-from string has no promised content.
    if (c == '\n') lines.push_back(std::move(line)), line.clear();
    else line += static_cast<char>(c);
  }
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(input_path);
  ASSERT_EQ(lines.size(), generated.size()) << "oracle failed (seed " << seed << ")";

  for (size_t i = 0; i < generated.size(); ++i) {
    const Generated& g = generated[i];
    OracleView oracle = read_oracle_line(lines[i]);
    OursView ours = parse_ours(g.bytes);
    SCOPED_TRACE("seed " + std::to_string(seed) + " response " + std::to_string(i));
    // The oracle must have read what we generated, or the comparison means nothing.
    ASSERT_EQ(oracle.status, g.status);
    ASSERT_EQ(oracle.headers, g.headers);
    ASSERT_FALSE(ours.entries.empty());
    EXPECT_EQ(ours.entries[0].first, oracle.version);
    // Our parser splits the start line at its first blank: "HTTP/1.1 200 OK" gives the name
    // HTTP/1.1 and the value 200 OK.
    EXPECT_EQ(ours.entries[0].second, std::to_string(oracle.status) + " " + oracle.reason);
    std::vector<std::pair<std::string, std::string>> our_headers(ours.entries.begin() + 1, ours.entries.end());
    EXPECT_EQ(our_headers, oracle.headers);
    EXPECT_EQ(oracle.has_body, g.has_content_length);
    EXPECT_EQ(ours.body, oracle.body);
    // Everything behind the framed body is left for the next message.
    EXPECT_EQ(ours.consumed, static_cast<int32_t>(g.head_and_body_bytes));
  }
}

}  // namespace
