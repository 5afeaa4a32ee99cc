// tests/support/private_tmpfs.h: a small file system of the test's own: a tmpfs of a given
// size mounted on a folder in a mount namespace of the test's own, which the programs the test
// starts afterwards inherit, so that a test can fill a program's folder and free it again
// without touching the machine's. Without the privilege to make a mount namespace it takes a
// user namespace as well (as root in there), which only a single-threaded process may do: call
// it first in a test.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/private_network.h"

// Mounts the tmpfs (mode 0700) on `folder`; "" on success, else why not.
inline std::string private_tmpfs_mount(const std::string& folder, size_t bytes) {
  if (std::string refused = private_namespace_enter(CLONE_NEWNS); !refused.empty()) return refused;
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("no tmpfs: ") + std::strerror(errno);
  return "";
}
