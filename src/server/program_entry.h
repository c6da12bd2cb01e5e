// The server's program entry: reads the host handle, refuses to run without a host, builds the
// session from the platform stand-ins and runs it.
#pragma once
#include <cstdint>

#include "shell/session.h"

namespace tarsel {

// The handle as the standard atol reads it (white space, sign, digits), low 16 bits; 0 for text
// without a number.
uint16_t ParseHostHandle(const char* text);

// The options after the handle ("--pacing=off", "--progress-interval=100", "--bplus-marks", ...),
// read once (shell/server_options.h). Unknown words are ignored: the command line is the host's,
// and a host that passes only the number gets exactly the designed behaviour.
ServerOptions ParseServerOptions(int argc, char** argv);

// `displayModule`: the window module's path, or null to look beside the program and then in the
// installed place (platform/display_module.h).
int ServerMain(int argc, char** argv, const EngineTable& engines, const char* displayModule = nullptr);

}  // namespace tarsel
