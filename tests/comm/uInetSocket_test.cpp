#include "comm/transports/uInetSocket.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/comm/uTestNetNamespace.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using Clock = std::chrono::steady_clock;
using test::TRefusingPort;
using test::TStalledListener;
using test::TTestNetNamespace;
using test::TTestTcpServer;
using test::ElapsedMs;
using test::WaitUntil;

struct TPackets {
  std::mutex M;
  std::string Data;
  int Count = 0;
  std::string Host;
  int Port = 0;
  std::thread::id Thread;  // of the last packet
  void Attach(TInetSocket& s) {
    s.PacketReceivedSlot().SetHandler(THandler<TInetSocket*, const TInetSocketPacket&>::Callback(
        this, [this](TInetSocket*, const TInetSocketPacket& p) {
      std::lock_guard l(M);
      Data += p.Data;
      ++Count;
      Host = p.Host;
      Port = p.Port;
      Thread = std::this_thread::get_id();
    }));
  }
  std::string Get() {
    std::lock_guard l(M);
    return Data;
  }
  std::thread::id LastThread() {
    std::lock_guard l(M);
    return Thread;
  }
};

// Points the socket at the server and connects; the server has accepted on return.
void ConnectTo(TInetSocket& socket, TTestTcpServer& server) {
  const int before = server.Accepted();
  socket.SetRemoteHost(server.Ip());
  socket.SetRemotePort(server.Port());
  ASSERT_TRUE(socket.Connect(2000)) << SocketErrorText(LastSocketError());
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == before + 1; }));
}

TEST(InetSocket, ConnectsSendsAndDeliversWhatArrives) {
  TTestTcpServer server("127.0.0.21");
  TInetSocket socket;
  TPackets rx;
  rx.Attach(socket);
  socket.SetRemoteHost(server.Ip());
  socket.SetRemotePort(server.Port());
  socket.SetLocalIP("10.1.2.3");  // reported only
  socket.SetLocalPort(4321);
  ASSERT_TRUE(socket.Connect(2000)) << SocketErrorText(LastSocketError());
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_TRUE(socket.Connect(2000)) << "connecting a connected socket is a no-op";
  const std::string ping("ping\x00\xff", 6);  // binary bytes pass unchanged
  EXPECT_TRUE(socket.Send(ping));
  EXPECT_TRUE(WaitUntil([&] { return rx.Get() == ping; }));
  {
    std::lock_guard l(rx.M);
    EXPECT_EQ(rx.Host, server.Ip());
    EXPECT_EQ(rx.Port, server.Port());
  }
  EXPECT_EQ(socket.GetLocalIP(), "10.1.2.3");
  EXPECT_EQ(socket.GetLocalPort(), 4321);
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_TRUE(socket.Close(false));
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_FALSE(socket.Send("x"));
}

TEST(InetSocket, RefusedConnectionFailsAtOnceAndSaysSo) {
  TRefusingPort refusing("127.0.0.22");
  TInetSocket socket;
  socket.SetRemoteHost("127.0.0.22");
  socket.SetRemotePort(refusing.Port());
  auto t = Clock::now();
  EXPECT_FALSE(socket.Connect(5000));
  EXPECT_LT(ElapsedMs(t), 500);
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::ConnectionRefused);
  EXPECT_EQ(LastSocketError().Code, ECONNREFUSED);
  EXPECT_EQ(socket.LastError().Kind, TSocketErrorKind::ConnectionRefused);

  // Connect may simply be called again.
  TTestTcpServer server("127.0.0.22");
  socket.SetRemotePort(server.Port());
  EXPECT_TRUE(socket.Connect(2000));
}

TEST(InetSocket, ConnectTimeOutIsHonouredAndTheNextConnectStartsAfresh) {
  TStalledListener stalled("127.0.0.23");
  TInetSocket socket;
  socket.SetRemoteHost("127.0.0.23");
  socket.SetRemotePort(stalled.Port());
  auto t = Clock::now();
  EXPECT_FALSE(socket.Connect(300));
  auto ms = ElapsedMs(t);
  EXPECT_GE(ms, 280);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::TimedOut);

  TTestTcpServer server("127.0.0.23");
  socket.SetRemotePort(server.Port());
  EXPECT_TRUE(socket.Connect(2000)) << SocketErrorText(LastSocketError());
}

