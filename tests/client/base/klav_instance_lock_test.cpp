// The single-instance lock "klavMutex1.lock": taken once and refused to a second taker; in the
// settings folder (no runtime folder) and in the runtime folder, a lock file that is a
// symbolic link (to a missing file, to a file of this user), a file of another user or a hard
// link to a file elsewhere is refused with a message naming it, and nothing outside the
// folder is made or changed; the settings folder is tightened before the lock is made in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/base/klav_ending.h"
#include "client/base/settings_folder.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;
constexpr const char* kLockName = "klavMutex1.lock";

void write_text(const fs::path& path, const std::string& text) {
  oracle_write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

class InstanceLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
  void TearDown() override { settings_folder_set_user_for_tests(static_cast<uid_t>(-1)); }

  fs::path root() const { return scratch_.path(); }
  fs::path settings() const { return root() / "config/VELDMARK/Tallowbridge"; }
  fs::path outside() const { return root() / "elsewhere"; }

  // Takes the lock; its result, the refusal text in `refusal`. A taken lock is released.
  int take(std::string* refusal) {
    char text[1024] = "";
    const int fd = klav_instance_lock_take(text, sizeof text);
    *refusal = text;
    if (fd >= 0) ::close(fd);
    return fd;
  }

  scratch_directory scratch_;
  ScopedVariable home_{"HOME", (scratch_.path() + "/home").c_str()};
  ScopedVariable config_{"XDG_CONFIG_HOME", (scratch_.path() + "/config").c_str()};
};

TEST_F(InstanceLock, is_taken_once_in_the_settings_folder_made_private_first) {
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  fs::create_directories(settings());
  // A folder others may write, as an old version or a careless copy may have left it.
  ASSERT_EQ(::chmod(settings().c_str(), 0777), 0);
  char refusal[256] = "";
  const int first = klav_instance_lock_take(refusal, sizeof refusal);
  ASSERT_GE(first, 0) << refusal;
  struct stat info {};
  ASSERT_EQ(::stat(settings().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((settings() / kLockName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(klav_instance_lock_take(refusal, sizeof refusal), -1);
  ::close(first);
  std::string again;
  EXPECT_GE(take(&again), 0) << again;
}

// Each odd lock file, in the settings folder and in the runtime folder: refused, named, and
// what lies outside the folder neither made nor changed.
TEST_F(InstanceLock, a_link_a_foreign_file_or_a_hard_link_is_refused_and_left_as_it_is) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& lock)> plant;
    const char* why;
  };
  const fs::path target = outside() / "target";
  const std::string kept_text = "someone else's bytes\n";
  const Row rows[] = {
      {"a symbolic link to a missing file",
       [&](const fs::path& lock) { fs::create_symlink(target, lock); },
       "a symbolic link (not followed)"},
      {"a symbolic link to a file of this user",
       [&](const fs::path& lock) {
         write_text(target, kept_text);
         fs::create_symlink(target, lock);
       },
       "a symbolic link (not followed)"},
      {"a hard link to a file elsewhere",
       [&](const fs::path& lock) {
         write_text(target, kept_text);
         fs::create_hard_link(target, lock);
       },
       "the file has more than one link (a hard link to a file elsewhere)"},
      {"a file of another user, open to all",
       [&](const fs::path& lock) {
         write_text(lock, kept_text);
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
         // Given away where the test may (as root), else this user pretends to be another.
         if (::chown(lock.c_str(), kOtherUser, kOtherUser) != 0)
           settings_folder_set_user_for_tests(getuid() + 1);
       },
       "the file belongs to another user"},
  };
  for (const bool in_runtime_folder : {false, true}) {
    const fs::path folder = in_runtime_folder ? root() / "runtime" : settings();
    ScopedVariable runtime("XDG_RUNTIME_DIR", in_runtime_folder ? folder.c_str() : nullptr);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (in_runtime_folder ? " (runtime)" : " (settings)"));
      fs::remove_all(root() / "config");
      fs::remove_all(folder);
      fs::remove_all(outside());
      fs::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      fs::create_directories(outside());
      const fs::path lock = folder / kLockName;
      row.plant(lock);
      const bool target_was_there = fs::exists(target);
      std::string refusal;
      EXPECT_EQ(take(&refusal), -2);
      settings_folder_set_user_for_tests(static_cast<uid_t>(-1));
      EXPECT_EQ(refusal, "the instance lock " + lock.string() + " not used: " + row.why);
      EXPECT_EQ(fs::exists(target), target_was_there) << "made outside the folder";
      if (target_was_there) EXPECT_EQ(oracle_read_text(target.string()), kept_text);
      if (fs::is_regular_file(fs::symlink_status(lock)))
        EXPECT_EQ(oracle_read_text(lock.string()), kept_text);
      std::vector<fs::path> outside_entries;
      for (const fs::directory_entry& entry : fs::directory_iterator(outside()))
        outside_entries.push_back(entry.path());
      EXPECT_EQ(outside_entries.size(), target_was_there ? 1u : 0u);
    }
  }
}

}  // namespace
