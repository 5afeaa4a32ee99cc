// The help server side against a python3 http.server peer on 127.0.0.1 (port 80 moved by the
// port map), with the network connection injected: the server question, alternatives for
// unreachable locations, and project help with its update POST, downloads (checked against
// curl) and progress pages in the fake browser; the requests' bounds: a head judged at once,
// the POST's wait handling the window's messages and ending at its deadline, the answer's
// and the downloads' caps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/help/webhelp.h"
#include "platform/help.h"
#include "platform/port_override.h"
#include "platform/settings.h"
#include "platform/window.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

bool connected = true;
size_t injected_source(void*, platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  if (family != platform_socket_family::ipv4 || capacity == 0) return 0;
  addresses[0] = platform_socket_address_v4(connected ? 0x0A000005 : 0x7F000001, 0);
  return 1;
}

class WebHelpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::platform, "headless");
    (void)platform_window_use_backend(platform_backend::headless);
    root_ = fs::temp_directory_path() / ("webhelp_server_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* sub : {"runtime", "site/help/sub", "local"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    runtime_.set((root_ / "runtime").c_str());
    connected = true;
    platform_net_set_interface_source(injected_source, nullptr);
    webhelp_reset_for_tests();
    platform_browser_fake_enable(false);
  }
  void TearDown() override {
    webhelp_reset_for_tests();
    platform_browser_fake_enable(false);
    platform_net_set_interface_source(nullptr, nullptr);
    platform_port_override_clear();
    fs::remove_all(root_);
  }
  // Starts the peer serving root_/site and answering the update POST with `answer`.
  void start_peer(const char* mode, const std::string& answer = "") {
    std::ofstream(root_ / "answer", std::ios::binary) << answer;
    peer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "python3", test_peer_script("help_server.py"), mode, (root_ / "site").string(),
        (root_ / "answer").string()});
    port_ = std::stoi(peer_->read_line());
    ASSERT_TRUE(platform_port_override_set(("80=" + std::to_string(port_)).c_str()));
  }
  fs::path stub() const { return root_ / "runtime" / "robohelp_csh.htm"; }

  fs::path root_;
  ScopedVariable runtime_{"XDG_RUNTIME_DIR", nullptr};
  std::unique_ptr<ChildProcess> peer_;
  int port_ = 0;
};

TEST_F(WebHelpServer, a_server_that_answers_200_ok_is_available_and_asked_once) {
  start_peer("serve");
  const char* location = "http://127.0.0.1/help/";
  EXPECT_EQ(webhelp_show_help(nullptr, location, webhelp_command_contents, 0), 1);
  EXPECT_EQ(peer_->read_line(), "GET /robo/bin/robo.dll?mgr=sys&cmd=ver - -");
  EXPECT_EQ(webhelp_show_help(nullptr, location, webhelp_command_contents, 0), 1);
  // The server page went to the stub both times; the question was not asked again.
  EXPECT_NE(oracle_read_text(stub()).find("http://127.0.0.1/help/?ctxid=0"), std::string::npos);
  EXPECT_TRUE(webhelp_start_query(location));
  EXPECT_EQ(peer_->read_line(), "GET /robo/bin/robo.dll?mgr=sys&cmd=ver - -");
}

// The question judges the head as soon as it has come: a "200 OK" whose body trickles in a
// byte every 2 s is a server that is there (read whole, it outlasted the 3 s wait).
TEST_F(WebHelpServer, a_200_head_with_a_slow_body_is_available_at_once) {
  start_peer("slow");
  EXPECT_TRUE(webhelp_start_query("http://127.0.0.1/help/"));
  EXPECT_EQ(peer_->read_line(), "GET /robo/bin/robo.dll?mgr=sys&cmd=ver - -");
}

TEST_F(WebHelpServer, questions_answered_without_a_request) {
  // No peer listens on port 80's stand-in: any request would fail.
  EXPECT_TRUE(webhelp_start_query("https://nowhere.invalid/help/"));
  EXPECT_TRUE(webhelp_start_query("HTTPS://nowhere.invalid"));
  start_peer("serve");
  EXPECT_FALSE(webhelp_start_query("http://127.0.0.1"));
  EXPECT_FALSE(webhelp_start_query("127.0.0.1/help/"));
  connected = false;
  EXPECT_FALSE(webhelp_start_query("http://127.0.0.1/help/"));
  // The one request the peer sees is the one made connected.
  connected = true;
  EXPECT_TRUE(webhelp_start_query("http://127.0.0.1/help/"));
  EXPECT_EQ(peer_->read_line(), "GET /robo/bin/robo.dll?mgr=sys&cmd=ver - -");
}

