// The settings folder's rules: klav.conf written whole however its writer dies, odd files
// (a FIFO, a folder, a 100 MB file, foreign symbolic links, another user's file, a hard link)
// refused with a clear line and no hang and left as they were, links to the user's own files
// used at their targets, the folders' owner and mode; then the same seen from the client
// program's start-up, for klav.conf and klav_log.txt.
#include "client/base/settings_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/base/klav_config.h"
#include "client/base/klav_log.h"
#include "shared/misc/log_output.h"
#include "tests/client/client_home.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  oracle_write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// The names in `folder` that are temporaries of klav.conf.
std::vector<std::string> partial_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind("klav.conf.partial-", 0) == 0)
      found.push_back(entry.path().filename().string());
  return found;
}

// A regular file that belongs to someone else: made and given away where the test may
// (as root), else a system file, which is root's.
fs::path foreign_file(const fs::path& folder) {
  fs::path made = folder / "foreign.conf";
  write_text(made, "display_name = Intruder\n");
  if (chown(made.c_str(), kOtherUser, kOtherUser) == 0) return made;
  return "/etc/passwd";
}

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    runtime_start_for_tests();
    LogCapture::instance();
    app_log_init_category();
    LogCapture::instance().clear();
  }
  void TearDown() override { settings_folder_set_user_for_tests(static_cast<uid_t>(-1)); }

  fs::path root() const { return scratch_.path(); }
  fs::path folder() const { return root() / "config/VELDMARK/Tallowbridge"; }
  fs::path conf() const { return folder() / "klav.conf"; }

  // The application's lines at Warning or more severe.
  std::vector<std::string> complaints() {
    return LogCapture::instance().texts(log_level_warning, app_log_category());
  }

  // Two records whose files differ in every line, long enough that a write takes a while.
  static config_settings record(char letter) {
    config_settings s;
    config_settings_init(&s);
    std::memset(s.display_name, letter, 200);
    std::memset(s.video_input, letter, 200);
    std::memset(s.audio_input, letter, 200);
    std::memset(s.trace_logs, letter, 200);
    s.udp_port = letter;
    return s;
  }
  static std::string file_of(const config_settings& s) {
    return "display_name = " + std::string(s.display_name) + "\nregister_protocol = true\n" +
           "video_input = " + s.video_input + "\naudio_input = " + s.audio_input +
           "\nudp_port = " + std::to_string(s.udp_port) + "\ntrace_logs = " + s.trace_logs +
           "\n\n";
  }

  scratch_directory scratch_;
  ScopedVariable home_{"HOME", (scratch_.path() + "/home").c_str()};
  ScopedVariable config_{"XDG_CONFIG_HOME", (scratch_.path() + "/config").c_str()};
};

// A writer SIGKILLed at random points of its writes: the file is always one of the two whole
// files, and the next reading removes what the killed writers left.
TEST_F(SettingsFolder, klav_conf_is_the_old_or_the_new_whole_file_whenever_its_writer_is_killed) {
  const config_settings first = record('a'), second = record('b');
  const std::string first_text = file_of(first), second_text = file_of(second);
  ASSERT_TRUE(config_write(&first));
  ASSERT_EQ(oracle_read_text(conf()), first_text);
  uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 2000);
  int seen_second = 0;
  for (int kill_round = 0; kill_round < 200; ++kill_round) {
    int written[2];
    ASSERT_EQ(pipe(written), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // One byte after each write: the parent kills only once the writing is under way.
      for (bool flip = false;; flip = !flip)
        if (config_write(flip ? &first : &second) && ::write(written[1], "w", 1) != 1) _exit(2);
    }
    close(written[1]);
    char byte = 0;
    ASSERT_EQ(read(written[0], &byte, 1), 1) << "the writer wrote nothing";
    close(written[0]);
    // The pause only spreads the kill over the writer's steps; no outcome depends on it.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    std::string text = oracle_read_text(conf());
    ASSERT_TRUE(text == first_text || text == second_text)
        << "round " << kill_round << ", seed " << seed << ": " << text.size() << " bytes\n"
        << text;
    seen_second += text == second_text;
  }
  EXPECT_GT(seen_second, 0);  // the writers did get their files in
  config_settings read;
  config_settings_init(&read);
  ASSERT_TRUE(config_read(&read));
  EXPECT_TRUE(partial_files(folder()).empty());
  EXPECT_TRUE(complaints().empty());
}

