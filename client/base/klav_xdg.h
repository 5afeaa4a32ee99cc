// client/base/klav_xdg.h: the user's base folders as the XDG base-directory rules name them,
// and the folder making that the settings folder, the URL-scheme files and their callers share.
// The only place in the client that reads HOME and XDG_*: they are the desktop's variables,
// not ours, so they bypass platform/settings.h but still come through one door.
// Threads: any thread (reads the environment on every call; nothing is cached, so tests
// may point the variables at their own folders between calls).
#pragma once
#include <string>

// $XDG_CONFIG_HOME, else $HOME/.config. A relative or empty XDG_CONFIG_HOME is ignored,
// as the rules ask. False (and `folder` untouched) when neither HOME nor the variable helps.
[[nodiscard]] bool klav_xdg_config_home(std::string* folder);
// $XDG_DATA_HOME, else $HOME/.local/share, on the same terms.
[[nodiscard]] bool klav_xdg_data_home(std::string* folder);

// $XDG_RUNTIME_DIR when it is absolute; no fallback (the rules give none). False otherwise.
[[nodiscard]] bool klav_xdg_runtime_dir(std::string* folder);

// Makes every missing folder of `path` up to its last '/' (the file name after it is left
// alone) with mode 0700; folders that exist are no error. False when one cannot be made.
bool klav_xdg_make_folders(const std::string& path);
