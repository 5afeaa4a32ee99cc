// client/app/klav_call_ups.h: the program wires the rooms together: the tables through which a
// lower room reaches a higher one (media control's sends and decoder reports into the call
// road and the receive-rate controller, the call road's performance monitor and call-up word)
// are filled here, at start-up, before any of them runs. A test that drives the real road
// without the program installs them the same way.
// Threads: the main thread, before the call road and media control run.
#pragma once

void klav_install_call_ups();
