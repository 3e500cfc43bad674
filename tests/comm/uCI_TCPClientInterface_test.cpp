/*
 * Drives the TCP client transport over loopback against small test servers: one that echoes, one
 * that refuses and one that never completes the handshake. The tests cover the configuration text,
 * traffic, the ways a connection can fail or be lost, and calls from other threads while a connect
 * is pending. Many expectations are time limits, chosen so that only the intended mechanism can
 * meet them. A recorder shows which notices were sent and, for a lost peer, that none were.
 */
#include "comm/transports/uCI_TCPClientInterface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "comm/uCI_Registry.h"
#include "comm/uCI_TransportRegistry.h"
#include "comm/uCI_Wrapper.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/comm/uTestTransportLifetime.h"
#include "tests/comm/uTestTransportRecorder.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using Clock = std::chrono::steady_clock;
using test::TRefusingPort;
using test::TStalledListener;
using test::TTestTcpServer;
using test::TTestTransportRecorder;
using test::ElapsedMs;
using test::WaitUntil;

// Connects from this machine to ip:port whose handshake is still under way (SYN sent).
int ConnectsUnderWay(const char* ip, int port) {
  // Builds the remote end as the kernel prints it in its table, so that rows can be matched as
  // plain text.
  in_addr a{};
  ::inet_pton(AF_INET, ip, &a);
  char remote[16];
  // The kernel prints the address as one hexadecimal word in memory order, which is what s_addr
  // holds, but the port in normal order: port 10001 reads 2711. Eight digits, a colon, four digits
  // and the end mark need 14 of the 16 bytes.
  std::snprintf(remote, sizeof remote, "%08X:%04X", a.s_addr, port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  int count = 0;
  std::getline(tcp, line);  // heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    // State 02 is SYN_SENT. The listener's own row has another state and so is not counted.
    if (rem == remote && state == "02") ++count;
  }
  return count;
}

struct TcpTransport : ::testing::Test {
  TRef<TCommunicationTCPClientInterface> T = MakeRef<TCommunicationTCPClientInterface>();
  TTestTransportRecorder Rec;
  void SetUp() override { Rec.SubscribeAll(*T); }
  // The extra settings are appended as they stand, so they must begin with their own semicolon.
  void Configure(const std::string& host, int port, const std::string& more = "") {
    T->SetConfiguration("provider=TCP_CLIENT;host=" + host + ";port=" + std::to_string(port) + more);
  }
  // Opens on the server, which then drops the connection (reset: without a goodbye);
  // the milliseconds until the transport says closed, -1 when it never did. The
  // recorder holds only what came after the connect.
  long long LosePeer(TTestTcpServer& server, const std::string& more, bool reset) {
    Configure(server.Ip(), server.Port(), more);
    // Open can succeed as soon as the kernel completes the handshake, before the server has
    // accepted. Without this wait DropClients might find no client to drop.
    if (!T->Open() || !WaitUntil([&] { return server.Accepted() == 1; })) {
      // ADD_FAILURE is used because the ASSERT macros cannot leave a function that returns a
      // value.
      ADD_FAILURE() << "no connection";
      return -1;
    }
    Rec.Clear();
    server.DropClients(reset);
    // The clock starts after the drop, so the result covers detection only and not the connect.
    const auto t = Clock::now();
    if (!WaitUntil([&] { return !T->IsOpen(); }, 2000)) return -1;
    return ElapsedMs(t);
  }
};

