#pragma once
// Reading on the waiting thread: a transport whose connection a request may watch and
// read itself while it waits for its reply, so the reply wakes that request directly
// instead of waking the transport's receiving thread, which would then wake the
// request (two sleeps and wake-ups per reply instead of one).
//
// The bytes read here take the same path as the receiving thread's: into the
// transport's buffer, then to its subscribers, on the waiting thread. The receiving
// thread stands aside meanwhile and takes over again when the wait ends, so bytes
// that arrive between requests (a module's own reports) are read as before.
//
// A link holds the receiving thread aside for the whole of a request (its section),
// from before the request is written, so that a quick reply cannot wake the receiving
// thread in the moment before the wait begins.
//
// Thread rules: any thread; several may call ReceiveHere at once (one reads at a
// time, in the order the bytes came).

#include <cstdint>

namespace tarvo::comm {

enum class TCIReceiveHereResult {
  Received,     // bytes were read and handed on (or another reader took them meanwhile)
  Woken,        // wakeFd became readable; the caller drains it
  TimedOut,     // nothing within the time given
  Unavailable,  // not connected, the input ended or failed: wait the ordinary way
};

class ICIReceiveHere {
 public:
  // Waits at most timeoutMs (> 0) for bytes on the connection or for wakeFd (an
  // eventfd of the caller's) to become readable. Never drains wakeFd.
  virtual TCIReceiveHereResult ReceiveHere(std::int32_t timeoutMs, int wakeFd) = 0;
  // Between the two (counted) the receiving thread stands aside as during a
  // ReceiveHere, so a reply that comes before its request's wait begins is read by
  // that wait too. Bytes are then read only by ReceiveHere.
  virtual void HoldReceiving() = 0;
  virtual void ReleaseReceiving() = 0;

 protected:
  ~ICIReceiveHere() = default;
};

}  // namespace tarvo::comm
