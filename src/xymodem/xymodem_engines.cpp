#include "xymodem/xymodem_engines.h"

#include "xymodem/xy_receiver.h"
#include "xymodem/xy_sender.h"

namespace tarsel {

void RegisterXyModemEngines(EngineTable& t) {
  t.send[kXModem] = XModemSend;
  t.send[kXModemCrc] = XModemCrcSend;
  t.send[kXModem1K] = XModem1KSend;
  t.send[kYModem] = YModemSend;
  t.send[kYModemG] = YModemGSend;
  t.receive[kXModem] = XModemReceive;
  t.receive[kXModemCrc] = XModemCrcReceive;
  t.receive[kXModem1K] = XModemCrcReceive;  // a 1K receive is a CRC receive: blocks of either size are taken
  t.receive[kYModem] = YModemReceive;
  t.receive[kYModemG] = YModemGReceive;
}

}  // namespace tarsel
