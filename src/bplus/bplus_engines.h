// Registers this folder's engine entries in the server's dispatch table.
#pragma once
#include "shell/session.h"

namespace tarsel {

void RegisterBPlusEngines(EngineTable& table);

}  // namespace tarsel
