#include "bplus/bplus_engines.h"

namespace tarsel {

void RegisterBPlusEngines(EngineTable&) {}

}  // namespace tarsel
