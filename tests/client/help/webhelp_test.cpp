// The help module on the headless backend: location kinds, page URLs, the stub page in a
// private folder with its URL escaped, the fake browser's navigation, placement and
// new-window routing, the help window's commands, and the server answer's parser.
#include "client/help/webhelp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/help.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

// The expected stub page is these two pieces with the URL between them, and the tests compare the
// whole file, CRLF line ends included. The URL lands inside a double-quoted JavaScript string in a
// script element, so a raw quote or a "</script>" in it would end the string or the script early.
const char kStubBefore[] = "<html>\r\n<script language=\"Javascript\">\r\n<!--\r\ndocument.location=\"";
const char kStubAfter[] = "\";\r\n//-->\r\n</script>\r\n</html>";

size_t connected_source(void*, platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  if (family != platform_socket_family::ipv4) return 0;
  if (capacity > 0) addresses[0] = platform_socket_address_v4(0x0A000005, 0);
  return 1;
}

// Each test starts with an empty folder named after the process id, a private runtime folder
// inside it, a module reset and the fake browser off. Tests that need a browser switch the fake on
// themselves; the others go through the path that has none.
class WebHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::platform, "headless");
    (void)platform_window_use_backend(platform_backend::headless);
    root_ = fs::temp_directory_path() / ("webhelp_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "runtime");
    // create_directories leaves the mode to the umask, so the folder is set to exactly 0700 here.
    // The stub test below reads the mode of this same folder and expects 0700.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    runtime_.set((root_ / "runtime").c_str());
    platform_net_set_interface_source(connected_source, nullptr);
    webhelp_reset_for_tests();
    platform_browser_fake_enable(false);
  }
  void TearDown() override {
    // The module is reset while the injected interface source and the folder still exist; the
    // source is taken away and the folder deleted only afterwards.
    webhelp_reset_for_tests();
    platform_browser_fake_enable(false);
    platform_net_set_interface_source(nullptr, nullptr);
    fs::remove_all(root_);
  }
  // Where the stub page is expected while XDG_RUNTIME_DIR names the fixture's folder. A test that
  // clears the variable has to ask webhelp_stub_path() instead.
  fs::path stub() const { return root_ / "runtime" / "robohelp_csh.htm"; }

  fs::path root_;
  ScopedVariable runtime_{"XDG_RUNTIME_DIR", nullptr};
};

TEST_F(WebHelp, kinds_follow_the_extension_and_the_scheme) {
  struct row {
    const char* location;
    webhelp_kind kind;
    bool web;
  };
  const row rows[] = {
      {"c:\\help\\x.hlp", webhelp_kind::winhelp, false},
      {"X.HLP", webhelp_kind::winhelp, false},
      {"x.Chm", webhelp_kind::html_help, false},
      {"x.htm", webhelp_kind::webhelp_page, false},
      {"x.html", webhelp_kind::webhelp_page, false},
      {"x.htmx", webhelp_kind::webhelp_page, false},
      {"x.ht", webhelp_kind::server, false},
      {"x.hl", webhelp_kind::server, false},
      {"", webhelp_kind::server, false},
      {"help/", webhelp_kind::server, false},
      {"http://host/help/", webhelp_kind::server, true},
      {"HTTPS://host/a.htm", webhelp_kind::webhelp_page, true},
      {"page.htm>main", webhelp_kind::webhelp_page, false},
      {"x.hlp>win.htm", webhelp_kind::winhelp, false},  // the window name is not looked at
  };
  for (const row& r : rows) {
    EXPECT_EQ(webhelp_location_kind(r.location), r.kind) << r.location;
    EXPECT_EQ(webhelp_is_web_location(r.location), r.web) << r.location;
  }
}

