// The HTTP client against a python3 http.server peer on 127.0.0.1, port 80 moved by the
// port map: requests as the peer saw them, Basic credentials after a 401, the raw head, the
// body in pieces, downloads byte-identical to curl's, and the request's bounds: the overall
// deadline, the head alone, the body limit.
#include "shared/http_stack/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/port_override.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

namespace {

namespace fs = std::filesystem;

// The folder is named after the process id, and the mapping of port 80 is set in the constructor
// and cleared in the destructor. Two peers alive in one process would therefore share a folder and
// fight over the map, so a test holds one at a time.
class HelpServerPeer {
 public:
  explicit HelpServerPeer(const char* mode)
      : folder_(fs::temp_directory_path() / ("http_client_" + std::to_string(::getpid()))),
        peer_(([&] {
          // The script gets the folder as an argument, so the folder is made inside the
          // initialiser of peer_, before the process starts. The constructor body would be too
          // late for that.
          fs::create_directories(folder_);
          return std::vector<std::string>{"python3", test_peer_script("help_server.py"), mode,
                                          folder_.string(), (folder_ / "answer").string()};
        })()) {
    // The first line the peer prints is the port it listens on, and reading it also waits until
    // the peer has got that far. From then on a request to port 80 goes to that port.
    port_ = static_cast<uint16_t>(std::stoi(peer_.read_line()));
    EXPECT_TRUE(platform_port_override_set(("80=" + std::to_string(port_)).c_str()));
  }
  ~HelpServerPeer() {
    platform_port_override_clear();
    fs::remove_all(folder_);
  }
  const fs::path& folder() const { return folder_; }
  uint16_t port() const { return port_; }
  // Lines come in the order the peer printed them, one per call. A request whose line a test
  // leaves unread would be returned by the next call, in place of a later one.
  std::string next_request() { return peer_.read_line(); }