// A write that fails part-way (a full disk; here the file-size limit, which fails the write
// the same way) leaves the old file whole and no temporary behind.
TEST_F(SettingsFolder, a_write_that_fails_part_way_leaves_the_old_file) {
  const config_settings first = record('a'), second = record('b');
  ASSERT_TRUE(config_write(&first));
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    _exit(config_write(&second) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write claimed success";
  EXPECT_EQ(oracle_read_text(conf()), file_of(first));
  EXPECT_TRUE(partial_files(folder()).empty());
}

TEST_F(SettingsFolder, leftovers_of_klav_conf_are_removed_and_nothing_else) {
  write_text(conf(), "udp_port = 6000\n");
  const std::vector<std::string> leftovers = {"klav.conf.partial-AbC123", "klav.conf.partial-zzzzzz"};
  const std::vector<std::string> kept = {"klav.conf.partial-toolong7", "klav.conf.backup",
                                         "klav_log.txt.partial-AbC123", "klav.conf.partial-"};
  for (const std::string& name : leftovers) write_text(folder() / name, "udp_port = 9");
  for (const std::string& name : kept) write_text(folder() / name, "udp_port = 9");
  fs::create_directory(folder() / "klav.conf.partial-folder");  // not a file: kept
  config_settings read;
  config_settings_init(&read);
  ASSERT_TRUE(config_read(&read));
  EXPECT_EQ(read.udp_port, 6000);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder() / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder() / "klav.conf.partial-folder"));
}

struct OddFile {
  const char* name;
  std::function<void(const fs::path& conf, const fs::path& scratch)> make;
  const char* refusal;       // the reason in the log line
  bool write_replaces_it;    // the dialog's write puts a proper file in its place
  bool gives_a_file_away = false;  // only root can make it
};

constexpr const char* kForeignOwner = "the file belongs to another user";
constexpr const char* kLinked = "the file has more than one link (a hard link to a file elsewhere)";

enum class give_away : bool { no, where_allowed };

// A world-writable file elsewhere, given to another user where the test may: what a hard
// link in the settings folder would hand the client's writes to.
fs::path file_elsewhere(const fs::path& scratch, give_away give = give_away::no) {
  fs::path elsewhere = scratch / "elsewhere.txt";
  write_text(elsewhere, "someone else's text\n");
  fs::permissions(elsewhere, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                  fs::perms::others_exec));
  if (give == give_away::where_allowed) (void)chown(elsewhere.c_str(), kOtherUser, kOtherUser);
  return elsewhere;
}

// The bytes of a regular file (empty for anything else), to see that a refused one is kept.
std::string bytes_of(const fs::path& path) {
  return fs::is_regular_file(fs::symlink_status(path)) ? oracle_read_text(path) : std::string();
}

const OddFile kOddFiles[] = {
    {"a FIFO", [](const fs::path& conf, const fs::path&) { ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0); },
     "not a regular file", false},
    {"a folder", [](const fs::path& conf, const fs::path&) { fs::create_directories(conf); },
     "not a regular file", false},
    {"a 100 MB file",
     [](const fs::path& conf, const fs::path&) {
       write_text(conf, "udp_port = 6000\n");
       fs::resize_file(conf, 100 * 1000 * 1000);
     },
     "larger than 1 MiB", true},
    {"a link to another user's file",
     [](const fs::path& conf, const fs::path& scratch) {
       fs::create_symlink(foreign_file(scratch), conf);
     },
     "a symbolic link to something other than a regular file of this user", false},
    {"a link to a FIFO of ours",
     [](const fs::path& conf, const fs::path& scratch) {
       ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
       fs::create_symlink(scratch / "fifo", conf);
     },
     "a symbolic link to something other than a regular file of this user", false},
    {"a dangling link",
     [](const fs::path& conf, const fs::path& scratch) { fs::create_symlink(scratch / "none", conf); },
     "a symbolic link to something other than a regular file of this user", false},
    {"a file of another user",
     [](const fs::path& conf, const fs::path&) {
       write_text(conf, "udp_port = 6000\n");
       ASSERT_EQ(chown(conf.c_str(), kOtherUser, kOtherUser), 0);
     },
     kForeignOwner, false, true},
    {"a hard link to a file elsewhere",
     [](const fs::path& conf, const fs::path& scratch) {
       fs::create_hard_link(file_elsewhere(scratch), conf);
     },
     kLinked, false},
    {"a link to the user's own file that has a hard link",
     [](const fs::path& conf, const fs::path& scratch) {
       write_text(scratch / "dotfiles/klav.conf", "udp_port = 6000\n");
       fs::create_hard_link(scratch / "dotfiles/klav.conf", scratch / "dotfiles/second_name");
       fs::create_symlink(scratch / "dotfiles/klav.conf", conf);
     },
     kLinked, false},
};

