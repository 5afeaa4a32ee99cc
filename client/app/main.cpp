// The client's entry: the words after the program's name, joined by single blanks, are the
// command line the start-up scans.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/app/klav.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  int exit_code = klav_run(command_line.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the tunnel, the SIP stack and the media engine still run; nothing stops
  // them, so the process ends without running static destructors under their feet.
  _exit(exit_code);
}