TEST_F(WebHelpServer, an_unreachable_location_opens_its_alternative_or_nothing) {
  connected = false;
  EXPECT_EQ(webhelp_show_help(nullptr, "http://127.0.0.1/help/", 1, 0), 0);
  EXPECT_FALSE(fs::exists(stub()));
  webhelp_set_offline_alternative("http://127.0.0.1/help/", "/local/alt.htm");
  EXPECT_EQ(webhelp_show_help(nullptr, "http://127.0.0.1/help/", 1, 0), 1);
  EXPECT_NE(oracle_read_text(stub()).find("\"file:///local/alt.htm#<cmd=toc\""), std::string::npos);
  // With a window name the alternative of the bare location gets it; a value asks for 15.
  EXPECT_EQ(webhelp_show_help(nullptr, "http://127.0.0.1/help/>w", 1, 7), 1);
  EXPECT_NE(oracle_read_text(stub()).find("\"file:///local/alt.htm#<id=7>>wnd=w\""), std::string::npos);
}

class ProjectHelp : public WebHelpServer {
 protected:
  void SetUp() override {
    WebHelpServer::SetUp();
    std::ofstream(root_ / "local" / "wf_update.xml") << "<x>\n<updatestring string=\"U1\"/>\n</x>\n";
    std::ofstream(root_ / "site" / "help" / "a.htm") << "first page";
    std::string second(70000, 'b');
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 7);
    std::ofstream(root_ / "site" / "help" / "sub" / "b.bin", std::ios::binary) << second;
  }
  const std::string location_ = "http://127.0.0.1/help/roboapi.asp?project=P";
  const std::string answer_ = "wndname=Main\r\nwidth=640\r\ntoolbar=1\r\nupdate=/a.htm\r\nupdate=/sub/b.bin\r\n";
};

TEST_F(ProjectHelp, updates_are_downloaded_with_progress_and_the_start_page_opens) {
  start_peer("auth", answer_);
  platform_browser_fake_enable(true);
  int opened = webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "W",
                                         webhelp_command_contents, 0, 1);
  EXPECT_EQ(opened, 1);
  std::string body = "prj=P&wnd=W&ctx=&update=U1&";
  EXPECT_EQ(peer_->read_line(), "POST /robo/bin/robo.dll?mgr=sys&cmd=updinf - " + oracle_hex(body));
  EXPECT_EQ(peer_->read_line(), "POST /robo/bin/robo.dll?mgr=sys&cmd=updinf Basic Y3NoOg== " + oracle_hex(body));

  for (const char* name : {"a.htm", "b.bin"}) {
    fs::path theirs = root_ / (std::string("curl_") + name);
    std::string path = std::string(name) == "a.htm" ? "/help/a.htm" : "/help/sub/b.bin";
    ChildProcess curl({"curl", "-s", "-u", "csh:", "-o", theirs.string(),
                       "http://127.0.0.1:" + std::to_string(port_) + path});
    ASSERT_EQ(curl.wait(), 0);
    EXPECT_EQ(oracle_read_text(root_ / "local" / name), oracle_read_text(theirs)) << name;
    EXPECT_FALSE(oracle_read_text(theirs).empty());
  }

  std::vector<platform_browser*> browsers = platform_browser_fake_browsers();
  ASSERT_FALSE(browsers.empty());
  std::vector<platform_browser_navigation> n = platform_browser_fake_state(browsers[0]).navigations;
  std::string folder_url = "file://" + (root_ / "local").string();
  const std::string options = ">>wnm=Main>>dx=640>>wot=8>>pot=0";
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].url, folder_url + "/wf_startqs.htm#osw=true" + options);
  EXPECT_EQ(n[1].url, folder_url + "/wf_updatestatus.htm#uid=5>>cfi=1>>sup=2");
  EXPECT_EQ(n[2].url, folder_url + "/wf_updatestatus.htm#uid=5>>cfi=2>>sup=2");
  EXPECT_EQ(n[3].url, stub().string());
  EXPECT_NE(oracle_read_text(stub()).find("\"" + folder_url + "/wf_startqs.htm#svr=http%3a%2f%2f127.0.0.1>>prj=P" +
                                   options + "\""),
            std::string::npos)
      << oracle_read_text(stub());
}

// A window of the waiting thread, and the one message the test posts to it.
constexpr uint32_t kPokeMessage = 0x0400 + 77;
std::atomic<pid_t> poked_peer{-1};
std::atomic<int> pokes_handled{0};