// Each odd klav.conf is refused at once with a clear line and read as a file that cannot be
// opened; the dialog's write then replaces a plain file and refuses everything else, which
// stays as it was.
TEST_F(SettingsFolder, odd_files_as_klav_conf_are_refused_with_a_clear_line) {
  for (const OddFile& row : kOddFiles) {
    SCOPED_TRACE(row.name);
    if (row.gives_a_file_away && geteuid() != 0) {
      std::printf("not tried without root (a file cannot be given away): %s\n", row.name);
      continue;
    }
    fs::remove_all(root() / "config");
    fs::remove_all(root() / "dotfiles");
    fs::remove(root() / "elsewhere.txt");
    fs::create_directories(folder());
    row.make(conf(), root());
    fs::file_status before = fs::symlink_status(conf());
    const std::string bytes_before = bytes_of(conf());
    LogCapture::instance().clear();
    config_settings settings;
    config_settings_init(&settings);
    EXPECT_FALSE(config_read(&settings));
    EXPECT_EQ(complaints(), std::vector<std::string>{conf().string() + " not used: " + row.refusal});
    settings.udp_port = 7000;
    EXPECT_EQ(config_write(&settings), row.write_replaces_it);
    if (row.write_replaces_it) {
      EXPECT_EQ(oracle_read_text(conf()), "register_protocol = true\nudp_port = 7000\n\n");
    } else {
      EXPECT_EQ(fs::symlink_status(conf()).type(), before.type());
      EXPECT_EQ(bytes_of(conf()), bytes_before);
    }
    EXPECT_TRUE(partial_files(folder()).empty());
  }
}

