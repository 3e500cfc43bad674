#include "comm/transports/uInetSocketFunctions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "tests/comm/uTestTcpServer.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

TEST(InetSocketFunctions, AddressesAreNumericIPv4Only) {
  const struct {
    const char* Host;
    bool Ok;
  } rows[] = {
      {"127.0.0.1", true}, {"192.168.1.254", true}, {"0.0.0.0", true},
      {"", false},         {"localhost", false},    {"module.local", false},
      {"1.2.3", false},    {"1.2.3.4.5", false},    {"300.1.1.1", false},
      {"::1", false},      {"1.2.3.4 ", false},     {"0x7f.0.0.1", false},
  };
  for (const auto& r : rows) {
    sockaddr_in a;
    EXPECT_EQ(SocketMakeAddress(r.Host, 10001, a), r.Ok) << r.Host;
    if (r.Ok) {
      EXPECT_EQ(a.sin_family, AF_INET);
      EXPECT_EQ(ntohs(a.sin_port), 10001);
    }
  }
}

TEST(InetSocketFunctions, ErrorKindsAreSortedForCallers) {
  EXPECT_EQ(SocketErrorKindOf(ECONNREFUSED), TSocketErrorKind::ConnectionRefused);
  EXPECT_EQ(SocketErrorKindOf(ETIMEDOUT), TSocketErrorKind::TimedOut);
  EXPECT_EQ(SocketErrorKindOf(ECONNRESET), TSocketErrorKind::ConnectionReset);
  EXPECT_EQ(SocketErrorKindOf(EPIPE), TSocketErrorKind::ConnectionReset);
  EXPECT_EQ(SocketErrorKindOf(EHOSTUNREACH), TSocketErrorKind::HostUnreachable);
  EXPECT_EQ(SocketErrorKindOf(ENETUNREACH), TSocketErrorKind::NetworkUnreachable);
  EXPECT_EQ(SocketErrorKindOf(ENOTCONN), TSocketErrorKind::NotConnected);
  EXPECT_EQ(SocketErrorKindOf(0), TSocketErrorKind::None);
  EXPECT_EQ(SocketErrorKindOf(ENOMEM), TSocketErrorKind::Other);
  EXPECT_NE(SocketErrorText({TSocketErrorKind::ConnectionRefused, ECONNREFUSED}).find("ConnectionRefused"),
            std::string::npos);
}

TEST(InetSocketFunctions, LastErrorBelongsToTheCallingThread) {
  SetLastSocketErrorCode(ECONNREFUSED);
  std::thread other([] {
    EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::None);
    SetLastSocketErrorCode(ETIMEDOUT);
  });
  other.join();
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::ConnectionRefused);
  SetLastSocketErrorCode(0);
  EXPECT_EQ(LastSocketError(), TSocketError{});
}

TEST(InetSocketFunctions, ReceiveWaitingTakesExactlyWhatIsThere) {
  test::TTestTcpServer server("127.0.0.31");
  int s = SocketNewStream();
  ASSERT_NE(s, InvalidSocket);
  ASSERT_EQ(SocketConnect(s, server.Ip(), server.Port()), 0);
  std::string data;
  EXPECT_EQ(SocketReceiveWaiting(s, data), 0);  // nothing yet, and no blocking
  EXPECT_EQ(SocketSendAll(s, ""), 0);            // the zero-byte probe
  EXPECT_EQ(SocketSendAll(s, "abcdef"), 6);
  std::string all;
  ASSERT_TRUE(test::WaitUntil([&] {
    long n = SocketReceiveWaiting(s, data);
    if (n > 0) all += data;
    return all.size() >= 6;
  }));
  EXPECT_EQ(all, "abcdef");
  std::string ip;
  std::uint16_t port = 0;
  EXPECT_TRUE(SocketLocalAddress(s, ip, port));
  EXPECT_EQ(ip.rfind("127.", 0), 0u) << ip;  // never bound by us: the kernel chose it
  EXPECT_NE(port, 0);
  EXPECT_TRUE(SocketSetKeepAlive(s, true, 1500, 200));  // rounded up to whole seconds
  // Data left unacknowledged ends the connection when unanswered probes would: idle
  // time plus interval times the probe count, in whole seconds.
  int probes = 0;
  socklen_t len = sizeof probes;
  ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len), 0);
  EXPECT_EQ(SocketUserTimeout(s), (2 + probes) * 1000);
  EXPECT_TRUE(SocketSetKeepAlive(s, false, 0, 1000));
  EXPECT_EQ(SocketUserTimeout(s), 0);  // the system's again
  EXPECT_TRUE(SocketClose(s));
}

// A signal that lands in a send blocked on a full window cuts it short after some bytes
// went out; the rest must follow, in order.
TEST(InetSocketFunctions, SendAllCarriesOnAfterASignalCutsASendShort) {
  struct sigaction quiet {}, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  // Small buffers on both sides, so a megabyte blocks long before it is through.
  sockaddr_in a;
  int listener = test::LoopbackSocket("127.0.0.32", 0, a);
  int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int s = SocketNewStream();
  ASSERT_NE(s, InvalidSocket);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(SocketConnect(s, "127.0.0.32", test::BoundPort(listener)), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::atomic<long> result{-2};
  std::atomic<bool> started{false};
  pthread_t senderThread{};
  std::thread sender([&] {
    senderThread = pthread_self();
    started = true;
    result = SocketSendAll(s, data);
    ::shutdown(s, SHUT_WR);  // the peer's read ends however the send went
  });
  ASSERT_TRUE(test::WaitUntil([&] { return started.load(); }));
  // Bytes in the send queue while the peer reads nothing: the send is under way and
  // cannot finish, so the signal lands inside it.
  ASSERT_TRUE(test::WaitUntil([&] {
    int queued = 0;
    return ::ioctl(s, SIOCOUTQ, &queued) == 0 && queued > 0;
  }));
  ASSERT_EQ(::pthread_kill(senderThread, SIGUSR1), 0);

  std::string received;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  sender.join();
  EXPECT_EQ(result.load(), static_cast<long>(data.size()));
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes lost or out of order";

  ::close(peer);
  ::close(listener);
  SocketClose(s);
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace tarvo::comm