intptr_t poked_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam) {
  if (message != kPokeMessage) return platform_window_default_procedure(window, message, wparam, lparam);
  // The stalled server answers only once this has run: the POST can end well only if the
  // window's messages were handled while it waited.
  pokes_handled.fetch_add(1);
  ::kill(poked_peer.load(), SIGUSR1);
  return 0;
}

TEST_F(ProjectHelp, a_stalled_update_post_leaves_the_windows_going) {
  start_peer("stall", "width=5\n");
  platform_browser_fake_enable(true);
  static const platform_window_class kPokedClass{"WebHelpPoked", poked_window_procedure, 0};
  platform_window* window = platform_window_create_with(&kPokedClass, platform_window_kind::top_level,
                                                        nullptr, {0, 0, 100, 100}, "main", nullptr);
  ASSERT_NE(window, nullptr);
  poked_peer.store(peer_->pid());
  pokes_handled.store(0);
  // Another thread waits for the server to hold the POST, then posts to the window.
  std::thread poster([&] {
    if (peer_->read_line().rfind("POST /robo/bin/robo.dll?mgr=sys&cmd=updinf", 0) == 0)
      platform_window_post(window, kPokeMessage, 0, 0);
  });
  int opened = webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "", 1, 0, 0);
  poster.join();
  EXPECT_EQ(pokes_handled.load(), 1);
  EXPECT_EQ(opened, 1);
  platform_window_destroy(window);
}

// A server that never answers the POST holds the help no longer than the POST's deadline
// (shortened here); the late thread ends by the same deadline.
TEST_F(ProjectHelp, a_stalled_update_post_ends_at_its_deadline) {
  start_peer("stall", "width=5\n");
  webhelp_limits limits;
  limits.update_post_ms = 1000;
  webhelp_set_limits(limits);
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "", 1, 0, 0), 0);
  EXPECT_EQ(peer_->read_line().rfind("POST /robo/bin/robo.dll?mgr=sys&cmd=updinf", 0), 0u);
  EXPECT_FALSE(fs::exists(stub()));
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard only
  while (webhelp_queries_running() != 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(webhelp_queries_running(), 0);
}

// A 10 MB answer is refused by its length without being read, and an update whose download
// never ends stops at the download cap (shortened here) leaving no file.
TEST_F(ProjectHelp, a_10_mb_answer_and_an_endless_download_stop_at_their_caps) {
  start_peer("endless", "wndname=Main\n" + std::string(10 * 1000 * 1000, 'z') + "\n");
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "W", 1, 0, 1), 0);
  EXPECT_FALSE(fs::exists(stub()));
  std::ofstream(root_ / "answer", std::ios::binary) << "update=/a.htm\n";
  webhelp_limits limits;
  limits.download_bytes = 1024 * 1024;
  limits.download_ms = 20000;  // the cap, not the deadline, must end it
  webhelp_set_limits(limits);
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "W", 1, 0, 1), 0);
  EXPECT_FALSE(fs::exists(root_ / "local" / "a.htm"));
  EXPECT_FALSE(fs::exists(root_ / "local" / "a.htm.part"));
  EXPECT_FALSE(fs::exists(stub()));
}

TEST_F(ProjectHelp, without_permission_or_with_a_huge_answer_nothing_opens) {
  start_peer("serve", answer_);
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "W", 1, 0, 0), 0);
  EXPECT_FALSE(fs::exists(root_ / "local" / "a.htm"));
  EXPECT_FALSE(fs::exists(stub()));

  std::string huge(2 * 1024 * 1024, 'z');
  std::ofstream(root_ / "answer", std::ios::binary) << "wndname=Main\n" << huge << "\n";
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "W", 1, 0, 1), 0);
  EXPECT_FALSE(fs::exists(stub()));

  // Without updates the start page opens with the default pane of the command.
  std::ofstream(root_ / "answer", std::ios::binary) << "width=5\n";
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "", 2, 0, 0), 0);
  EXPECT_NE(oracle_read_text(stub()).find("#svr=http%3a%2f%2f127.0.0.1%2fhelp%2f>>prj=P>>dx=5>>wot=0>>pot=0>>pdb=ndx\""),
            std::string::npos)
      << oracle_read_text(stub());
  // A missing update file opens nothing.
  fs::remove(root_ / "local" / "wf_update.xml");
  EXPECT_EQ(webhelp_show_project_help(nullptr, location_.c_str(), (root_ / "local").c_str(), "", 2, 0, 0), 0);
}

}  // namespace
