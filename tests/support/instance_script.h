// tests/support/instance_script.h: the script the codec instance tests run through the host
// and over records they place: frames, a reset, frames, the command before deletion, frames.
#pragma once
#include <cstdint>
#include <vector>

#include "media/base/vdec_commands.h"

// A script step: a frame (the object's commands for picture `picture`) or one command.
constexpr int32_t script_frame = -1;
struct ScriptStep {
  int32_t command;
  int picture;
};

// The decoder script over a 14-picture clip whose pictures 0 and 10 are intra: each reset is
// followed by one, so every picture after it decodes without its old reference.
inline std::vector<ScriptStep> decoder_reset_script() {
  return {{script_frame, 0},  {script_frame, 1},  {script_frame, 2},
          {script_frame, 3},  {vdec_cmd_reset, 0}, {script_frame, 10},
          {script_frame, 11}, {script_frame, 12}, {script_frame, 13},
          {vdec_cmd_before_delete, 0}, {script_frame, 10}, {script_frame, 11},
          {vdec_cmd_before_delete, 0}};
}
