/*
 * Makes, writes, empties and closes the eventfd that wakes a waiter blocked in a transport's
 * ReceiveHere.
 */
#include "comm/uCI_ReceivedSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo::comm {

TCIReceivedSignal::~TCIReceivedSignal() {
  if (FKickFd >= 0) ::close(FKickFd);
}

bool TCIReceivedSignal::KickReady() {
  if (FKickFd < 0) FKickFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return FKickFd >= 0;
}

void TCIReceivedSignal::Kick() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(FKickFd, &one, sizeof one);
}

// One read resets the eventfd's counter to zero, so several kicks cost one wake-up.
void TCIReceivedSignal::Drain() {
  std::uint64_t value;
  [[maybe_unused]] const ssize_t n = ::read(FKickFd, &value, sizeof value);
}

}  // namespace tarvo::comm