TEST_F(WebHelp, page_urls_by_command_and_window_name) {
  struct row {
    int32_t command;
    const char* window;
    bool made;
    const char* url;
  };
  // The value 42 is passed for each row, but only command 15 puts it in the URL; command 0 writes
  // a fixed id=0. Command 4 has no page URL, so the call must return false, and the string is then
  // not compared.
  const row rows[] = {
      {0, "", true, "p.htm#<id=0"},       {1, "", true, "p.htm#<cmd=toc"},
      {2, "", true, "p.htm#<cmd=idx"},    {3, "", true, "p.htm#<cmd=fts"},
      {15, "", true, "p.htm#<id=42"},     {4, "", false, ""},
      {1, "main", true, "p.htm#<cmd=toc>>wnd=main"},
  };
  for (const row& r : rows) {
    std::string url;
    EXPECT_EQ(webhelp_page_url("p.htm", r.command, 42, r.window, &url), r.made) << r.command;
    if (r.made) EXPECT_EQ(url, r.url);
  }
  // The fake is on so that a browser would show up if one were made. The unsupported command 4
  // must return 0 before any browser exists, and an empty page name returns 0 too.
  platform_browser_fake_enable(true);
  EXPECT_EQ(webhelp_show_web_help(nullptr, "page.htm", 4, 0), 0);
  EXPECT_TRUE(platform_browser_fake_browsers().empty());
  EXPECT_EQ(webhelp_show_web_help(nullptr, "", 1, 0), 0);
}

TEST_F(WebHelp, the_escape_leaves_ordinary_urls_alone_and_keeps_the_literal_closed) {
  const char* plain = "file:///opt/Tallowbridge/WebHelp/Tallowbridge.htm#<cmd=toc>>wnd=main?a=1&b=%20";
  EXPECT_EQ(webhelp_javascript_escape(plain), plain);
  // Traced through: the quote gains a backslash, the backslash is doubled, "</" becomes "<\/", and
  // the line feed and byte 1 become \x0a and \x01. The last "<" is not followed by a slash and
  // stays as it is. In the input literal that "<" also ends the \x01 escape, which a hex digit
  // there would extend.
  EXPECT_EQ(webhelp_javascript_escape("a\"b\\c</script>d\n\x01<x"), "a\\\"b\\\\c<\\/script>d\\x0a\\x01<x");
}