// Every way the client opens a file of its folder (klav.conf and bndwdth.qzv read and
// replaced, klav_log.txt opened to write, crash.log opened from the fault handler) refuses a
// file of another user and a hard link, and leaves both as they were: not emptied, not
// replaced, not removed as a leftover. A file of ours with one link works every way.
TEST_F(SettingsFolder, files_of_another_user_and_hard_links_are_refused_every_way_in) {
  struct Row {
    const char* name;
    bool gives_a_file_away;
    std::function<void(const fs::path& file)> make;
    settings_folder_refusal refusal;
  };
  const fs::path scratch = root();
  const Row rows[] = {
      {"another user's file", true,
       [](const fs::path& file) {
         write_text(file, "someone else's text\n");
         ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
       },
       settings_folder_refusal::foreign_owner},
      {"a hard link", false,
       [&](const fs::path& file) { fs::create_hard_link(file_elsewhere(scratch), file); },
       settings_folder_refusal::linked},
      {"a file of ours", false, [](const fs::path& file) { write_text(file, "our text\n"); },
       settings_folder_refusal::none},
  };
  for (const Row& row : rows) {
    if (row.gives_a_file_away && geteuid() != 0) {
      std::printf("not tried without root (a file cannot be given away): %s\n", row.name);
      continue;
    }
    for (const char* name : {"klav.conf", "klav_log.txt", "crash.log", "bndwdth.qzv"}) {
      SCOPED_TRACE(std::string(row.name) + " as " + name);
      const fs::path file = folder() / name;
      const bool usable = row.refusal == settings_folder_refusal::none;
      auto make = [&] {
        fs::remove_all(root() / "config");
        fs::remove(root() / "elsewhere.txt");
        fs::create_directories(folder());
        row.make(file);
      };
      auto untouched = [&](const char* step) {
        if (usable) return;
        struct stat info{};
        ASSERT_EQ(lstat(file.c_str(), &info), 0) << step;
        EXPECT_EQ(oracle_read_text(file), "someone else's text\n") << step;
      };
      make();
      std::string text;
      settings_folder_refusal refusal = settings_folder_refusal::none;
      EXPECT_EQ(settings_folder_read(file.string(), &text, &refusal), usable);
      EXPECT_EQ(refusal, row.refusal);
      untouched("read");
      int descriptor = settings_folder_open(file.string(), settings_folder_access::write, &refusal);
      EXPECT_EQ(descriptor >= 0, usable);
      EXPECT_EQ(refusal, row.refusal);
      if (descriptor >= 0) close(descriptor);
      untouched("opened to write");
      make();
      descriptor = settings_folder_open_resolved(file.c_str(), settings_folder_access::write, &refusal);
      EXPECT_EQ(descriptor >= 0, usable);
      EXPECT_EQ(refusal, row.refusal);
      if (descriptor >= 0) close(descriptor);
      untouched("opened from the fault handler");
      make();
      EXPECT_EQ(settings_folder_replace(file.string(), "new text\n", 0600), usable);
      untouched("replaced");
      if (!usable)
        EXPECT_EQ(complaints().back(),
                  file.string() + " not used: " + settings_folder_refusal_text(row.refusal));
      // Named as a temporary a killed writer left: not ours to remove.
      make();
      const fs::path leftover = file.string() + settings_folder_partial_marker + "AbC123";
      fs::rename(file, leftover);
      settings_folder_remove_leftovers(file.string());
      EXPECT_EQ(fs::exists(leftover), !usable);
    }
  }
}

// The desktop's files the client writes (mimeapps.list) are shared with other programs: one
// with a second name is read and replaced as before; only the settings folder's are the
// client's alone.
TEST_F(SettingsFolder, a_hard_linked_file_outside_the_settings_folder_is_used_as_before) {
  const fs::path mimeapps = root() / "config/mimeapps.list";
  write_text(mimeapps, "[Default Applications]\n");
  fs::create_hard_link(mimeapps, root() / "second_name");
  std::string text;
  settings_folder_refusal refusal = settings_folder_refusal::none;
  ASSERT_TRUE(settings_folder_read(mimeapps.string(), &text, &refusal));
  EXPECT_EQ(text, "[Default Applications]\n");
  EXPECT_TRUE(settings_folder_replace(mimeapps.string(), "new\n", 0644));
  EXPECT_EQ(oracle_read_text(mimeapps), "new\n");
  EXPECT_TRUE(complaints().empty());
}

// A dotfiles folder: klav.conf a link to the user's own file, read there and written there,
// the link staying a link.
TEST_F(SettingsFolder, a_link_to_the_users_own_file_is_read_and_written_through) {
  fs::path dotfiles = root() / "dotfiles";
  write_text(dotfiles / "klav.conf", "udp_port = 6000\n");
  write_text(dotfiles / "klav.conf.partial-LEFTME", "a temporary beside the target");
  fs::create_directories(folder());
  fs::create_symlink(dotfiles / "klav.conf", conf());
  config_settings settings;
  config_settings_init(&settings);
  ASSERT_TRUE(config_read(&settings));
  EXPECT_EQ(settings.udp_port, 6000);
  EXPECT_FALSE(fs::exists(dotfiles / "klav.conf.partial-LEFTME"));
  settings.udp_port = 7000;
  ASSERT_TRUE(config_write(&settings));
  EXPECT_TRUE(fs::is_symlink(conf()));
  EXPECT_EQ(oracle_read_text(dotfiles / "klav.conf"), "register_protocol = true\nudp_port = 7000\n\n");
  EXPECT_TRUE(complaints().empty());
}