TEST(InetSocket, OnlyNumericIPv4AddressesAreConnected) {
  TInetSocket socket;
  socket.SetRemotePort(10001);
  for (const char* host : {"", "module.local", "localhost", "127.0.0", "127.0.0.1.5",
                           "256.1.1.1", "::1", " 127.0.0.1"}) {
    socket.SetRemoteHost(host);
    auto t = Clock::now();
    EXPECT_FALSE(socket.Connect(2000)) << host;
    EXPECT_LT(ElapsedMs(t), 200) << host;
    EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::InvalidAddress) << host;
  }
  socket.SetRemoteHost("127.0.0.1");
  socket.SetRemotePort(0);
  EXPECT_FALSE(socket.Connect(2000));
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::InvalidAddress);
}

TEST(InetSocket, ChangingTheRemotePortClosesWithinAPollPeriod) {
  TTestTcpServer server("127.0.0.24");
  TInetSocket socket;
  std::atomic<int> closes{0};
  socket.InternalCloseSlot().SetHandler(
      THandler<TInetSocket*>::Callback(&closes, [&](TInetSocket*) { ++closes; }));
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  socket.SetRemotePort(server.Port());  // unchanged: stays open
  ::usleep(30000);
  EXPECT_TRUE(socket.IsConnected());

  auto t = Clock::now();
  socket.SetRemotePort(server.Port() + 1);
  ASSERT_TRUE(WaitUntil([&] { return !socket.IsConnected(); }, 1000));
  EXPECT_LT(ElapsedMs(t), 60);  // one pass of 10 ms, with room for a loaded machine
  EXPECT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
}

TEST(InetSocket, IdleProbeFindsAPeerThatVanished) {
  TTestTcpServer server("127.0.0.25");
  TInetSocket socket;
  ASSERT_TRUE(socket.SetKeepAlive(true, 150, 1000));
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  ::usleep(300000);  // idle probes on a healthy link succeed
  EXPECT_TRUE(socket.IsConnected());

  server.DropClients(true);  // the peer is gone without a goodbye
  auto t = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !socket.IsConnected(); }, 2000));
  EXPECT_LT(ElapsedMs(t), 500);  // within about one idle time
}

TEST(InetSocket, WithoutKeepAliveAVanishedPeerGoesUnnoticedUntilASend) {
  TTestTcpServer server("127.0.0.26");
  TInetSocket socket;
  ASSERT_TRUE(socket.SetKeepAlive(false, 0, 1000));
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  server.DropClients(true);
  ::usleep(200000);
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_FALSE(socket.Send("late"));
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::ConnectionReset);
}

// A module that reboots resets the connection, and every send fails from then on: the
// first failed send ends the connection at once, even with the idle probe off.
TEST(InetSocket, SendFailingOnAResetConnectionEndsIt) {
  TTestTcpServer server("127.0.0.33");
  TInetSocket socket;
  std::atomic<int> closes{0};
  socket.InternalCloseSlot().SetHandler(
      THandler<TInetSocket*>::Callback(&closes, [&](TInetSocket*) { ++closes; }));
  ASSERT_TRUE(socket.SetKeepAlive(false, 0, 1000));
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  server.DropClients(true);
  // The reset may still be on its way; the first send after it fails.
  ASSERT_TRUE(WaitUntil([&] { return !socket.Send("request"); }, 2000));
  const TSocketError error = LastSocketError();
  EXPECT_TRUE(SocketErrorEndsConnection(error.Kind)) << SocketErrorText(error);
  const auto t = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !socket.IsConnected(); }, 2000)) << "the link still looks open";
  EXPECT_LT(ElapsedMs(t), 200);
  EXPECT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
}

