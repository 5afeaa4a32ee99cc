// tests/support/alsa_home.h: a private ALSA configuration for a test: `config` written as
// `.asoundrc` in a directory that becomes HOME, and libasound made to read it again; the old
// HOME comes back (and is read again) when the test leaves, also after a failed assertion.
#pragma once
#include <alsa/asoundlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

class private_alsa_home {
 public:
  private_alsa_home() = default;
  private_alsa_home(const std::string& dir, const std::string& config) { enter(dir, config); }
  private_alsa_home(const private_alsa_home&) = delete;
  private_alsa_home& operator=(const private_alsa_home&) = delete;
  ~private_alsa_home() { leave(); }

  void enter(const std::string& dir, const std::string& config) {
    oracle_write_file(dir + "/.asoundrc", std::vector<uint8_t>(config.begin(), config.end()));
    if (!entered_) {
      const char* old = std::getenv("HOME");
      saved_home_ = old ? old : "";
      entered_ = true;
    }
    setenv("HOME", dir.c_str(), 1);
    snd_config_update_free_global();
  }
  void leave() {
    if (!entered_) return;
    setenv("HOME", saved_home_.c_str(), 1);
    snd_config_update_free_global();
    entered_ = false;
  }

 private:
  bool entered_ = false;
  std::string saved_home_;
};
