/*
 * Puts ZModem's send and receive entries into the caller's table, leaving other protocols' slots
 * untouched.
 */
#include "zmodem/zmodem_engines.h"

#include "zmodem/zmodem_receiver.h"
#include "zmodem/zmodem_sender.h"

namespace tarsel {

void RegisterZModemEngines(EngineTable& t) {
  t.send[kZModem] = ZModemSend;
  t.receive[kZModem] = ZModemReceive;
}

}  // namespace tarsel