TEST_F(TcpTransport, TextsAndDefaults) {
  EXPECT_EQ(T->GetConfiguration(),
            "provider=TCP_CLIENT;host=;port=0;LocalIP=0.0.0.0;LocalPort=0;ConnectionTimeout=5000;KeepAlive=5000");
  Configure("192.168.1.254", 10001);
  EXPECT_EQ(T->GetDescription(), "provider=TCP_CLIENT;host=192.168.1.254;port=10001");
  EXPECT_TRUE(T->GetKeepAliveOn());
  EXPECT_EQ(T->GetKeepAliveInterval(), 1000);

  T->SetConfiguration("port=70001;LocalIP=10.0.0.9;LocalPort=65537;ConnectionTimeout=1500;KeepAlive=20000");
  // Ports are cut to 16 bits and not rejected: 70001 becomes 4465 and 65537 becomes 1.
  EXPECT_EQ(T->GetTcpPort(), 70001 - 65536);  // the low 16 bits
  EXPECT_EQ(T->GetLocalPort(), 1);
  EXPECT_EQ(T->GetConnectionTimeout(), 1500);
  EXPECT_EQ(T->GetKeepAliveTime(), 20000);
  const std::string text = T->GetConfiguration();
  EXPECT_EQ(text,
            "provider=TCP_CLIENT;host=192.168.1.254;port=4465;LocalIP=10.0.0.9;LocalPort=1;ConnectionTimeout=1500;"
            "KeepAlive=20000");
  auto copy = MakeRef<TCommunicationTCPClientInterface>();
  copy->SetConfiguration(text);
  EXPECT_EQ(copy->GetConfiguration(), text);

  T->SetConfiguration("KeepAlive=0");  // switches the probe off
  EXPECT_FALSE(T->GetKeepAliveOn());
  // Switching the probe off is written as time 0, so the off state survives a save and reload
  // without a key of its own.
  EXPECT_NE(T->GetConfiguration().find(";KeepAlive=0"), std::string::npos);
  T->SetConfiguration("keepalive=9;HOST=1.2.3.4");  // keys are exact: ignored
  EXPECT_FALSE(T->GetKeepAliveOn());
  EXPECT_EQ(T->GetHost(), "192.168.1.254");
}

TEST_F(TcpTransport, CarriesBytesBothWays) {
  TTestTcpServer server("127.0.0.51");
  Configure(server.Ip(), server.Port());
  ASSERT_TRUE(T->Open()) << SocketErrorText(LastSocketError());
  EXPECT_TRUE(T->IsOpen());
  EXPECT_TRUE(Rec.Has("open"));
  // The explicit length keeps the zero byte in third place and what follows it; the server sends
  // the same bytes back.
  const std::string request("*a\x00\x05\xfe\x01\x01\x0d", 8);
  EXPECT_EQ(T->Write(request), 8);
  ASSERT_TRUE(WaitUntil([&] { return T->BytesWaiting() == 8; }));
  EXPECT_EQ(Rec.Received(), request);  // subscribers are told after the bytes are buffered
  std::string data;
  T->Read(data);
  EXPECT_EQ(data, request);
  EXPECT_TRUE(T->Close(false));
  EXPECT_FALSE(T->IsOpen());
  EXPECT_TRUE(Rec.Has("close"));
}

TEST_F(TcpTransport, RefusedConnectionFailsAtOnceAndCanBeToldApart) {
  TRefusingPort refusing("127.0.0.52");
  Configure("127.0.0.52", refusing.Port());
  auto t = Clock::now();
  EXPECT_FALSE(T->Open());
  // The default time-out is 5000 ms, so ending within 500 shows that the refusal itself ended the
  // attempt.
  EXPECT_LT(ElapsedMs(t), 500);
  // The reason can be read in two ways, from the free function and from the transport, and both
  // must agree.
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::ConnectionRefused);
  EXPECT_EQ(T->GetLastSocketError().Kind, TSocketErrorKind::ConnectionRefused);
  EXPECT_TRUE(Rec.Has("error:Open"));
}

TEST_F(TcpTransport, ConnectionTimeoutIsHonoured) {
  TStalledListener stalled("127.0.0.53");
  Configure("127.0.0.53", stalled.Port(), ";ConnectionTimeout=400");
  auto t = Clock::now();
  EXPECT_FALSE(T->Open());
  auto ms = ElapsedMs(t);
  // The lower limit leaves 20 ms for timer inaccuracy; the upper one lies far below the default of
  // 5000, so the configured 400 must have been used.
  EXPECT_GE(ms, 380);
  EXPECT_LT(ms, 1200);
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::TimedOut);
}