// A peer gone without a reset (a pulled cable) while requests keep going out: each send
// lands in the kernel's buffer and succeeds, so the idle probe never comes. The
// connection must still end about when unanswered keep-alive probes would end it, not
// when the kernel gives up retransmitting many minutes later.
TEST(InetSocket, PeerGoneSilentWhileSendingEndsWithinTheKeepAliveTime) {
  constexpr long long LimitMs = 20000;
  long long endedMs = -1;
  bool sentIntoTheVoid = false;
  const std::string why = TTestNetNamespace::Run([&]() -> std::string {
    // One idle second, then two probes a second apart: 3 s.
    if (auto e = TTestNetNamespace::SetSysctl("net/ipv4/tcp_keepalive_probes", "2"); !e.empty()) return e;
    TTestTcpServer server("127.0.0.2", TTestTcpServer::Record);
    TInetSocket socket;
    EXPECT_TRUE(socket.SetKeepAlive(true, 1000, 1000));
    socket.SetRemoteHost(server.Ip());
    socket.SetRemotePort(server.Port());
    if (!socket.Connect(2000) || !socket.Send("hello")) {
      ADD_FAILURE() << "no connection in the namespace: " << SocketErrorText(LastSocketError());
      return {};
    }
    if (auto e = TTestNetNamespace::DropAddress(server.Ip()); !e.empty()) return e;
    const auto t = Clock::now();
    while (socket.IsConnected() && ElapsedMs(t) < LimitMs) {
      if (socket.Send("request")) sentIntoTheVoid = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of a poll cycle
    }
    if (!socket.IsConnected()) endedMs = ElapsedMs(t);
    return {};
  });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(sentIntoTheVoid) << "sends into a silent peer succeed at first";
  ASSERT_GE(endedMs, 0) << "still connected after " << LimitMs << " ms of requests into a silent peer";
  RecordProperty("ended_ms", std::to_string(endedMs));
  EXPECT_GE(endedMs, 2500);
  EXPECT_LT(endedMs, 5000);
}

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

TEST(InetSocket, PeerThatClosedTheConnectionIsNoticedAtOnce) {
  TTestTcpServer server("127.0.0.30");
  TInetSocket socket;
  TPackets rx;
  rx.Attach(socket);
  std::atomic<int> closes{0};
  socket.InternalCloseSlot().SetHandler(
      THandler<TInetSocket*>::Callback(&closes, [&](TInetSocket*) { ++closes; }));
  ASSERT_TRUE(socket.SetKeepAlive(true, 60000, 1000));  // the probe plays no part here
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  server.SendToClients("last words");
  server.DropClients(false);  // an orderly close (FIN) right behind the data
  auto t = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !socket.IsConnected(); }, 2000));
  EXPECT_LT(ElapsedMs(t), 200);
  EXPECT_EQ(rx.Get(), "last words") << "what came before the close is still delivered";
  EXPECT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  double cpu = ProcessCpuMs();
  ::usleep(200000);
  EXPECT_LT(ProcessCpuMs() - cpu, 100.0) << "the poll thread must not spin after the close";
  EXPECT_FALSE(socket.Send("late"));
}

TEST(InetSocket, KeepAliveSettingsReachAConnectedSocket) {
  TTestTcpServer server("127.0.0.27");
  TInetSocket socket;
  ASSERT_TRUE(socket.SetKeepAlive(true, 5000, 1000));
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  EXPECT_TRUE(socket.SetKeepAlive(true, 20000, 2000));
  EXPECT_TRUE(socket.GetKeepAliveOn());
  EXPECT_EQ(socket.GetKeepAliveTime(), 20000);
  EXPECT_EQ(socket.GetKeepAliveInterval(), 2000);
  EXPECT_TRUE(socket.SetKeepAlive(false, 0, 1000));
  EXPECT_FALSE(socket.GetKeepAliveOn());
}

TEST(InetSocket, ForcedCloseEndsASendBlockedByAPeerThatStoppedReading) {
  TTestTcpServer server("127.0.0.28", TTestTcpServer::NoRead);
  TInetSocket socket;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  std::atomic<bool> sendDone{false};
  std::atomic<bool> sendResult{true};
  std::thread sender([&] {
    sendResult = socket.Send(std::string(64 << 20, 'x'));
    sendDone = true;
  });
  ::usleep(200000);
  ASSERT_FALSE(sendDone.load()) << "the send should block on a full window";
  auto t = Clock::now();
  EXPECT_TRUE(socket.Close(true));
  EXPECT_LT(ElapsedMs(t), 500);
  EXPECT_TRUE(WaitUntil([&] { return sendDone.load(); }));
  sender.join();
  EXPECT_FALSE(sendResult.load());
  EXPECT_FALSE(socket.IsConnected());
}

TEST(InetSocket, ForcedCloseAbortsAPendingConnect) {
  TStalledListener stalled("127.0.0.29");
  TInetSocket socket;
  socket.SetRemoteHost("127.0.0.29");
  socket.SetRemotePort(stalled.Port());
  std::atomic<bool> done{false};
  auto t = Clock::now();
  std::thread connector([&] {
    EXPECT_FALSE(socket.Connect(5000));
    done = true;
  });
  ::usleep(100000);
  socket.Close(true);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 2000));
  EXPECT_LT(ElapsedMs(t), 1000);
  connector.join();
}

