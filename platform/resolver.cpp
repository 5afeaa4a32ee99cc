// The system resolver behind getaddrinfo, or the test hook in its place.
#include "platform/resolver.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <netdb.h>

#include "platform/mutex.h"

namespace {

struct HookState {
  platform_mutex mutex;
  platform_resolver_hook hook = nullptr;
  void* context = nullptr;
};

HookState& hook_state() {
  static HookState* instance = new HookState;  // resolving threads may outlive static destruction
  return *instance;
}

constexpr int kFamilies[] = {AF_INET, AF_INET6, AF_UNSPEC};

size_t resolve_with_system(const char* name, platform_resolver_family family, sockaddr_storage* addresses,
                           size_t capacity) {
  addrinfo hints{};
  hints.ai_family = kFamilies[static_cast<int>(family)];
  // One socket type, or every address would come once per type. No
  // AI_ADDRCONFIG: it hides IPv4 answers on hosts with only loopback IPv4.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  size_t total = 0;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) continue;
    if (total < capacity && addresses != nullptr) {
      addresses[total] = {};
      std::memcpy(&addresses[total], entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof(sockaddr_storage)));
    }
    ++total;
  }
  freeaddrinfo(list);
  return total;
}

}  // namespace

size_t platform_resolve(const char* name, platform_resolver_family family, sockaddr_storage* addresses,
                        size_t capacity) {
  if (name == nullptr || static_cast<size_t>(family) >= std::size(kFamilies)) return 0;
  platform_resolver_hook hook;
  void* context;
  {
    HookState& state = hook_state();
    platform_lock_guard lock(state.mutex);
    hook = state.hook;
    context = state.context;
  }
  if (hook != nullptr) return hook(context, name, family, addresses, capacity);
  return resolve_with_system(name, family, addresses, capacity);
}

void platform_resolver_set_hook(platform_resolver_hook hook, void* context) {
  HookState& state = hook_state();
  platform_lock_guard lock(state.mutex);
  state.hook = hook;
  state.context = context;
}
