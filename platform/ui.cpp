// Window classes kept by name, the desktop rectangles, and the key names of the UI script.
#include "platform/ui.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui_internal.h"

namespace {

// The record keeps its own copy of the name; `record.name` points into `name`.
struct ClassEntry {
  std::string name;
  platform_ui_class record;
};

// The mutex guards the map, and each function below holds it while it touches the map. The
// transparent comparator lets find take a string_view, so a lookup builds no temporary
// std::string.
struct ClassTable {
  std::mutex mutex;
  std::map<std::string, ClassEntry, std::less<>> classes;
};
// The table is built on the first call, which C++ makes safe between threads, so registering works
// even during static initialization.
ClassTable& class_table() {
  static ClassTable table;
  return table;
}

// A `character` of 0 marks a key that types nothing, such as Escape or F1.
struct KeyName {
  const char* name;
  uint32_t key;
  uint32_t character;  // what pressing it types
};
// Letters and digits are not listed: their names are themselves (see ui_key_by_name).
constexpr KeyName key_names[] = {
    {"Return", platform_vk_return, '\r'},
    {"Enter", platform_vk_return, '\r'},
    {"Escape", platform_vk_escape, 0},
    {"Home", platform_vk_home, 0},
    {"End", platform_vk_end, 0},
    {"Left", platform_vk_left, 0},
    {"Up", platform_vk_up, 0},
    {"Right", platform_vk_right, 0},
    {"Down", platform_vk_down, 0},
    {"F1", platform_vk_f1, 0},   {"F2", platform_vk_f2, 0},   {"F3", platform_vk_f3, 0},
    {"F4", platform_vk_f4, 0},   {"F5", platform_vk_f5, 0},   {"F6", platform_vk_f6, 0},
    {"F7", platform_vk_f7, 0},   {"F8", platform_vk_f8, 0},   {"F9", platform_vk_f9, 0},
    {"F10", platform_vk_f10, 0}, {"F11", platform_vk_f11, 0}, {"F12", platform_vk_f12, 0},
};

// The casts to unsigned char matter: tolower is undefined for a negative char value, which a byte
// above 127 can be.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// --- Window classes ---

bool platform_ui_register_class(const platform_ui_class& window_class) {
  if (window_class.name == nullptr || window_class.name[0] == '\0') return false;
  ClassTable& table = class_table();
  std::lock_guard lock(table.mutex);
  // For a name already present try_emplace changes nothing, so a second registration fails and
  // leaves the first record as it was.
  auto [it, added] = table.classes.try_emplace(window_class.name);
  if (!added) return false;
  ClassEntry& entry = it->second;
  entry.name = window_class.name;
  // This also copies the caller's name pointer, which may not outlive the call, so the next line
  // must come after it.
  entry.record = window_class;
  entry.record.name = entry.name.c_str();  // map nodes do not move
  return true;
}

bool platform_ui_unregister_class(const char* name) {
  if (name == nullptr) return false;
  ClassTable& table = class_table();
  std::lock_guard lock(table.mutex);
  auto it = table.classes.find(std::string_view(name));
  if (it == table.classes.end()) return false;
  // Erasing frees the stored name, so a record obtained earlier from platform_ui_find_class is
  // left with a dangling `name`.
  table.classes.erase(it);
  return true;
}

bool platform_ui_find_class(const char* name, platform_ui_class* out) {
  if (name == nullptr) return false;
  ClassTable& table = class_table();
  std::lock_guard lock(table.mutex);
  auto it = table.classes.find(std::string_view(name));
  if (it == table.classes.end()) return false;
  *out = it->second.record;
  return true;
}

platform_window* platform_ui_create_window(const char* class_name, platform_window_kind kind,
                                           platform_window* parent, platform_rect rectangle,
                                           const char* title, void* creation_data) {
  // The record is copied out first: creating runs the procedure, which may well register or
  // unregister classes itself.
  platform_ui_class found{};
  std::string name;
  {
    // The block ends the lock before the window is created. The mutex is not recursive, so a
    // procedure that registers a class during creation would otherwise deadlock.
    ClassTable& table = class_table();
    std::lock_guard lock(table.mutex);
    auto it = class_name != nullptr ? table.classes.find(std::string_view(class_name))
                                    : table.classes.end();
    if (it == table.classes.end()) return nullptr;
    found = it->second.record;
    // `found.name` points into the map entry and would dangle if another thread unregistered the
    // class after the unlock, so the text itself is copied.
    name = it->second.name;
  }
  const platform_window_class window_class{name.c_str(), found.procedure, found.style};
  return platform_window_create_with(&window_class, kind, parent, rectangle, title,
                                     creation_data);
}

// --- Desktop ---

platform_rect platform_ui_desktop_rectangle() {
  platform_monitor primary{};
  if (platform_monitors(&primary, 1) != 1) return {0, 0, 0, 0};
  return primary.rectangle;
}

platform_rect platform_ui_work_area() { return platform_window_work_area(); }

// --- Key names ---

bool ui_key_by_name(std::string_view name, uint32_t* key, uint32_t* character) {
  // A single character that is neither letter nor digit falls through to the table, which has no
  // name that short, and so is refused.
  if (name.size() == 1) {
    auto c = static_cast<unsigned char>(name[0]);
    // The key is the upper-case code whatever the case given: "a" and "A" both yield key 65 and
    // character 97.
    if (std::isalpha(c)) {
      // An unshifted letter key types the lower-case letter.
      *key = static_cast<uint32_t>(std::toupper(c));
      *character = static_cast<uint32_t>(std::tolower(c));
      return true;
    }
    if (std::isdigit(c)) {
      *key = c;
      *character = c;
      return true;
    }
  }
  for (const KeyName& entry : key_names) {
    if (same_ignoring_case(name, entry.name)) {
      *key = entry.key;
      *character = entry.character;
      return true;
    }
  }
  // Both outputs are left untouched for an unknown name.
  return false;
}

// The key a US keyboard types a character with (Shift+3 types '#': the key is '3').
struct KeyOfCharacter {
  // The characters that share one key, unshifted and shifted, in either order.
  const char* characters;
  uint32_t key;
};
// The digit rows list just the shifted character, since ui_key_of_character returns digits before
// it searches here.
constexpr KeyOfCharacter keys_of_characters[] = {
    {")", '0'}, {"!", '1'}, {"@", '2'}, {"#", '3'}, {"$", '4'},
    {"%", '5'}, {"^", '6'}, {"&", '7'}, {"*", '8'}, {"(", '9'},
    {";:", platform_vk_oem_1},      {"=+", platform_vk_oem_plus},
    {",<", platform_vk_oem_comma},  {"-_", platform_vk_oem_minus},
    {".>", platform_vk_oem_period}, {"/?", platform_vk_oem_2},
    {"`~", platform_vk_oem_3},      {"[{", platform_vk_oem_4},
    {"\\|", platform_vk_oem_5},     {"]}", platform_vk_oem_6},
    {"'\"", platform_vk_oem_7},
};

// Shift is not reported: 'a' and 'A' both give 65, and ';' and ':' both give platform_vk_oem_1. A
// caller that needs the exact character must keep it alongside the key.
uint32_t ui_key_of_character(char character) {
  auto c = static_cast<unsigned char>(character);
  if (std::isalpha(c)) return static_cast<uint32_t>(std::toupper(c));
  if (std::isdigit(c) || c == ' ') return c;
  if (c == '\r' || c == '\n') return platform_vk_return;
  // strchr also matches the terminating NUL, so without the test for 0 a NUL character would match
  // the first row and come back as the key '0'.
  for (const KeyOfCharacter& row : keys_of_characters)
    if (c != 0 && std::strchr(row.characters, c) != nullptr) return row.key;
  // 0 means no key is known for the character, as for a tab.
  return 0;
}