// ---- reading on the waiting thread ----------------------------------------------------

// A request holds the poll thread aside, sends, and reads the reply itself; once it
// lets go, bytes that come on their own (a module's report) reach the poll thread.
TEST(InetSocket, AWaitingThreadReadsItsReplyAndThePollThreadTakesOverAfterwards) {
  TTestTcpServer server("127.0.0.34");
  TInetSocket socket;
  TPackets rx;
  rx.Attach(socket);
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  for (int run = 0; run < 50; ++run) {
    const std::string request = "request " + std::to_string(run);
    const std::size_t before = rx.Get().size();
    socket.HoldReceiving();
    ASSERT_TRUE(socket.Send(request));
    const auto t = Clock::now();
    while (rx.Get().size() < before + request.size() && ElapsedMs(t) < 2000)
      ASSERT_EQ(socket.ReceiveHere(2000, -1), TCIReceiveHereResult::Received) << run;
    socket.ReleaseReceiving();
    EXPECT_EQ(rx.Get().substr(before), request) << run;
    EXPECT_EQ(rx.LastThread(), std::this_thread::get_id()) << "read by the poll thread in run " << run;
  }
  server.SendToClients("report");
  ASSERT_TRUE(WaitUntil([&] { return rx.Get().size() >= 6 && rx.Get().substr(rx.Get().size() - 6) == "report"; }));
  EXPECT_NE(rx.LastThread(), std::this_thread::get_id());
}

// What arrives while a request holds the poll thread aside without waiting is not
// lost: the poll thread reads it as soon as the hold ends.
TEST(InetSocket, BytesThatArriveDuringAHoldAreReadWhenItEnds) {
  TTestTcpServer server("127.0.0.35", TTestTcpServer::Record);
  TInetSocket socket;
  TPackets rx;
  rx.Attach(socket);
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));
  socket.HoldReceiving();
  socket.HoldReceiving();  // holds are counted
  server.SendToClients("early");
  ::usleep(150000);
  EXPECT_EQ(rx.Get(), "") << "the poll thread read during the hold";
  socket.ReleaseReceiving();
  ::usleep(50000);
  EXPECT_EQ(rx.Get(), "") << "one hold is still on";
  const auto t = Clock::now();
  socket.ReleaseReceiving();
  ASSERT_TRUE(WaitUntil([&] { return rx.Get() == "early"; }, 2000));
  EXPECT_LT(ElapsedMs(t), 500);
}

// How a wait on the socket ends: at once on the caller's wake-up, after its time on a
// silent peer, at once with Unavailable (and the connection closed) when the peer
// closes, and at once when there is no connection.
TEST(InetSocket, AWaitOnTheSocketEndsOnWakeUpTimeOutPeerCloseOrNoConnection) {
  TTestTcpServer server("127.0.0.36", TTestTcpServer::Record);
  TInetSocket socket;
  EXPECT_EQ(socket.ReceiveHere(100, -1), TCIReceiveHereResult::Unavailable) << "not connected";
  ASSERT_NO_FATAL_FAILURE(ConnectTo(socket, server));

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  std::thread waker([&] {
    ::usleep(50000);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  auto t = Clock::now();
  EXPECT_EQ(socket.ReceiveHere(5000, wake), TCIReceiveHereResult::Woken);
  EXPECT_LT(ElapsedMs(t), 1000);
  waker.join();
  ::close(wake);

  t = Clock::now();
  EXPECT_EQ(socket.ReceiveHere(200, -1), TCIReceiveHereResult::TimedOut);
  EXPECT_GE(ElapsedMs(t), 150);

  socket.HoldReceiving();  // so that the peer's close is seen by the wait, not the poll thread
  server.DropClients(false);
  t = Clock::now();
  EXPECT_EQ(socket.ReceiveHere(5000, -1), TCIReceiveHereResult::Unavailable);
  EXPECT_LT(ElapsedMs(t), 1000);
  EXPECT_TRUE(WaitUntil([&] { return !socket.IsConnected(); }, 1000)) << "the ended connection stays open";
  socket.ReleaseReceiving();
}

}  // namespace
}  // namespace tarvo::comm