// Our settings folders must be ours: one of another user is an error and not used (made
// where the test may, else by pretending to be someone else); one that others may write is
// ours but tightened to 0700 with a warning.
TEST_F(SettingsFolder, a_folder_of_another_user_is_refused_and_an_open_one_is_tightened) {
  write_text(conf(), "udp_port = 6000\n");
  if (chown(folder().c_str(), kOtherUser, kOtherUser) != 0)
    settings_folder_set_user_for_tests(getuid() + 1);
  struct stat info{};
  ASSERT_EQ(stat(folder().c_str(), &info), 0);
  const uid_t owner = info.st_uid;
  char path[config_path_bytes];
  EXPECT_FALSE(settings_file_path(path, sizeof path, "klav.conf", false));
  EXPECT_STREQ(path, "");
  config_settings settings;
  config_settings_init(&settings);
  EXPECT_FALSE(config_read(&settings));
  EXPECT_EQ(settings.udp_port, 0);
  std::string expected = "Settings folder " + folder().string() + " belongs to user " +
                         std::to_string(owner) + ", not to this user: not used";
  std::vector<std::string> lines = complaints();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], expected);

  settings_folder_set_user_for_tests(static_cast<uid_t>(-1));
  ASSERT_EQ(chown(folder().c_str(), getuid(), getgid()), 0);
  ASSERT_EQ(chmod(folder().c_str(), 0777), 0);
  LogCapture::instance().clear();
  ASSERT_TRUE(settings_file_path(path, sizeof path, "klav.conf", false));
  ASSERT_EQ(stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(complaints(), std::vector<std::string>{"Settings folder " + folder().string() +
                                                   " was writable by others (mode 777): now 0700"});
  ASSERT_TRUE(config_read(&settings));
  EXPECT_EQ(settings.udp_port, 6000);
}

// --- The same at the client's start-up ---

struct StartCase {
  const char* name;
  const char* file;  // in the settings folder
  std::function<void(const fs::path& file, const fs::path& scratch)> make;
  const char* line;  // expected in the output, after the file's path
};

