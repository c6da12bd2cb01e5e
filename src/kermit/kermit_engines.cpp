/*
 * Puts KermitSend and KermitReceive into the kKermit slots of an engine table.
 */
#include "kermit/kermit_engines.h"

#include "kermit/kermit_receive.h"
#include "kermit/kermit_send.h"

namespace tarsel {

void RegisterKermitEngines(EngineTable& t) {
  t.send[kKermit] = KermitSend;
  t.receive[kKermit] = KermitReceive;
}

}  // namespace tarsel
