#include "server/engine_table.h"

#include "bplus/bplus_engines.h"
#include "kermit/kermit_engines.h"
#include "xymodem/xymodem_engines.h"
#include "zmodem/zmodem_engines.h"

namespace tarsel {

// Protocol code x direction (send = 1, receive = 2). An entry left null runs no engine and the
// session fails. Each engine folder fills in its own rows.
const EngineTable& ServerEngineTable() {
  static const EngineTable table = [] {
    EngineTable t{};
    RegisterXyModemEngines(t);
    RegisterZModemEngines(t);
    RegisterKermitEngines(t);
    RegisterBPlusEngines(t);
    return t;
  }();
  return table;
}

}  // namespace tarsel