const StartCase kStartCases[] = {
    {"klav.conf a FIFO", "klav.conf",
     [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
     " not used: not a regular file"},
    {"klav.conf a folder", "klav.conf",
     [](const fs::path& file, const fs::path&) { fs::create_directories(file / "inside"); },
     " not used: not a regular file"},
    {"klav.conf 100 MB", "klav.conf",
     [](const fs::path& file, const fs::path&) {
       write_text(file, "udp_port = 6000\n");
       fs::resize_file(file, 100 * 1000 * 1000);
     },
     " not used: larger than 1 MiB"},
    {"klav.conf a link to another user's file", "klav.conf",
     [](const fs::path& file, const fs::path& scratch) {
       fs::create_symlink(foreign_file(scratch), file);
     },
     " not used: a symbolic link to something other than a regular file of this user"},
    {"klav_log.txt a FIFO", "klav_log.txt",
     [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
     " not used: not a regular file"},
    {"klav_log.txt a link to another user's file", "klav_log.txt",
     [](const fs::path& file, const fs::path& scratch) {
       fs::create_symlink(foreign_file(scratch), file);
     },
     " not used: a symbolic link to something other than a regular file of this user"},
};

// The client started with each odd file: the start-up says why the file is not used and goes
// on to its end (exit 0); a FIFO used to hang it before its first line. The read bound of
// the child's output only guards against that hang.
TEST(SettingsAtStartUp, odd_files_are_refused_with_a_clear_line_and_the_start_goes_on) {
  for (const StartCase& row : kStartCases) {
    SCOPED_TRACE(row.name);
    ClientHome home;
    fs::path folder = home.config_path().parent_path();
    fs::create_directories(folder);
    row.make(folder / row.file, home.root());
    ChildProcess child(home.command({"-no-conference"}));
    std::string output = child.read_all();
    EXPECT_FALSE(child.timed_out()) << output;
    EXPECT_EQ(child.wait(), 0) << output;
    EXPECT_NE(output.find((folder / row.file).string() + row.line), std::string::npos) << output;
    if (std::string(row.file) == "klav_log.txt")
      EXPECT_NE(output.find("ERROR: Could not open log file"), std::string::npos) << output;
  }
}

// Links to the user's own files (a dotfiles folder): the settings are read through the link,
// and the log is written at its target.
TEST(SettingsAtStartUp, links_to_the_users_own_files_are_read_and_written_through) {
  ClientHome home;
  fs::path dotfiles = home.root() / "dotfiles";
  write_text(dotfiles / "klav.conf", "display_name = Linked\n");
  write_text(dotfiles / "klav_log.txt", "old text\n");
  fs::path folder = home.config_path().parent_path();
  fs::create_directories(folder);
  fs::create_symlink(dotfiles / "klav.conf", home.config_path());
  fs::create_symlink(dotfiles / "klav_log.txt", home.log_path());
  ChildProcess child(home.command({"-no-conference"}));
  std::string output = child.read_all();
  EXPECT_EQ(child.wait(), 0) << output;
  EXPECT_TRUE(fs::is_symlink(home.log_path()));
  std::string log = oracle_read_text(dotfiles / "klav_log.txt");
  EXPECT_EQ(log.rfind("Tallowbridge v1.0(1.2)\n", 0), 0u) << log;
  // The settings were read (no dialog, no write).
  EXPECT_EQ(log.find("wrote config"), std::string::npos) << log;
  EXPECT_EQ(oracle_read_text(dotfiles / "klav.conf"), "display_name = Linked\n");
}

// Another user's klav.conf (planted while the folder was open to others) and a klav_log.txt
// that is a hard link to a world-writable file elsewhere: the start-up refuses both with a
// clear line, the log's on standard error (the log it would go to is the refused one), and
// leaves both as they were; it runs on without them and does not write its settings over the
// refused klav.conf.
TEST(SettingsAtStartUp, another_users_klav_conf_and_a_hard_linked_log_are_refused_and_kept) {
  ClientHome home;
  fs::path folder = home.config_path().parent_path();
  fs::create_directories(folder);
  const fs::path elsewhere = file_elsewhere(home.root(), give_away::where_allowed);
  fs::create_hard_link(elsewhere, home.log_path());
  const bool as_root = geteuid() == 0;
  write_text(home.config_path(), "display_name = Intruder\n");
  if (as_root)
    ASSERT_EQ(chown(home.config_path().c_str(), kOtherUser, kOtherUser), 0);
  else
    std::printf("not tried without root (a file cannot be given away): another user's klav.conf\n");

  // Only standard error reaches the test.
  std::vector<std::string> command = home.command({"-no-conference"});
  for (std::string& word : command)
    if (word == "exec \"$0\" \"$@\" 2>&1") word = "exec \"$0\" \"$@\" 2>&1 >/dev/null";
  ChildProcess child(command);
  const std::string errors = child.read_all();
  EXPECT_EQ(child.wait(), 0) << errors;
  // Another user's file first of all, when it could be given away.
  EXPECT_NE(errors.find(home.log_path().string() + " not used: " + (as_root ? kForeignOwner : kLinked)),
            std::string::npos)
      << errors;

  // Everything, for klav.conf's lines (they go where the log would).
  ChildProcess again(home.command({"-no-conference"}));
  const std::string output = again.read_all();
  EXPECT_EQ(again.wait(), 0) << output;
  if (as_root) {
    const std::string refused = home.config_path().string() + " not used: " + kForeignOwner;
    EXPECT_NE(output.find(refused), std::string::npos) << output;
    EXPECT_NE(output.find("unable to write config: " + home.config_path().string() +
                          " could not be read (" + kForeignOwner + "): kept as it is"),
              std::string::npos)
        << output;
    struct stat info{};
    ASSERT_EQ(stat(home.config_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUser);
  }
  EXPECT_EQ(oracle_read_text(home.config_path()), "display_name = Intruder\n");
  EXPECT_EQ(oracle_read_text(elsewhere), "someone else's text\n");
  EXPECT_EQ(fs::hard_link_count(elsewhere), 2u);
}

}  // namespace
