#pragma once
// A connection as the module sees it: where its unsolicited bytes (spontaneous
// reports, late replies) go and how it is hung up. Closing it makes later deliveries
// harmless, so timers may outlive the connection they were set for.

#include <mutex>

#include "sim/uSimConnection.h"

// Thread rules: all members from any thread; Close waits for a delivery in progress.
class TSimPeer {
 public:
  void SetHandlers(ISimConnection::TOutput output, ISimConnection::TDrop drop);
  void Deliver(const std::string& bytes);
  void RequestDrop();
  void Close();

 private:
  std::mutex FLock;
  ISimConnection::TOutput FOutput;
  ISimConnection::TDrop FDrop;
  bool FClosed = false;
};
