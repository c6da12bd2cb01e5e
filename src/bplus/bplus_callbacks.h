// The CompuServe B+ engine: the link record, the services record and every engine operation.
//
// Principles of operation. The engine is a library: it keeps all its state in one BPlusLink made
// through the caller's allocate/release functions, and it reaches the line, the disk and the user
// only through two tables of callbacks (the link callbacks in BPlusLink, the services in
// BPlusServices). Each callback gets the owner's `context` pointer first. The host (the remote end)
// drives everything: it starts with ENQ, may open the B Plus extensions with a transport-parameter
// packet, then asks for one transfer (T D = it sends us a file, T U = we send it one).
//
//   layer            operations                                                  file
//   packets          CreateLink ResetLink DestroyLink SendPacket SendAck UpdateCrc bplus_packets.cpp
//   receive/window   ReceivePacket AwaitPacket SendDataPacket WaitAllAcknowledged  bplus_receive.cpp
//                    HandleAck SendFailurePacket
//   session start    AnswerEnquiry ExchangeTransportParameters                    bplus_transport.cpp
//   file transfer    DispatchHostPacket DownloadFile UploadFile AbortTransfer     bplus_transfer.cpp
//                    RejectPacket DescribeFailure ParseDecimal FormatDecimal
//   host adapter     RunBPlusSession (bplus_adapter.h)                             bplus_adapter.cpp
//
// Results: operations return 1 for success and 0 for failure unless stated.
//
// Decisions of this implementation (where the protocol leaves a choice):
// - After a successful transport-parameter exchange DispatchHostPacket goes on to receive and serve
//   the host's next packet (the transfer request) in the same call: a B Plus host always sends its
//   plus packet first, so otherwise no file would ever move with the negotiated parameters.
// - SendRawByte offers a refused byte again at most kMaxWriteRefusals times, and not again once the
//   `writeCancelled` callback says stop (the adapter answers cancelRequested). A byte given up on
//   marks the output stalled: until the next ResetLink no byte is offered, so a dead port costs the
//   engine its read timeouts only.
// - After a refused resume (T f) the file is reopened with noResume set, which empties it, so the
//   data that follows is written from its start.
// - A file-information packet without a zero byte after offset 3 reports nothing.
// - A host block size of 0 counts as 1 (128 bytes): a 1-byte buffer could carry no file data and
//   no transfer request.
// - A cancel that ends a wait for the host's next packet (the reads end at once) or the wait to
//   send a data packet is handled like one seen between packets: "Transfer abort acknowledged"
//   and the F A packet, rather than a silent failure.
// - The file to upload is opened read-only (openForSend mode 1): it is only read, and a file the
//   user may read but not write must still be sendable.
// - The beep of the transfer level goes through the `beep` service, so the engine calls no
//   platform function itself.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarsel::bplus {

// Characters of the protocol.
inline constexpr uint8_t kEtx = 0x03, kEnq = 0x05, kDle = 0x10, kDc1 = 0x11, kDc3 = 0x13, kNak = 0x15;
inline constexpr uint8_t kLetterB = 'B', kWaitSignal = ';', kPlus = '+';

inline constexpr int kDefaultBufferSize = 513;
inline constexpr int kRingSlots = 5;
inline constexpr int kDefaultMaxRetries = 10;
inline constexpr int kReadSeconds = 30;        // every read of the packet layer waits this long
inline constexpr int kMaxWriteRefusals = 3;    // a refused byte is offered this often in all
inline constexpr int kNameBufferSize = 64;     // file names: at most 63 characters and a NUL
inline constexpr int kTransportPacketSize = 18;
inline constexpr int kFailureTextSize = 80;    // DescribeFailure's text: 78 characters, NUL, spare

enum LinkStatus : int {
  kStatusNone = 0,
  kStatusTimeout = 1,
  kStatusNoMemory = 2,
  kStatusAccepted = 3,
  kStatusStrayEtx = 4,
  kStatusTooLong = 5,
  kStatusChecksum = 6,
  kStatusCrc = 7,
  kStatusSequence = 8,
  kStatusNoAck = 10,
};

struct OutstandingSlot {
  int sequence = 0;         // 0..9
  int length = 0;           // content bytes
  uint8_t* copy = nullptr;  // from allocate; owned by the link until acknowledged
};

// The link record. Fields keep the protocol's order; counts are held as int (the report interval,
// half the baud rate, can exceed 16 bits at high rates).
struct BPlusLink {
  // Link callbacks; `context` is passed first to each.
  void (*sentBytesHook)(void* context, int count);
  void (*receivedBytesHook)(void* context, int count);
  void (*enquiryHook)(void* context);
  void (*nakHook)(void* context);
  int (*readByte)(void* context, int seconds);   // 0..255, or -1 when nothing arrived in time
  int (*writeByte)(void* context, int byte);     // nonzero when written, 0 to have it offered again
  void (*delaySeconds)(void* context, int seconds);  // never called by the engine
  uint8_t* sendBuffer;
  uint8_t* receiveBuffer;
  int receivedLength;
  void* (*allocate)(size_t size);
  void (*release)(void* block);
  int sendWindow;
  int plusMode;
  int bufferSize;
  int reportInterval;
  int maxRetries;
  int quoteAll;
  int lastStatus;
  OutstandingSlot outstanding[kRingSlots];
  int outstandingCount;
  int oldestSlot;
  int sequence;
  uint16_t check;
  int sentCount;
  int receivedCount;
  int lastByte;
  int lastByteRaw;
  int crcMode;
  int packetsSinceSend;
  int lastAckChar;
  int awaitingEnquiryReply;
  uint8_t quoteTable[32];
  int downloadRecovery;
  // Additions of this implementation.
  int (*writeCancelled)(void* context);  // nonzero: stop offering a refused byte
  void* context;                         // passed to every link callback
  int outputStalled;                     // a byte was given up on; cleared by ResetLink
  char failureText[kFailureTextSize];    // DescribeFailure's text
};

