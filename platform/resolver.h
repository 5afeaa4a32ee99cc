// platform/resolver.h: host names to addresses through the system's resolver
// (getaddrinfo: the hosts file, DNS, ... as this machine is set up). Every
// call runs on its caller's thread and may block it for seconds; the system
// call is reentrant, so any number of threads may resolve at once.
//
// Tests replace the system with a hook that supplies the answers (and may move
// the manual clock to act out a slow lookup), so that answer orders the local
// machine cannot produce can be exercised.
// Threads: any thread; the hook may be installed and removed from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

enum class platform_resolver_family : uint8_t { ipv4, ipv6, any };

// Writes up to `capacity` addresses (port 0) in the order the resolver gave
// them and returns how many there are in all; 0 when the name has no address
// of the family or cannot be resolved. Numeric names resolve to themselves.
// Addresses are not filtered by what this host's interfaces are configured for,
// so a host without a global IPv4 address still resolves IPv4 names.
size_t platform_resolve(const char* name, platform_resolver_family family, sockaddr_storage* addresses,
                        size_t capacity);

// The test seam: answers every platform_resolve call instead of the system
// while installed (null removes it). Same contract as platform_resolve.
using platform_resolver_hook = size_t (*)(void* context, const char* name, platform_resolver_family family,
                                          sockaddr_storage* addresses, size_t capacity);
void platform_resolver_set_hook(platform_resolver_hook hook, void* context);
