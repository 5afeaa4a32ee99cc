// Capture files: names, exact contents, failures that leave a closed record, the heap.
#include "media/base/capture_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/base/media_heap.h"

namespace {

// Counts what passes through to the aligned heap; can refuse every allocation.
struct CountingHeap {
  // Counted only for requests that are not refused, so a refused open leaves both counters equal
  // and the balance check in TearDown still holds.
  int allocations = 0;
  int frees = 0;
  bool refuse = false;
  // Carries `this` as the context that the two static functions cast back. A copy of the struct
  // would still count into the original, so use one object in place.
  media_heap heap{alloc, release, this};

  static void* alloc(void* context, size_t bytes) {
    auto* self = static_cast<CountingHeap*>(context);
    if (self->refuse) return nullptr;
    ++self->allocations;
    return media_heap_alloc(media_heap_aligned(), bytes);
  }
  static void release(void* context, void* block) {
    ++static_cast<CountingHeap*>(context)->frees;
    media_heap_free(media_heap_aligned(), block);
  }
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file, so a comparison
  // with non-empty bytes also proves that the file exists.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets an environment variable for a scope (null: unset) and puts back what was there.
class EnvironmentOverride {
 public:
  // Only records the present state; the variable changes on the first call of set. The name is
  // kept as a pointer, so it must outlive the object, as a string literal does.
  explicit EnvironmentOverride(const char* variable) : variable_(variable) {
    const char* value = std::getenv(variable);
    had_value_ = value != nullptr;
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer that
    // getenv returned.
    if (had_value_) saved_ = value;
  }
  ~EnvironmentOverride() { set(had_value_ ? saved_.c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly undoing a change made in between.
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  void set(const char* value) {
    if (value)
      setenv(variable_, value, 1);
    else
      unsetenv(variable_);
  }

 private:
  const char* variable_;
  bool had_value_ = false;
  std::string saved_;
};

class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/capture_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ASSERT_TRUE(capture_set_directory(directory_.c_str()));
    // Records opened from here on are counted. The installed pointer refers to a fixture member,
    // so it must be taken out again before the fixture is destroyed.
    media_heap_set_audio(&heap_.heap);
  }
  void TearDown() override {
    // Runs before the folder is removed and the counters compared. A test therefore has to close
    // each record itself, or the comparison below fails.
    media_heap_set_audio(nullptr);
    EXPECT_TRUE(capture_set_directory(nullptr));
    std::filesystem::remove_all(directory_);
    EXPECT_EQ(heap_.allocations, heap_.frees);  // every record went back to its heap
  }
  std::string directory_;
  CountingHeap heap_;
};

TEST_F(CaptureFile, holds_exactly_the_bytes_written) {
  capture_file* record = capture_open(0x1a2b, "mic");
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(capture_is_open(record));
  // The number appears in the name as lower-case hexadecimal without a prefix: 0x1a2b gives
  // "1a2b", then "_", the name and ".pca".
  std::string path = directory_ + "/1a2b_mic.pca";
  EXPECT_EQ(std::string(capture_path(record)), path);
  const int16_t samples[] = {1, -2, 0x1234};
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
  // The result counts whole elements, not bytes: three samples of two bytes return 3, while the
  // five single bytes below return 5.
  EXPECT_EQ(capture_write(record, sizeof(int16_t), 3, samples), 3u);
  EXPECT_EQ(capture_write(record, 1, sizeof bytes, bytes), sizeof bytes);
  EXPECT_EQ(capture_write(record, 1, 0, bytes), 0u);
  capture_close(record);
  EXPECT_EQ(heap_.allocations, 1);
  // The samples land in the machine's own byte order, here little-endian: -2 is 0xfffe and is
  // stored as fe ff, 0x1234 as 34 12. Six sample bytes and five raw bytes make eleven, with
  // nothing added for the empty write.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0xfe, 0xff, 0x34, 0x12,
                                         0xde, 0xad, 0xbe, 0xef, 0x00};
  EXPECT_EQ(read_file(path), expected);
}

// A capture never overwrites: a second open of the same name is refused and the first
// file keeps its bytes.
TEST_F(CaptureFile, an_existing_file_is_refused_not_overwritten) {
  const uint8_t bytes[] = {1, 2, 3};
  capture_file* first = capture_open(1, "spk");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(capture_write(first, 1, 3, bytes), 3u);
  capture_close(first);
  capture_file* second = capture_open(1, "spk");
  // A file that cannot be opened still yields a record, which refuses writes and must be closed
  // like any other. Null is kept for a heap without room.
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(capture_is_open(second));
  EXPECT_EQ(capture_write(second, 1, 1, bytes), 0u);
  capture_close(second);
  EXPECT_EQ(read_file(directory_ + "/1_spk.pca"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(CaptureFile, a_new_file_is_readable_and_writable_by_its_owner_alone) {
  capture_file* record = capture_open(4, "cam");
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(capture_is_open(record));
  capture_close(record);
  struct stat status {};
  // lstat does not follow links, so the checks below describe the entry at the capture's own name.
  ASSERT_EQ(lstat((directory_ + "/4_cam.pca").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Anyone who can write to the folder could plant a link at the next capture's name; the
// open must neither write through it nor create its target.
TEST_F(CaptureFile, a_planted_link_at_the_capture_name_is_left_untouched_and_the_open_fails) {
  const std::string target = directory_ + "/precious";
  {
    std::ofstream out(target, std::ios::binary);
    out << "keep me";
  }
  const std::string missing_target = directory_ + "/would_be_created";
  struct LinkCase {
    const char* name;
    const std::string* target;
  };
  // The first target exists, which would reveal a write or a truncation through the link. The
  // second does not, which would reveal an open that creates a file at the end of a dangling link.
  const LinkCase kCases[] = {{"mic", &target}, {"spk", &missing_target}};
  const uint8_t bytes[] = {0xAA, 0xBB};
  for (const LinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string link = directory_ + "/2_" + c.name + ".pca";
    ASSERT_EQ(symlink(c.target->c_str(), link.c_str()), 0);
    capture_file* record = capture_open(2, c.name);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(capture_is_open(record));
    EXPECT_EQ(capture_write(record, 1, sizeof bytes, bytes), 0u);
    capture_close(record);
    // The refused open must not have removed or replaced the link either, so both its kind and its
    // destination are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), *c.target);
  }
  EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_FALSE(std::filesystem::exists(missing_target));
}

// Without a chosen folder: $XDG_RUNTIME_DIR, else a folder of this user's alone made under
// $TMPDIR, never the shared temporary folder itself.
TEST_F(CaptureFile, the_default_folder_is_the_users_own) {
  // Both overrides live until the test returns, so the variables are restored even when an ASSERT
  // leaves early.
  EnvironmentOverride runtime("XDG_RUNTIME_DIR");
  EnvironmentOverride temporary("TMPDIR");
  const std::string runtime_folder = directory_ + "/run";
  ASSERT_TRUE(std::filesystem::create_directory(runtime_folder));
  // Null drops the folder chosen in SetUp; without this the environment would not be consulted.
  ASSERT_TRUE(capture_set_directory(nullptr));
  runtime.set(runtime_folder.c_str());
  capture_file* record = capture_open(5, "mic");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(capture_is_open(record));
  EXPECT_EQ(std::string(capture_path(record)), runtime_folder + "/5_mic.pca");
  capture_close(record);

  runtime.set(nullptr);
  // Pointing TMPDIR into the test's directory lets TearDown remove the folder that the open
  // creates there.
  temporary.set(directory_.c_str());
  record = capture_open(6, "mic");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(capture_is_open(record));
  // Copied before capture_close, because the text is obtained from the record that the close ends.
  const std::filesystem::path path(capture_path(record));
  capture_close(record);
  EXPECT_EQ(path.filename(), "6_mic.pca");
  // Going up two levels must reach TMPDIR, so exactly one folder lies between it and the file.
  EXPECT_EQ(path.parent_path().parent_path(), directory_);
  struct stat status {};
  ASSERT_EQ(lstat(path.parent_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, geteuid());
  // The mask 077 selects the group and other bits; none of them may be set on the new folder.
  EXPECT_EQ(status.st_mode & 077, 0u);
}

TEST_F(CaptureFile, a_file_that_cannot_be_opened_gives_a_closed_record) {
  struct BadCase {
    const char* directory;  // null: keep the test's directory
    const char* name;
  };
  const std::string missing = directory_ + "/missing";
  // The directory has 29 characters, and "/2_" and ".pca" add 7, so 120 more make 156, well past
  // the 127 that fit.
  const std::string long_name(120, 'n');
  const BadCase kCases[] = {
      {missing.c_str(), "mic"},  // no such directory
      {nullptr, "../escape"},    // a name must stay in the directory
      {nullptr, ""},
      {nullptr, nullptr},
      {nullptr, long_name.c_str()},  // the path would not fit
  };
  const uint8_t byte = 7;
  for (const BadCase& c : kCases) {
    if (c.directory) {
      ASSERT_TRUE(capture_set_directory(c.directory));
    }
    capture_file* record = capture_open(2, c.name);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(capture_is_open(record));
    EXPECT_EQ(capture_write(record, 1, 1, &byte), 0u);
    capture_close(record);
    // Undoes the change made by the missing-directory case. Otherwise the cases after it would
    // fail for that reason and prove nothing about their names.
    ASSERT_TRUE(capture_set_directory(directory_.c_str()));
  }
  // Counts the entries of the test's directory: no refused open may leave even an empty file
  // there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(CaptureFile, a_path_of_127_characters_fits_and_128_does_not) {
  // directory + "/1_" + name + ".pca"
  size_t fixed = directory_.size() + 3 + 4;
  // With a directory of 29 characters the fixed part is 36, so the names get 91 and 92 characters
  // and the paths 127 and 128.
  std::string fits(127 - fixed, 'f');
  std::string too_long(128 - fixed, 't');
  capture_file* record = capture_open(1, fits.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(capture_is_open(record));
  EXPECT_EQ(std::string(capture_path(record)).size(), 127u);
  capture_close(record);
  record = capture_open(1, too_long.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(capture_is_open(record));
  // A path that does not fit is reported as empty, not as a shortened text that could name some
  // other file.
  EXPECT_STREQ(capture_path(record), "");
  capture_close(record);
}

TEST_F(CaptureFile, a_directory_too_long_for_any_path_is_refused) {
  // Even with an empty name, 125 characters plus "/1_" and ".pca" make 132, more than the 127 that
  // a path may have.
  EXPECT_FALSE(capture_set_directory(std::string(125, 'd').c_str()));
}

TEST_F(CaptureFile, no_room_on_the_heap_gives_no_record) {
  heap_.refuse = true;
  EXPECT_EQ(capture_open(3, "mic"), nullptr);
  // Null is accepted by both close and write, so a caller may carry on without a record; the write
  // then reports 0 elements.
  capture_close(nullptr);
  EXPECT_EQ(capture_write(nullptr, 1, 1, "x"), 0u);
}

}  // namespace