 private:
  // Declared before peer_ because members are initialised in declaration order and the initialiser
  // of peer_ uses the folder.
  fs::path folder_;
  ChildProcess peer_;
  uint16_t port_ = 0;
};

// Body callback that copies what it is handed into a new element of the vector given as context.
// Tests join the elements to get the body, or check that the vector stayed empty to show that no
// body was passed on.
bool append(void* context, const char* data, size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(data, length);
  return true;
}

TEST(HttpClient, get_keeps_the_raw_head_and_sends_the_path_as_written) {
  HelpServerPeer peer("serve");
  std::ofstream(peer.folder() / "a%20b.txt") << "percent";
  http_client_response response;
  std::vector<std::string> pieces;
  ASSERT_EQ(http_client_request("127.0.0.1", 80, "GET", "/robo/bin/robo.dll?mgr=sys&cmd=ver",
                                nullptr, {}, {}, &response, append, &pieces),
            http_client_result::ok);
  EXPECT_EQ(response.status, 200);
  // With a start position of 0, rfind can match only at the very beginning, so the result 0 means
  // the head starts with this status line.
  EXPECT_EQ(response.raw_head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response.raw_head;
  EXPECT_NE(response.raw_head.find("\r\n\r\n"), std::string::npos);
  std::string body;
  for (const std::string& piece : pieces) body += piece;
  EXPECT_EQ(body, "version 1");
  // The peer's line holds the method, the path as received, the credentials and the body in hex,
  // with a dash for either of the last two when absent.
  EXPECT_EQ(peer.next_request(), "GET /robo/bin/robo.dll?mgr=sys&cmd=ver - -");

  // The peer looks the written path up without decoding it, so only "%20" finds the file.
  std::string host, path;
  uint16_t port = 0;
  ASSERT_TRUE(http_client_url_parts("http://127.0.0.1/a%20b.txt", &host, &port, &path));
  EXPECT_EQ(path, "/a%20b.txt");
  EXPECT_EQ(port, 80);
  ASSERT_EQ(http_client_request(host.c_str(), port, "GET", path.c_str(), nullptr, {}, {}, &response,
                                nullptr, nullptr),
            http_client_result::ok);
  EXPECT_EQ(response.status, 200);
  // "percent" has 7 bytes. They are counted although this request passes no callback to receive
  // them.
  EXPECT_EQ(response.body_bytes, 7u);
}

TEST(HttpClient, a_401_is_answered_once_with_the_basic_credentials_and_its_body_is_dropped) {
  HelpServerPeer peer("auth");
  std::ofstream(peer.folder() / "answer") << "posted";
  http_client_options options;
  options.user_name = "csh";
  // The user name alone switches the credentials on. With an empty password the pair is "csh:",
  // whose base64 form is the Y3NoOg== expected below.
  options.password = "";
  http_client_response response;
  std::vector<std::string> pieces;
  ASSERT_EQ(http_client_request("127.0.0.1", 80, "POST", "/robo/bin/robo.dll?mgr=sys&cmd=ver",
                                "Content-length: 3\r\n", "a=b", options, &response, append, &pieces),
            http_client_result::ok);
  // The first attempt carries no credentials although the options hold them. The second comes
  // after the 401 and must send the same body again, not an empty one.
  EXPECT_EQ(peer.next_request(), "POST /robo/bin/robo.dll?mgr=sys&cmd=ver - " + oracle_hex("a=b"));
  EXPECT_EQ(peer.next_request(), "POST /robo/bin/robo.dll?mgr=sys&cmd=ver Basic Y3NoOg== " + oracle_hex("a=b"));
  std::string body;
  for (const std::string& piece : pieces) body += piece;
  // Only the text of the answer file may reach the callback. A body sent along with the 401 would
  // show up here in front of "posted".
  EXPECT_EQ(body, "posted");
  pieces.clear();

  // Without a user name the 401 is the answer.
  ASSERT_EQ(http_client_request("127.0.0.1", 80, "GET", "/x", nullptr, {}, {}, &response, append, &pieces),
            http_client_result::ok);
  // The result is still ok, since that reports a finished exchange. The status has to be looked at
  // separately.
  EXPECT_EQ(response.status, 401);
}

TEST(HttpClient, downloads_are_byte_identical_to_curl_and_a_404_writes_nothing) {
  HelpServerPeer peer("serve");
  // The fixed seed gives the same bytes in each run. Random bytes include zeros and line ends, so
  // a download that treated the content as text would differ.
  std::mt19937 random(7);
  std::string content(300000, '\0');
  for (char& c : content) c = static_cast<char>(random());
  std::ofstream(peer.folder() / "big.bin", std::ios::binary) << content;
  std::string url = "http://127.0.0.1/big.bin";
  fs::path ours = peer.folder() / "ours.bin";
  ASSERT_EQ(http_client_download(url.c_str(), ours.c_str(), {}), http_client_result::ok);
  fs::path theirs = peer.folder() / "curl.bin";
  // curl runs as its own process and is given the peer's real port, so it does not depend on the
  // port map.
  ChildProcess curl({"curl", "-s", "-o", theirs.string(),
                     "http://127.0.0.1:" + std::to_string(peer.port()) + "/big.bin"});
  ASSERT_EQ(curl.wait(), 0);
  EXPECT_EQ(oracle_read_text(ours), oracle_read_text(theirs));
  // Agreement with curl alone would also hold if the peer served wrong bytes to both, so the file
  // is compared with the source as well.
  EXPECT_EQ(oracle_read_text(ours), content);

  fs::path missing = peer.folder() / "missing.bin";
  EXPECT_EQ(http_client_download("http://127.0.0.1/none.bin", missing.c_str(), {}),
            http_client_result::not_found);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.string() + ".part"));
}

