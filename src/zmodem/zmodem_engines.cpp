#include "zmodem/zmodem_engines.h"

namespace tarsel {

void RegisterZModemEngines(EngineTable&) {}

}  // namespace tarsel
