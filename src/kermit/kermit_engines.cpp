#include "kermit/kermit_engines.h"

namespace tarsel {

void RegisterKermitEngines(EngineTable&) {}

}  // namespace tarsel
