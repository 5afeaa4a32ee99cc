// tests/support/private_network.h: moves the test into a network namespace of its own, with
// nothing but a loopback interface, so that it may drop packets there (nftables) without
// touching the machine's network. The programs the test starts afterwards inherit it.
// Without the privilege to make one it takes a user namespace as well (as root in there),
// which only a single-threaded process may do: call it first in a test.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

namespace private_network_internal {
inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}
}  // namespace private_network_internal

// Enters new namespaces of the kinds `flags` (CLONE_NEW...), taking a user namespace as well
// (as root in there) when the process may not make them alone; "" on success, else why not.
inline std::string private_namespace_enter(int flags) {
  if (::unshare(flags) == 0) return "";
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | flags) != 0)
    return std::string("no namespace of our own: ") + std::strerror(errno);
  using private_network_internal::write_text;
  if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "the user namespace's maps cannot be written";
  return "";
}

// Enters the namespace and brings its loopback up; "" on success, else why not.
inline std::string private_network_enter() {
  if (std::string refused = private_namespace_enter(CLONE_NEWNET); !refused.empty()) return refused;
  if (oracle_tool_run({"ip", "link", "set", "lo", "up"}, nullptr) != 0)
    return "ip cannot bring the loopback up";
  return "";
}

// From now on every packet in the namespace is dropped, both ways (loopback traffic passes
// the output hook once); true when nft took the rule.
inline bool private_network_drop_everything() {
  return oracle_tool_run({"nft", "add", "table", "inet", "dead_path"}, nullptr) == 0 &&
         oracle_tool_run({"nft", "add", "chain", "inet", "dead_path", "out",
                          "{ type filter hook output priority 0; policy drop; }"},
                         nullptr) == 0;
}
