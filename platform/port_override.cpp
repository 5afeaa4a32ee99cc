// The port map: a small table under one mutex, filled from TB_PORT_MAP once.
#include "platform/port_override.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/mutex.h"
#include "platform/settings.h"
#include <string>

namespace {

struct PortPair {
  uint16_t product_port;
  uint16_t test_port;
};

struct PortMap {
  PortPair pairs[platform_port_override_capacity];
  unsigned count = 0;
};

// Built on first use, so code running during static initialisation can already lock it.
platform_mutex& map_mutex() {
  static platform_mutex mutex;
  return mutex;
}
PortMap current_map;
std::once_flag environment_once;

// Call this before taking map_mutex. The first call locks that mutex while loading, so a thread
// that held it while waiting here for another thread's load would deadlock.
void load_environment_once() {
  std::call_once(environment_once, [] { platform_port_override_load_environment(); });
}

// Moves `text` past the number and the blanks around it. The limit is tested after each digit, so
// a long number cannot overflow: "65536" reaches 6553, then 65536, and fails.
bool parse_port(const char*& text, uint16_t* port) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  unsigned long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<unsigned long>(*text - '0');
    if (value > 65535) return false;
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "80=18080,5060=15060" gives two pairs. After a comma another pair must follow, so a trailing
// comma is malformed. On failure the map may hold the pairs read before the error.
bool parse_map(const char* text, PortMap* map) {
  map->count = 0;
  if (text == nullptr) return true;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return true;
  for (;;) {
    PortPair pair{};
    if (!parse_port(text, &pair.product_port) || *text++ != '=') return false;
    if (!parse_port(text, &pair.test_port)) return false;
    // Only product ports must differ; two of them may share a test port.
    for (unsigned i = 0; i < map->count; ++i)
      if (map->pairs[i].product_port == pair.product_port) return false;
    if (map->count == platform_port_override_capacity) return false;
    map->pairs[map->count++] = pair;
    if (*text == '\0') return true;
    if (*text++ != ',') return false;
  }
}

}  // namespace

// Parsing goes into a local map, so malformed text leaves the current one untouched.
bool platform_port_override_set(const char* text) {
  PortMap parsed;
  if (!parse_map(text, &parsed)) return false;
  load_environment_once();  // so that a later first use does not overwrite this
  platform_lock_guard lock(map_mutex());
  current_map = parsed;
  return true;
}

bool platform_port_override_add(uint16_t product_port, uint16_t test_port) {
  if (product_port == 0 || test_port == 0) return false;
  load_environment_once();
  platform_lock_guard lock(map_mutex());
  // Replacing comes before the capacity test, so an existing pair can be changed even in a full
  // map.
  for (unsigned i = 0; i < current_map.count; ++i) {
    if (current_map.pairs[i].product_port == product_port) {
      current_map.pairs[i].test_port = test_port;
      return true;
    }
  }
  if (current_map.count == platform_port_override_capacity) return false;
  current_map.pairs[current_map.count++] = PortPair{product_port, test_port};
  return true;
}

void platform_port_override_clear() {
  // Loaded first, or the next use would fill the cleared map from the environment.
  load_environment_once();
  platform_lock_guard lock(map_mutex());
  current_map.count = 0;
}

bool platform_port_override_load_environment() {
  // The table reads the variable again, so that a changed environment is seen.
  platform_settings_reload();
  std::string value;
  bool present = platform_settings_text(platform_setting::port_map, &value);
  const char* text = present ? value.c_str() : nullptr;
  PortMap parsed;
  bool ok = parse_map(text, &parsed);
  if (!ok) {
    std::fprintf(stderr, "platform: ignoring malformed %s=\"%s\"\n",
                 platform_port_override_environment_variable, text);
    // Drops the pairs accepted before the error: "80=18080,x" leaves a count of 1.
    parsed.count = 0;
  }
  platform_lock_guard lock(map_mutex());
  current_map = parsed;
  return ok;
}

uint16_t platform_port_override_map(uint16_t product_port) {
  load_environment_once();
  platform_lock_guard lock(map_mutex());
  for (unsigned i = 0; i < current_map.count; ++i)
    if (current_map.pairs[i].product_port == product_port) return current_map.pairs[i].test_port;
  return product_port;
}

uint16_t platform_port_override_unmap(uint16_t test_port) {
  load_environment_once();
  platform_lock_guard lock(map_mutex());
  // When several product ports share the test port, the earliest pair in the map decides.
  for (unsigned i = 0; i < current_map.count; ++i)
    if (current_map.pairs[i].test_port == test_port) return current_map.pairs[i].product_port;
  return test_port;
}
