// The stack's requests over a real TCP link to a loopback peer, where the request
// waiting for its reply reads the socket itself: quick replies, a reply in single
// bytes, a close or a vanishing peer during the wait, and a flood of foreign packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/uCI_Registry.h"
#include "comm/uCI_Wrapper.h"
#include "protocol/uKorvelStack.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/support/uTestWait.h"

using namespace std::chrono;
using tarvo::comm::ICommunicationInterface;
using tarvo::comm::ITransportInterface;
using tarvo::comm::TCommunicationWrapperInterface;
using tarvo::comm::TTransportRef;
using tarvo::comm::test::TTestTcpServer;

namespace {

std::string Pkt(std::uint8_t adr, std::uint8_t sig, std::uint8_t inst = 0, const std::string& data = "") {
  return BuildPacket97(adr, sig, inst, data);
}

// Which threads the transport's received chunks were handed on by.
class TReadThreads {
 public:
  void OnRead(const TTransportRef&, const std::string&) {
    std::lock_guard<std::mutex> g(FLock);
    FThreads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Take() {
    std::lock_guard<std::mutex> g(FLock);
    return std::exchange(FThreads, {});
  }

 private:
  std::mutex FLock;
  std::vector<std::thread::id> FThreads;
};

// A stack on a TCP link to the server, connected; taken apart at the end.
struct TStackOverTcp {
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<ICommunicationInterface> Link;

  explicit TStackOverTcp(const TTestTcpServer& server) {
    const std::string cs =
        "provider=TCP_CLIENT;host=" + server.Ip() + ";port=" + std::to_string(server.Port()) + ";KeepAlive=0";
    EXPECT_TRUE(tarvo::comm::CreateCommunicationInterface(cs, Link));
    EXPECT_TRUE(Link && Link->Open());
    Stack->SetCommunicationInterface(Link);
  }
  ~TStackOverTcp() {
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
    if (Link) Link->Close(true);
  }
  TTransportRef Transport() {
    auto* wrapper = dynamic_cast<TCommunicationWrapperInterface*>(Link.get());
    return wrapper ? wrapper->GetTransport() : TTransportRef();
  }
  // Sends the request on another thread; the server sees it before this returns.
  template <class F>
  void Waiting(TTestTcpServer& server, std::string request, F farEnd) {
    Far = std::thread([&server, request = std::move(request), farEnd = std::move(farEnd)] {
      if (!WaitUntil([&] { return server.Received().find(request) != std::string::npos; }, 3000)) return;
      farEnd();
    });
  }
  std::thread Far;
};

TEST(KorvelStackTcp, RepliesAreTakenAtOnceByTheWaitingRequest) {
  TTestTcpServer server("127.0.0.62");  // echoes: a request is its own reply
  TStackOverTcp s(server);
  TReadThreads reads;
  ASSERT_TRUE(s.Transport());
  s.Transport()->ReadStringSlots().Subscribe(&reads, &TReadThreads::OnRead);
  std::vector<double> ms;
  for (int run = 0; run < 300; ++run) {
    std::string reply;
    const auto start = steady_clock::now();
    ASSERT_TRUE(s.Stack->Transact(0x31, static_cast<std::uint8_t>(run), 2000, reply, "", 0x31)) << run;
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 10.0) << "median";
  EXPECT_LT(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= TKorvelStack::TransactPollMs - 5; }), 4)
      << "a missed wake-up costs the whole step";
  const std::vector<std::thread::id> threads = reads.Take();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()),
            static_cast<long>(threads.size()))
      << "replies were read by the socket's own thread";
  s.Transport()->ReadStringSlots().Unsubscribe(&reads, &TReadThreads::OnRead, true);
}

TEST(KorvelStackTcp, AReplyArrivingOneByteAtATimeIsAssembled) {
  TTestTcpServer server("127.0.0.63", TTestTcpServer::Record);
  TStackOverTcp s(server);
  const std::string request = Pkt(0x31, 5, 0x31);
  const std::string answer = Pkt(0x31, 5, 0, "one byte at a time");
  s.Waiting(server, request, [&] {
    for (char c : answer) {
      server.SendToClients(std::string(1, c));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::string reply;
  const auto start = steady_clock::now();
  EXPECT_TRUE(s.Stack->Transact(0x31, 5, 3000, reply, "", 0x31));
  const auto took = steady_clock::now() - start;
  s.Far.join();
  EXPECT_EQ(reply, answer);
  EXPECT_LT(took, milliseconds(1500));
}

TEST(KorvelStackTcp, AFloodOfForeignPacketsNeitherStarvesTheReplyNorOutgrowsTheBounds) {
  TTestTcpServer server("127.0.0.64", TTestTcpServer::Record);
  TStackOverTcp s(server);
  const std::string foreign = Pkt(0x40, 9, 0, std::string(100, 'f'));
  s.Waiting(server, Pkt(0x31, 7, 0x31), [&] {
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += foreign;
    for (int i = 0; i < 150; ++i) server.SendToClients(burst);  // about 330 kB
    server.SendToClients(Pkt(0x31, 7, 0, "here"));
  });
  std::string reply;
  EXPECT_TRUE(s.Stack->Transact(0x31, 7, 10000, reply, "", 0x31));
  s.Far.join();
  EXPECT_EQ(reply, Pkt(0x31, 7, 0, "here"));
  EXPECT_LE(s.Stack->RxBufferSize(), TKorvelStack::RxBufferLimit);
}

// How a wait on a silent module ends early: the link closed by force or in order, or
// the peer closing the connection.
struct TEndCase {
  const char* Name;
  const char* Ip;
  int How;  // 0 forced close, 1 ordinary close, 2 the peer closes
};

class KorvelStackTcpEnd : public ::testing::TestWithParam<TEndCase> {};

TEST_P(KorvelStackTcpEnd, AWaitOnASilentModuleEndsAtOnce) {
  const TEndCase& c = GetParam();
  TTestTcpServer server(c.Ip, TTestTcpServer::Record);
  TStackOverTcp s(server);
  std::atomic<long long> took{-1};
  std::atomic<bool> result{true};
  s.Waiting(server, Pkt(0x31, 6, 0x31), [&] {
    std::this_thread::sleep_for(milliseconds(20));  // the request is waiting by now
    if (c.How == 0) s.Link->Close(true);
    if (c.How == 1) s.Link->Close(false);
    if (c.How == 2) server.DropClients(false);
  });
  std::string reply;
  const auto start = steady_clock::now();
  result = s.Stack->Transact(0x31, 6, 5000, reply, "", 0x31);
  took = ElapsedMs(start);
  s.Far.join();
  EXPECT_FALSE(result.load());
  EXPECT_LT(took.load(), 1000) << "ended by its time-out, not by the end of the link";
  EXPECT_TRUE(WaitUntil([&] { return !s.Link->GetActive(); }, 1000));
}

INSTANTIATE_TEST_SUITE_P(Ends, KorvelStackTcpEnd,
                         ::testing::Values(TEndCase{"ForcedClose", "127.0.0.65", 0},
                                           TEndCase{"OrdinaryClose", "127.0.0.66", 1},
                                           TEndCase{"PeerCloses", "127.0.0.67", 2}),
                         [](const ::testing::TestParamInfo<TEndCase>& i) { return std::string(i.param.Name); });

}  // namespace
