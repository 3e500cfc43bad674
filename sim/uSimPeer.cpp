/*
 * Forwards bytes and hang-up requests to the stored handlers while holding one non-recursive lock,
 * so a handler must not call back into the same peer.
 */
#include "sim/uSimPeer.h"

void TSimPeer::SetHandlers(ISimConnection::TOutput output, ISimConnection::TDrop drop) {
  std::lock_guard<std::mutex> lock(FLock);
  FOutput = std::move(output);
  FDrop = std::move(drop);
}

void TSimPeer::Deliver(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FClosed && FOutput && !bytes.empty()) FOutput(bytes);
}

void TSimPeer::RequestDrop() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FClosed && FDrop) FDrop();
}

void TSimPeer::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  FClosed = true;
  FOutput = nullptr;
  FDrop = nullptr;
}
