#include "xymodem/xymodem_engines.h"

namespace tarsel {

void RegisterXyModemEngines(EngineTable&) {}

}  // namespace tarsel
