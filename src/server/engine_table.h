// The engine dispatch table of the server: protocol code x direction.
#pragma once
#include "shell/session.h"

namespace tarsel {

const EngineTable& ServerEngineTable();

}  // namespace tarsel