TEST_F(TcpTransport, NamesAndEmptyAddressesAreNotConnected) {
  // Only numeric addresses are accepted. Even "localhost", which the system could resolve, must
  // fail, and quickly enough to show that no lookup was waited for.
  for (const char* host : {"module.local", "", "localhost"}) {
    Configure(host, 10001);
    auto t = Clock::now();
    EXPECT_FALSE(T->Open()) << host;
    EXPECT_LT(ElapsedMs(t), 200) << host;
  }
  // With a valid address but port 0 the target still counts as invalid, and no connect is tried.
  Configure("127.0.0.1", 0);
  EXPECT_FALSE(T->Open());
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::InvalidAddress);
}

TEST_F(TcpTransport, WritingWhileNotConnectedReportsAndReturnsZero) {
  EXPECT_EQ(T->Write("abc"), 0);
  // The event text joins the data that was not sent and the error number with '#'.
  EXPECT_TRUE(Rec.Has("error:InternalWriteString|abc#" + std::to_string(ENOTCONN)));
}

TEST_F(TcpTransport, ChangedPortClosesTheConnectionAndTheNextOpenUsesIt) {
  // Both servers share one address, so the port is the only thing that changes between the two
  // connections.
  TTestTcpServer first("127.0.0.54"), second("127.0.0.54");
  Configure(first.Ip(), first.Port());
  ASSERT_TRUE(T->Open());
  auto t = Clock::now();
  // Only the port is named; the host stays from before. The change ends the existing connection
  // but does not connect again, which is left to the next Open.
  T->SetConfiguration("port=" + std::to_string(second.Port()));
  ASSERT_TRUE(WaitUntil([&] { return !T->IsOpen(); }, 1000));
  EXPECT_LT(ElapsedMs(t), 60);
  ASSERT_TRUE(T->Open());
  EXPECT_TRUE(WaitUntil([&] { return second.Accepted() == 1; }));
}

TEST_F(TcpTransport, VanishedPeerIsFoundByTheIdleProbeWithoutNotice) {
  TTestTcpServer server("127.0.0.55");
  // The peer goes with a reset, and a short KeepAlive lets the idle probe run soon. The loss shows
  // up in IsOpen alone, without a close or error event.
  const long long ms = LosePeer(server, ";KeepAlive=150", true);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 600);
  EXPECT_TRUE(Rec.Events().empty());
}

TEST_F(TcpTransport, ModuleClosingTheConnectionIsSeenAtOnce) {
  TTestTcpServer server("127.0.0.57");
  // With the probe due only after 60000 ms, noticing the loss within 200 ms must come from the
  // orderly end of the stream.
  const long long ms = LosePeer(server, ";KeepAlive=60000", false);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 200);
  EXPECT_TRUE(Rec.Events().empty());
  ASSERT_TRUE(T->Open()) << "the next Open connects again";
  EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }));
}

// Open blocks in a second thread while this one forces the close. Close(true) must therefore not
// wait for the pending connect, and Open has to return false long before its 5000 ms are over.
TEST_F(TcpTransport, ForcedCloseFromAnotherThreadEndsAnOpenInProgress) {
  TStalledListener stalled("127.0.0.56");
  Configure("127.0.0.56", stalled.Port(), ";ConnectionTimeout=5000");
  // Shared between the two threads, hence atomic.
  std::atomic<bool> done{false};
  std::thread opener([&] {
    EXPECT_FALSE(T->Open());
    done = true;
  });
  ::usleep(100000);
  auto t = Clock::now();
  T->Close(true);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 2000));
  EXPECT_LT(ElapsedMs(t), 1000);
  // Joined before the locals it refers to go out of scope; destroying a thread that is still
  // joinable would end the process.
  opener.join();
}