TEST_F(WebHelp, without_a_browser_the_stub_page_is_written_privately_and_opened) {
  // A symlink planted where the page goes, and one at the old shared place, both to a victim.
  fs::path victim = root_ / "victim";
  // The temporary stream closes at the end of this statement, so "mine" is on disk before the
  // links are made and the module runs. A page written through either link would replace that
  // text.
  std::ofstream(victim) << "mine";
  fs::create_directories(root_ / "tmp");
  ScopedVariable tmpdir("TMPDIR", (root_ / "tmp").c_str());
  fs::create_symlink(victim, root_ / "tmp" / "robohelp_csh.htm");
  fs::create_symlink(victim, stub());

  // The folder name has a space in it, and the expected URL below carries it unchanged: neither
  // the file URL nor the JavaScript escape encodes spaces.
  std::string page = (root_ / "prog dir" / "WebHelp" / "Tallowbridge.htm").string();
  EXPECT_EQ(webhelp_show_help(nullptr, page.c_str(), webhelp_command_contents, 0), 1);
  EXPECT_EQ(oracle_read_text(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(stub()));
  EXPECT_EQ(webhelp_stub_path(), stub().string());
  EXPECT_EQ(oracle_read_text(stub()), std::string(kStubBefore) + "file://" + page + "#<cmd=toc" + kStubAfter);
  struct stat info;
  ASSERT_EQ(stat(stub().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Backslashes become slashes; a quote and "</script>" stay inside one literal.
  EXPECT_EQ(webhelp_open_url("c:\\a\"b</script>.htm"), 0);
  // Slashes are turned before the JavaScript escape runs; the other way round, the backslash after
  // "c:" would come out doubled. The only backslashes left in the page are those the escape adds
  // before the quote and inside "</".
  EXPECT_EQ(oracle_read_text(stub()), std::string(kStubBefore) + "file://c:/a\\\"b<\\/script>.htm" + kStubAfter);
}

TEST_F(WebHelp, without_a_runtime_folder_the_stub_goes_to_a_folder_of_its_own) {
  runtime_.set(nullptr);
  EXPECT_EQ(webhelp_open_url("x.htm"), 0);
  fs::path path = webhelp_stub_path();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.parent_path(), fs::path("/tmp"));
  struct stat info;
  // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check. The
  // folder must be a real directory, owned by the effective user and closed to others.
  ASSERT_EQ(lstat(path.parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  // The exit clean-up takes the folder with it: runs without a runtime folder left one each.
  webhelp_exit_cleanup();
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(WebHelp, the_hidden_browser_loads_the_stub_frame_with_the_headers) {
  platform_browser_fake_enable(true);
  // With a browser at hand the stub file is still written, but it is loaded into a hidden
  // browser's named frame. The checks below pin that one navigation field by field.
  EXPECT_EQ(webhelp_show_help(nullptr, "/p/WebHelp/T.htm", webhelp_command_contents, 0), 1);
  std::vector<platform_browser*> browsers = platform_browser_fake_browsers();
  ASSERT_EQ(browsers.size(), 1u);
  platform_browser_fake_record hidden = platform_browser_fake_state(browsers[0]);
  EXPECT_EQ(hidden.frame_name, "__WebHelpCshStub");
  ASSERT_EQ(hidden.navigations.size(), 1u);
  const platform_browser_navigation& n = hidden.navigations[0];
  EXPECT_EQ(n.url, stub().string());
  EXPECT_EQ(n.flags, 0u);
  EXPECT_EQ(n.target_frame, "__WebHelpCshStub");
  EXPECT_TRUE(n.post_data.empty());
  EXPECT_EQ(n.headers, "Content-Type: application/octet-stream\r\nContent-Encoding: html/text\r\n");
  EXPECT_FALSE(hidden.visible);
  EXPECT_TRUE(hidden.in_foreground);
  EXPECT_EQ(oracle_read_text(stub()), std::string(kStubBefore) + "file:///p/WebHelp/T.htm#<cmd=toc" + kStubAfter);

  // A web server location is navigated itself, with the new-window request behind it.
  EXPECT_EQ(webhelp_open_url("http://h/help/?ctxid=0"), 1);
  hidden = platform_browser_fake_state(browsers[0]);
  EXPECT_EQ(hidden.navigations.back().url, "http://h/help/?ctxid=0&cmd=newwnd&rtype=iefrm");

  // A browser elsewhere that already holds the frame takes over; ours quits.
  webhelp_reset_for_tests();
  platform_browser_fake_enable(true);
  // The foreign frame is added before the module opens anything, so it comes first in the list and
  // the module's own browser second. The checks on browsers[1] rely on that order.
  platform_browser* other = platform_browser_fake_add_frame("__WebHelpCshStub");
  EXPECT_EQ(webhelp_open_url("http://h/a.htm"), 1);
  browsers = platform_browser_fake_browsers();
  ASSERT_EQ(browsers.size(), 2u);
  EXPECT_TRUE(platform_browser_fake_state(browsers[1]).quit);
  EXPECT_TRUE(platform_browser_fake_state(browsers[1]).released);
  ASSERT_EQ(platform_browser_fake_state(other).navigations.size(), 1u);
  EXPECT_EQ(platform_browser_fake_state(other).navigations[0].url, "http://h/a.htm");
}

TEST_F(WebHelp, completed_documents_place_the_help_window) {
  platform_browser_fake_enable(true);
  platform_browser_fake_set_frame(4);
  platform_browser* window = webhelp_help_window();
  ASSERT_NE(window, nullptr);
  platform_rect screen = platform_ui_desktop_rectangle();
  int32_t width = screen.right - screen.left, height = screen.bottom - screen.top;
  platform_browser_event_args args{};
  platform_browser_fake_fire(window, platform_browser_document_complete, &args);
  platform_browser_fake_record record = platform_browser_fake_state(window);
  // With no size pending, the first completed document shows the window in the upper right quarter
  // of the desktop: left edge at the middle, half the width and half the height.
  EXPECT_TRUE(record.visible);
  EXPECT_EQ(record.window.left, screen.left + width / 2);
  EXPECT_EQ(record.window.top, screen.top);
  EXPECT_EQ(record.window.right - record.window.left, width / 2);
  EXPECT_EQ(record.window.bottom - record.window.top, height / 2);

  // Pending 264-267, then 259: that client area, the frame kept on the screen.
  const std::pair<int32_t, int32_t> pending[] = {{platform_browser_window_left, 2},
                                                 {platform_browser_window_top, 20},
                                                 {platform_browser_window_width, 300},
                                                 {platform_browser_window_height, 200}};
  for (auto [event, value] : pending) {
    platform_browser_event_args a{};
    a.argument_count = 1;
    a.integer_argument = true;
    a.integer = value;
    platform_browser_fake_fire(window, event, &a);
  }
  // The pending values describe the client area, and the frame of 4 is added on each side: 300 by
  // 200 becomes 308 by 208, and top 20 becomes 16, so the bottom is 16 + 208 = 224. The left edge
  // is moved onto the screen, not cut, so the width stays 308.
  platform_browser_fake_fire(window, platform_browser_document_complete, &args);
  record = platform_browser_fake_state(window);
  EXPECT_EQ(record.window.left, screen.left);  // 2 - 4 would start left of the screen
  EXPECT_EQ(record.window.top, 16);
  EXPECT_EQ(record.window.right, screen.left + 308);
  EXPECT_EQ(record.window.bottom, 224);
  // The pending width is used up: the next document leaves the window where it is.
  platform_browser_move(window, {1, 2, 3, 4});
  platform_browser_fake_fire(window, platform_browser_document_complete, &args);
  EXPECT_EQ(platform_browser_fake_state(window).window.right, 3);
}

TEST_F(WebHelp, new_windows_open_where_the_routing_says) {
  enum class expect { none, help_window, registered };
  struct row {
    bool dialog_in_front;
    int32_t argument_count;
    bool reference;
    bool parent_minus_one;
    bool registered_frame;
    expect answer;
  };
  // The rows fix the precedence. With a dialog in front, or with only one argument, the registered
  // frame is passed over even though it exists. Otherwise it wins, even over the minus-one parent.
  // Without it the help window answers, unless the parent is minus one, which gives nothing. A
  // first argument that is no dispatch reference gives nothing either.
  const row rows[] = {
      {true, 2, true, false, true, expect::help_window},
      {true, 2, true, true, true, expect::none},
      {false, 1, true, false, true, expect::help_window},
      {false, 2, true, false, true, expect::registered},
      {false, 2, true, false, false, expect::help_window},
      {false, 2, true, true, false, expect::none},
      {false, 2, true, true, true, expect::registered},
      {false, 2, false, false, true, expect::none},
  };
  for (const row& r : rows) {
    // Each row needs a fresh module and fake, or a registered frame or help window left by an
    // earlier row could answer this one.
    webhelp_reset_for_tests();
    platform_browser_fake_enable(true);
    platform_browser_fake_set_dialog_in_front(r.dialog_in_front);
    platform_browser* registered =
        r.registered_frame ? platform_browser_fake_add_frame("__WebHelpCshRegistered") : nullptr;
    EXPECT_EQ(webhelp_show_help(r.parent_minus_one ? webhelp_parent_minus_one : nullptr,
                                "http://h/a.htm", 1, 0),
              1);
    // Found by frame name because the hidden browser's place in the list changes with the row: a
    // registered frame, when there is one, was added before it.
    platform_browser* hidden = platform_browser_find_frame("__WebHelpCshStub");
    ASSERT_NE(hidden, nullptr);
    platform_browser_event_args args{};
    args.argument_count = r.argument_count;
    args.first_is_dispatch_reference = r.reference;
    platform_browser_fake_fire(hidden, platform_browser_new_window, &args);
    // The subtraction gives the index only because r is a reference into rows; with a copy as loop
    // variable it would be meaningless.
    size_t row_index = static_cast<size_t>(&r - rows);
    switch (r.answer) {
      case expect::none: EXPECT_EQ(args.answer, nullptr) << row_index; break;
      case expect::registered:
        EXPECT_EQ(args.answer, registered) << row_index;
        EXPECT_TRUE(platform_browser_fake_state(registered).visible);
        break;
      case expect::help_window:
        ASSERT_NE(args.answer, nullptr) << row_index;
        EXPECT_TRUE(platform_browser_fake_state(args.answer).is_window) << row_index;
        break;
    }
  }
}

TEST_F(WebHelp, the_help_window_procedure_and_the_sinks) {
  platform_browser_fake_enable(true);
  platform_browser* window = webhelp_help_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(webhelp_help_window_procedure(platform_wm_size, 0, 0));
  EXPECT_FALSE(webhelp_help_window_procedure(platform_wm_command, webhelp_command_back, 0));
  EXPECT_FALSE(webhelp_help_window_procedure(platform_wm_command, webhelp_command_forward, 0));
  EXPECT_FALSE(webhelp_help_window_procedure(platform_wm_command, webhelp_command_print, 0));
  // The same command arrives here in the upper 16 bits of lparam instead of in wparam. Together
  // with the back command above, it makes the back count 2.
  EXPECT_FALSE(webhelp_help_window_procedure(0x0319, 0, intptr_t{webhelp_app_command_back} << 16));
  platform_browser_fake_record record = platform_browser_fake_state(window);
  EXPECT_EQ(record.back_count, 2);
  EXPECT_EQ(record.forward_count, 1);
  EXPECT_EQ(record.print_count, 1);

  webhelp_sink* sink = webhelp_browser_sink();
  webhelp_sink* out = nullptr;
  // A successful query must add exactly one reference: if the count is N here, the query makes it
  // N + 1, and the release below must return N again.
  int32_t before = webhelp_sink_add_reference(sink);
  EXPECT_EQ(webhelp_sink_query_interface(sink, webhelp_interface::dispatch, &out), webhelp_sink_result::ok);
  EXPECT_EQ(out, sink);
  EXPECT_EQ(webhelp_sink_release(sink), before);
  EXPECT_EQ(webhelp_sink_query_interface(sink, webhelp_interface::other, &out), webhelp_sink_result::no_interface);
  // A null result pointer is refused as an invalid argument, even though an interface is asked for
  // that is not the unsupported one.
  EXPECT_EQ(webhelp_sink_query_interface(sink, webhelp_interface::unknown, nullptr),
            webhelp_sink_result::invalid_argument);
  EXPECT_EQ(webhelp_sink_type_info(sink), webhelp_sink_result::not_implemented);

  webhelp_exit_cleanup();
  EXPECT_TRUE(platform_browser_fake_state(window).released);
}

TEST_F(WebHelp, server_answers_parse_into_the_option_string) {
  struct row {
    const char* answer;
    const char* options;
    const char* updates;
  };
  // The order of the options is fixed, whatever the order of the answer's lines. wot and pot are
  // written even when 0, the others only when given. The flags add up by weight: 8 + 1 + 2 + 4 +
  // 16 = 31 for toolbar, locationbar, menu, resizeable and statusbar, and 2 + 1 = 3 for
  // browsesequence and searchinput. Agents are joined with "|", while each update ends with one.
  const row rows[] = {
      {"wndname=Main\r\nwidth=640\r\ntoolbar=1\r\n", ">>wnm=Main>>dx=640>>wot=8>>pot=0", ""},
      // A bare line feed ends a line without taking a character; an empty line is skipped.
      {"wndname=Main\n\nwidth=640\n", ">>wnm=Main>>dx=640>>wot=0>>pot=0", ""},
      {"\n\r\nwidth=7\n", ">>dx=7>>wot=0>>pot=0", ""},
      // Text after the last line feed is no line.
      {"width=640\ntoolbar=1", ">>dx=640>>wot=0>>pot=0", ""},
      {"caption=A b:c/d%\n", ">>wot=0>>cap=A%20b%3ac%2fd%25>>pot=0", ""},
      {"toolbar=1\nlocationbar=1\nmenu=1\nresizeable=1\nstatusbar=1\nbrowsesequence=1\nsearchinput=1\n",
       ">>wot=31>>pot=3", ""},
      {"viewtype=singlepane\nagent=toc\nagent=ndx\ndefaultagent=toc\nctxtopic=t.htm\n",
       ">>wot=0>>pan=1>>pot=0>>pdb=toc>>pbs=toc|ndx>>url=t.htm", ""},
      {"update=/a.htm\nupdate=/b/c.htm\n", ">>wot=0>>pot=0", "/a.htm|/b/c.htm|"},
  };
  for (const row& r : rows) {
    webhelp_window_options options = webhelp_parse_response(r.answer);
    EXPECT_EQ(webhelp_option_string(options), r.options) << r.answer;
    EXPECT_EQ(options.update_list, r.updates) << r.answer;
  }
  EXPECT_EQ(webhelp_escape("http://h/p a%"), "http%3a%2f%2fh%2fp%20a%25");
}

// The flag sums are 64-bit: the largest 32-bit number at its largest weight adds up without
// overflow (it did in 32 bits, which UBSan reports), and a number outside the 32-bit range is
// refused with its line.
TEST_F(WebHelp, flag_numbers_out_of_range_are_refused_and_sums_do_not_overflow) {
  struct row {
    const char* answer;
    int64_t window_flags, pane_flags;
    int32_t refused;
  };
  // 17179869176 is 2147483647 times the toolbar's weight of 8, and 26 is 8 + 16 + 2 for toolbar,
  // statusbar and menu. 2147483648 is one past the range, so its line adds nothing and is counted
  // as refused, but the locationbar line after it still adds 1. The 23-digit number does not fit
  // 64 bits either and must be refused, not wrapped.
  const row rows[] = {
      {"toolbar=2147483647\n", 17179869176, 0, 0},
      {"toolbar=2147483647\nstatusbar=2147483647\nmenu=2147483647\n", 2147483647LL * 26, 0, 0},
      {"statusbar=-2147483648\nsearchinput=-2147483648\n", -34359738368, -2147483648LL, 0},
      {"toolbar=2147483648\nlocationbar=1\n", 1, 0, 1},
      {"statusbar=-2147483649\n", 0, 0, 1},
      {"browsesequence=99999999999999999999999\nsearchinput=3\n", 0, 3, 1},
      {"toolbar=\nmenu=x1\n", 0, 0, 0},  // no number reads as 0
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    webhelp_window_options options = webhelp_parse_response(r.answer);
    EXPECT_EQ(options.window_flags, r.window_flags);
    EXPECT_EQ(options.pane_flags, r.pane_flags);
    EXPECT_EQ(options.refused_lines, r.refused);
  }
  // The text form must carry the full 64-bit sum too; narrowing it to 32 bits while printing would
  // lose the upper part.
  EXPECT_EQ(webhelp_option_string(webhelp_parse_response("toolbar=2147483647\n")),
            ">>wot=17179869176>>pot=0");
}

}  // namespace
