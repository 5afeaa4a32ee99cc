// media/engine/vs_desktop.h: the desktop-capture object (vstream_desktop, kind 27), the
// content-sharing source: every 16th run it grabs the whole screen through the platform's
// screen-capture facility (platform/screen_capture.h) and converts it to a YUV 4:2:0
// picture. Screens larger than a picture may be are halved until they fit.
// Threads: create, vs_desktop_free_picture and destroy take "vsm"; the run and the
// get-picture function are called on the engine thread with vsm held.
// Ownership: the object is the creator's until vs_desktop_destroy returns 1; its picture and
// its capture are its own.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vstream_desktop;
struct vs_object;

// Runs per grab.
constexpr uint32_t vs_desktop_grab_interval = 16;

// Never null: a set-up step that fails is logged and ends the set-up, and the object stays
// registered and unbroken (its grabs then fail and are logged).
[[nodiscard]] vstream_desktop* vs_desktop_create(int32_t id);
// Adds 1 to the output's frame counter, so that a connected consumer takes the current
// picture as new, and gives the output.
vs_frame_port::output* vs_desktop_get_output(vstream_desktop* desktop);
void vs_desktop_free_picture(vstream_desktop* desktop);
// 1 when destroyed; 0, changing nothing, while the output has consumers.
[[nodiscard]] int vs_desktop_destroy(vstream_desktop* desktop);
vs_object* vs_desktop_object(vstream_desktop* desktop);

void vs_desktop_run(vs_object* object, int pass);
bool vs_desktop_get_frame(void* owner, surface** picture);