// While a connect is pending, questions about state and settings must be answered from what is
// already known and not wait for the connecting thread. This is tried on a bare transport and on a
// link that wraps a second one.
TEST_F(TcpTransport, QuestionsAnswerWhileAConnectWaitsForItsTimeOut) {
  TStalledListener stalled("127.0.0.58");
  Configure("127.0.0.58", stalled.Port(), ";LocalPort=7;ConnectionTimeout=3000;KeepAlive=4000");
  // Written exactly as GetConfiguration writes it, with the same keys in the same order, so that
  // it can be compared directly.
  const std::string text = "provider=TCP_CLIENT;host=127.0.0.58;port=" + std::to_string(stalled.Port()) +
                           ";LocalIP=0.0.0.0;LocalPort=7;ConnectionTimeout=3000;KeepAlive=4000";
  std::atomic<bool> done{false};
  std::thread opener([&] {
    EXPECT_FALSE(T->Open());
    done = true;
  });
  // Through the link too: the wrapper forwards its questions to the transport.
  TRef<ICommunicationInterface> link;
  ASSERT_TRUE(CreateCommunicationInterface(text, link));
  std::thread linkOpener([&] { EXPECT_FALSE(link->Open()); });
  // Two pending handshakes, one from the transport and one from the link's own, prove that both
  // threads are really inside their connect before any question is put.
  ASSERT_TRUE(WaitUntil([&] { return ConnectsUnderWay("127.0.0.58", stalled.Port()) == 2; }));
  long long longest = 0;
  // At most 20 rounds with a 20 ms pause take about 400 ms, well inside the 3000 ms time-out. If
  // the connect ends early the loop stops, and the check on done below reports it.
  for (int i = 0; i < 20 && !done; ++i) {
    const auto t = Clock::now();
    EXPECT_FALSE(T->IsOpen());
    EXPECT_EQ(T->BytesWaiting(), 0);
    EXPECT_EQ(T->GetConfiguration(), text);
    EXPECT_EQ(T->GetDescription(), "provider=TCP_CLIENT;host=127.0.0.58;port=" + std::to_string(stalled.Port()));
    EXPECT_EQ(T->GetHost(), "127.0.0.58");
    EXPECT_EQ(T->GetTcpPort(), stalled.Port());
    EXPECT_EQ(T->GetLocalIP(), "0.0.0.0");
    EXPECT_EQ(T->GetLocalPort(), 7);
    EXPECT_EQ(T->GetConnectionTimeout(), 3000);
    EXPECT_TRUE(T->GetKeepAliveOn());
    EXPECT_EQ(T->GetKeepAliveTime(), 4000);
    EXPECT_EQ(T->GetKeepAliveInterval(), 1000);
    EXPECT_FALSE(link->GetActive());
    EXPECT_EQ(link->BytesWaiting(), 0);
    EXPECT_EQ(link->GetConfiguration(), text);
    EXPECT_EQ(link->GetLinkName(), "provider=TCP_CLIENT;host=127.0.0.58;port=" + std::to_string(stalled.Port()));
    longest = std::max(longest, ElapsedMs(t));
    ::usleep(20000);
  }
  EXPECT_LT(longest, 50) << "the questions waited for the connect";
  EXPECT_FALSE(done.load()) << "the connect should still have been under way";
  // Both connects are cut short so that the joins need not sit out the time-out.
  T->Close(true);
  // The forced close is made on the transport behind the wrapper. The cast to a reference throws
  // if the link is not a wrapper, so a wrong type cannot pass unnoticed.
  dynamic_cast<TCommunicationWrapperInterface&>(*link).GetTransport()->Close(true);
  opener.join();
  linkOpener.join();
}

TEST_F(TcpTransport, IsRegisteredUnderItsProviderName) {
  TRef<ITransportInterface> made = CreateTransport("TCP_CLIENT");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetProviderName(), "TCP_CLIENT");
}

}  // namespace
}  // namespace tarvo::comm

namespace tarvo::comm {
namespace {

TEST(TcpTransportLifetime, LastReferenceDroppedWhileThePollThreadNotifies) {
  TTestTcpServer server("127.0.0.58");
  test::ExpectFreedAfterTheReceivingThreadLetsGo<TCommunicationTCPClientInterface>(
      "provider=TCP_CLIENT;host=" + server.Ip() + ";port=" + std::to_string(server.Port()), [&] {
        // The server can send only to a client it has accepted, so the byte has to wait for that.
        ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
        server.SendToClients("x");
      });
}

}  // namespace
}  // namespace tarvo::comm
