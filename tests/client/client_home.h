// tests/client/client_home.h: a home of its own for one run of the client program: HOME,
// the XDG folders and the runtime folder under one temporary root, and the command line that
// runs build/bin/klav there on the headless backend, its standard error joined to its
// standard output. The processor-idle reading is scripted at 10%, between the adaptive
// quality thresholds, so that a busy machine does not step a test's call down its ladder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

class ClientHome {
 public:
  // `conf`: the text of klav.conf, or null for none (the configuration dialog's turn then).
  explicit ClientHome(const char* conf = nullptr) {
    root_ = std::filesystem::temp_directory_path() /
            ("klav_home_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    for (const char* sub : {"home", "config", "data", "runtime"})
      std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    if (conf) {
      std::filesystem::create_directories(config_path().parent_path());
      std::ofstream(config_path()) << conf;
    }
  }
  ~ClientHome() { std::filesystem::remove_all(root_); }
  ClientHome(const ClientHome&) = delete;
  ClientHome& operator=(const ClientHome&) = delete;

  // The program (build/bin/klav unless `program` names another) with `arguments`;
  // `environment` adds VARIABLE=value words (TB_UI_SCRIPT, TB_PORT_MAP, ...).
  std::vector<std::string> command(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment = {},
                                   const std::string& program = TB_BIN_DIR "/klav") const {
    std::vector<std::string> argv = {"env",
                                     "HOME=" + (root_ / "home").string(),
                                     "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                     "XDG_DATA_HOME=" + (root_ / "data").string(),
                                     "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                                     "TB_PLATFORM=headless",
                                     "TB_CAMERA=headless",
                                     "TB_SOUND=headless",
                                     "TB_CPU_IDLE=10"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    for (const char* word : {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"}) argv.push_back(word);
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  std::filesystem::path log_path() const {
    return root_ / "config/VELDMARK/Tallowbridge/klav_log.txt";
  }
  std::filesystem::path config_path() const {
    return root_ / "config/VELDMARK/Tallowbridge/klav.conf";
  }
  std::filesystem::path runtime_path() const { return root_ / "runtime"; }
  // The temporary root holding home, config, data and runtime (for files beside them).
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path crash_log_path() const {
    return root_ / "config/VELDMARK/Tallowbridge/crash.log";
  }
  std::string log() const {
    std::ifstream in(log_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

// A camera file for the client at `path`: 640x480 pictures whose tags tools/tagged_video.py
// reads back; false when the writer failed.
inline bool write_tagged_camera(const std::string& path, int frames = 30) {
  return oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py", "write",
                          path, "--frames", std::to_string(frames)},
                         nullptr) == 0;
}
