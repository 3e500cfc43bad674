#pragma once
// Drops the last outside reference to a transport while one of its notifications runs
// on the transport's own receiving thread (a subscriber without a queue), and expects
// the transport to be freed once that notification returns: the receiving thread must
// neither wait for itself nor touch the freed transport.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "comm/uCI_CommunicationInterface.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm::test {

// Tells when it is gone.
template <class T>
class TWatchedTransport : public T {
 public:
  explicit TWatchedTransport(std::atomic<bool>& destroyed) : FDestroyed(destroyed) {}
  ~TWatchedTransport() override { FDestroyed = true; }

 private:
  std::atomic<bool>& FDestroyed;
};

// arrive makes bytes reach the open transport.
template <class T>
void ExpectFreedAfterTheReceivingThreadLetsGo(const std::string& configuration, const std::function<void()>& arrive) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  struct TRelease {
    std::atomic<bool>& Flag;
    ~TRelease() { Flag = true; }  // never leaves the handler spinning
  } releaseAtEnd{release};
  TRef<T> t = MakeRef<TWatchedTransport<T>>(destroyed);
  t->SetConfiguration(configuration);
  int tag = 0;
  t->ReadStringSlots().SubscribeCallback(&tag, [&](const TTransportRef&, const std::string&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(t->Open());
  arrive();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  t.reset();  // the notification on the receiving thread now holds the last reference
  EXPECT_FALSE(destroyed.load());
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
}

}  // namespace tarvo::comm::test
