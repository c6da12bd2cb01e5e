#include "shell/engine_table.h"

namespace tarsel {

// Columns: send (direction 1), receive (direction 2). A null entry runs no engine and the session
// fails. Protocol 2 receives with the protocol 1 receiver; protocol 7 has one entry for both.
const EngineTable& ServerEngineTable() {
  static const EngineTable table = {
      /*send=*/{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      /*receive=*/{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return table;
}

}  // namespace tarsel
