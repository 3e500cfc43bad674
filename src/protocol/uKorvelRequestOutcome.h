#pragma once
// How a request that waited for its reply ended: answered (done or refused by the
// module), or not answered (nothing came in time, only a damaged reply came, or the
// link hung up while waiting). The device engine tells an observer of the device (the
// core's link-quality counters) of every such request, on the requesting thread, and
// keeps the outcome of the calling thread's last request, so a caller can tell a
// refusal from a lost answer even while other threads use the same device.
//
// Usage:
//   device->SetRequestObserver(&quality);          // before requests; outlives them
//   if (!device->SetOutput(3, true, true, 0) && KorvelLastOutcome() != TKorvelOutcome::Refused) ...

#include <chrono>
#include <cstdint>

enum class TKorvelOutcome : std::uint8_t {
  Ok,           // reply with acknowledgement 0
  Refused,      // reply with another acknowledgement
  TimeOut,      // no reply in time
  BadChecksum,  // only a reply that failed the packet check came
  HangUp,       // the link closed while the request waited
  NotSent,      // never left: no link, a link already closed, or its time ran out while queued
  None,         // (KorvelLastOutcome only) no waited request since the last reset
};
// "ok", "refused", "timeout", "checksum", "hangup", "not-sent", "none".
const char* KorvelOutcomeName(TKorvelOutcome outcome);
// The module answered (done or refused).
inline bool KorvelAnswered(TKorvelOutcome outcome) {
  return outcome == TKorvelOutcome::Ok || outcome == TKorvelOutcome::Refused;
}

// Thread rules: RequestDone is called on the requesting threads, several at once; it
// must be cheap and must not issue requests.
class IKorvelRequestObserver {
 public:
  virtual ~IKorvelRequestObserver() = default;
  // roundTripMicros: from the write of the request to its reply; 0 unless answered.
  virtual void RequestDone(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t roundTripMicros) = 0;
};

// What the stack's transaction saw, for the device engine on the same thread: the
// engine clears it before a transaction and reads it afterwards.
struct TKorvelTransactNote {
  bool Sent = false;                              // the request was written
  std::chrono::steady_clock::time_point SentAt{};
  bool BadPacket = false;                         // a reply candidate failed the packet check
  bool LinkGone = false;                          // the link closed (or began closing) meanwhile
};
// This thread's note.
TKorvelTransactNote& KorvelTransactNote();

// The outcome of this thread's last request that waited for its reply.
TKorvelOutcome KorvelLastOutcome();
void SetKorvelLastOutcome(TKorvelOutcome outcome);