TEST(HttpClient, urls_the_splitter_does_not_understand_are_refused) {
  struct row {
    const char* url;
    bool understood;
  };
  const row rows[] = {
      {"http://host/path", true},
      {"HTTPS://host:8443/p?q", true},
      {"http://host", false},
      {"ftp://host/x", false},
      {"host/x", false},
  };
  for (const row& r : rows) {
    std::string host, path;
    uint16_t port = 0;
    EXPECT_EQ(http_client_url_parts(r.url, &host, &port, &path), r.understood) << r.url;
  }
  // The URL has a host but no path, like the third row, so the download reports the splitter's
  // refusal as its own result.
  EXPECT_EQ(http_client_download("http://host", "/nonexistent/x", {}), http_client_result::not_understood);
}

// A body that trickles in a byte every 2 s ends at the request's deadline (shortened here),
// whatever each receive's own timeout; the same head read alone ends at once.
TEST(HttpClient, a_trickling_body_ends_at_the_deadline_and_head_only_ends_at_the_head) {
  HelpServerPeer peer("slow");
  http_client_options options;
  // At one byte every 2 s the announced 100 bytes would take over three minutes. Three seconds
  // leave room for the head and a byte or two.
  options.deadline_ms = 3000;
  http_client_response response;
  EXPECT_EQ(http_client_request("127.0.0.1", 80, "GET", "/x", nullptr, {}, options, &response, nullptr,
                                nullptr),
            http_client_result::deadline_passed);
  // The response keeps what arrived before the deadline, so the status is filled in even though
  // the request failed.
  EXPECT_EQ(response.status, 200);
  EXPECT_LT(response.body_bytes, 100u);
  EXPECT_EQ(peer.next_request(), "GET /x - -");

  // Resetting the options drops the 3 s deadline, so the second request ends early because of
  // head_only and nothing else.
  options = {};
  options.head_only = true;
  EXPECT_EQ(http_client_request("127.0.0.1", 80, "GET", "/x", nullptr, {}, options, &response, nullptr,
                                nullptr),
            http_client_result::ok);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.raw_head.find("Content-Length: 100"), std::string::npos) << response.raw_head;
  EXPECT_EQ(peer.next_request(), "GET /x - -");
}

// A body over the limit ends the request: by its Content-Length before a byte is read, or,
// without one, once its bytes pass the limit; a download so cut leaves no file.
TEST(HttpClient, bodies_over_the_limit_end_the_request) {
  HelpServerPeer peer("endless");
  // Ten million bytes against a limit of 1,048,576, so the length the peer announces is already
  // too large.
  std::ofstream(peer.folder() / "answer", std::ios::binary) << std::string(10 * 1000 * 1000, 'z');
  http_client_options options;
  options.body_limit_bytes = 1024 * 1024;
  http_client_response response;
  std::vector<std::string> pieces;
  EXPECT_EQ(http_client_request("127.0.0.1", 80, "POST", "/answer", nullptr, "q", options, &response,
                                append, &pieces),
            http_client_result::too_large);
  EXPECT_EQ(response.body_bytes, 0u);
  EXPECT_TRUE(pieces.empty());

  EXPECT_EQ(http_client_request("127.0.0.1", 80, "GET", "/endless", nullptr, {}, options, &response,
                                append, &pieces),
            http_client_result::too_large);
  EXPECT_LE(response.body_bytes, options.body_limit_bytes);
  // More than zero bytes shows that this request was cut while its body was arriving, unlike the
  // one above, which was refused on its length with a count of 0.
  EXPECT_GT(response.body_bytes, 0u);

  fs::path file = peer.folder() / "endless.bin";
  EXPECT_EQ(http_client_download(("http://127.0.0.1:" + std::to_string(peer.port()) + "/endless").c_str(),
                                 file.c_str(), options),
            http_client_result::too_large);
  EXPECT_FALSE(fs::exists(file));
  // The ".part" name is checked too, so a partly written download may not stay behind under either
  // name.
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

}  // namespace
