#include "bplus/bplus_engines.h"

#include "bplus/bplus_adapter.h"

namespace tarsel {

// The remote host decides the direction of a B+ transfer: one entry serves both.
void RegisterBPlusEngines(EngineTable& t) {
  t.send[kBPlus] = bplus::RunBPlusSession;
  t.receive[kBPlus] = bplus::RunBPlusSession;
}

}  // namespace tarsel