// The services record: the disk, the user and the cancel flag, for the file-transfer level.
struct BPlusServices {
  BPlusLink* link;
  int (*isCancelled)(void* context);
  void (*uploadProgress)(void* context, int count);
  void (*downloadProgress)(void* context, int count);
  void (*showStatus)(void* context, const char* text);
  void (*announceFile)(void* context, char* nameBuffer);  // 64 bytes; may be rewritten
  void (*reportFileSize)(void* context, int32_t size);
  void (*setTransferMode)(void* context, int binary, int mode, int checkMethod);
  int (*openForReceive)(void* context, const char* name, int reserved, int noResume, int* resuming);
  int (*openForSend)(void* context, const char* name, int mode);
  void (*closeFile)(void* context, int handle);
  long (*readFile)(void* context, int handle, uint8_t* buffer, int count);
  long (*writeFile)(void* context, int handle, const uint8_t* buffer, int count);
  int32_t (*fileSize)(void* context, int handle);
  void (*seekToEnd)(void* context, int handle);
  // Additions of this implementation.
  void (*beep)(void* context, int kind);  // MessageBeep(kind)
  void* context;                          // passed to every service
};

// Mode codes of setTransferMode.
enum TransferMode : int { kModeDownload = 0, kModeUpload = 1, kModeResumed = 2, kModeResumeCheck = 4 };

// ---- Packet layer (bplus_packets.cpp) ----

// A new link, or null when allocate fails. All callbacks are stubs; install them, then ResetLink
// with a nonzero report interval before anything else.
BPlusLink* CreateLink(void* (*allocate)(size_t), void (*release)(void*));
// Protocol defaults (checksum, no send-ahead, default quotes, sequence 0, empty ring). A nonzero
// reportInterval is stored and the buffers are reallocated; returns 0 if that fails (lastStatus 2).
int ResetLink(BPlusLink* link, int plusMode, int reportInterval);
// Releases the saved copies, the buffers and the record (the adapter's end of a session).
void DestroyLink(BPlusLink* link);
// Frames and sends one packet; changes neither `sequence` nor the ring.
void SendPacket(BPlusLink* link, int length, int number, const uint8_t* contents);
// DLE and the digit of `sequence`.
void SendAck(BPlusLink* link);
// One CRC-16/CCITT-FALSE step (table-driven).
uint16_t UpdateCrc(uint8_t byte, uint16_t accumulator);
// One step of the rotating checksum.
uint16_t UpdateChecksum(uint8_t byte, uint16_t accumulator);
// Whether the quote rules send this byte as DLE + transformed byte.
bool NeedsQuote(const BPlusLink* link, uint8_t byte);

// Inside the layer, shared with the receive machine.
void SendRawByte(BPlusLink* link, uint8_t byte);
void SendQuotedByte(BPlusLink* link, uint8_t byte);
int ReadRawByte(BPlusLink* link);
int ReadDecodedByte(BPlusLink* link);
void ResetCheck(BPlusLink* link);
void UpdateCheck(BPlusLink* link, uint8_t byte);
int ReallocateBuffers(BPlusLink* link);
void ReportByteCounts(BPlusLink* link);  // both hooks (received first), both counts zeroed

// ---- Receiving and the send-ahead window (bplus_receive.cpp) ----

// 1 when the wait ended with an acknowledgment; 0 otherwise, with lastStatus 3 when a packet was
// accepted (receiveBuffer, receivedLength) and any other value when the receive gave up.
int ReceivePacket(BPlusLink* link, int startAfterLeadIn, int acknowledge, int resendOnReply);
// True exactly when a packet was accepted.
bool AwaitPacket(BPlusLink* link, int startAfterLeadIn, int acknowledge);
// Sends sendBuffer[0..length) as the next sequenced packet, keeping a copy until acknowledged.
int SendDataPacket(BPlusLink* link, int length);
int WaitAllAcknowledged(BPlusLink* link);
void HandleAck(BPlusLink* link, int digit);
// F, reason, text; returns 1 when the remote acknowledged it.
int SendFailurePacket(BPlusLink* link, char reason, const char* text);

// ---- Session start (bplus_transport.cpp) ----

void AnswerEnquiry(BPlusLink* link);
// Called with the host's plus packet accepted and not yet acknowledged.
int ExchangeTransportParameters(BPlusLink* link);
// The byte sent at offset 5 for the quote set now in quoteTable.
uint8_t QuoteLevelByte(const BPlusLink* link);

// ---- File transfer (bplus_transfer.cpp) ----

int DispatchHostPacket(BPlusServices* services);
int DownloadFile(char* name, BPlusServices* services);
int UploadFile(char* name, BPlusServices* services);
void AbortTransfer(int handle, BPlusServices* services);
void RejectPacket(BPlusServices* services);
const char* DescribeFailure(BPlusLink* link);
int32_t ParseDecimal(const char* text);
uint8_t* FormatDecimal(uint8_t* destination, uint32_t value);

}  // namespace tarsel::bplus
