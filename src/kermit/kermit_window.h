// Sliding windows (with the extensions, when both sides offer them): the data packets of a file
// travel with up to windowSize of them unacknowledged. The window is a ring of windowSize slots
// in the state record; slot 0 is the packet at its low end (the oldest unacknowledged one for the
// sender, the one the receiver waits for), numbered `low`.
//
// Sender (KermitSendWindowed): it sends while the window has room and takes every answer as it
// comes. An acknowledgement marks its packet; the window moves past every acknowledged packet at
// its low end. A NAK sends that one packet again (selective retransmission); a NAK for the packet
// after the last one sent acknowledges that last one when every earlier one is acknowledged, and
// otherwise sends the oldest unacknowledged one again. When no answer comes within the
// packet wait, the oldest unacknowledged packet goes again, and so does it after a damaged answer
// while the sender has nothing else to send. A packet that went 11 times without an
// acknowledgement ends the transfer. The end of file goes when every data packet is acknowledged.
//
// Receiver (KermitReceiveWindowed): a data packet within the window ahead of the one it waits for
// is kept and acknowledged; packets are written in order as the gap before them fills. Each
// packet missing below one that arrived is NAKed once; when nothing comes within the packet wait,
// or a damaged packet does, the lowest missing one is NAKed. A packet of the window just written
// (its acknowledgement was lost) is acknowledged again; nothing is written twice. The end of file
// is taken once every packet before it is written. 11 damaged or missing packets in a row end the
// transfer (repeats of packets already here do not count: the sender's own limit bounds them).
#pragma once
#include "kermit/kermit_link.h"

namespace tarsel {

// Makes the window's slots for the agreed size, all empty.
inline void KermitMakeWindow(KermitState& k) {
  k.window.resize(static_cast<size_t>(k.windowSize));
  for (KermitSlot& slot : k.window) {
    slot.data.resize(kKermitLongBufferSize);
    slot.len = slot.tries = 0;
    slot.done = slot.naked = false;
  }
  k.windowStart = 0;
}

// The slot `offset` packets above the low end of the window.
inline KermitSlot& KermitWindowSlot(KermitState& k, int offset) {
  return k.window[static_cast<size_t>((k.windowStart + offset) % k.windowSize)];
}

// Moves the low end of the window up by one packet: its slot becomes the free one at the top.
inline void KermitSlideWindow(KermitState& k, int16_t& low) {
  KermitSlot& slot = KermitWindowSlot(k, 0);
  slot.done = slot.naked = false;
  slot.len = slot.tries = 0;
  k.windowStart = (k.windowStart + 1) % k.windowSize;
  low = KermitNextSeq(low);
}

// How far packet `seq` is above `low`, 0..63.
inline int KermitSeqOffset(int16_t low, int16_t seq) { return ((seq - low) % 64 + 64) % 64; }
inline int16_t KermitSeqAt(int16_t low, int offset) { return static_cast<int16_t>((low + offset) % 64); }

}  // namespace tarsel
