/*
 * Drives a TCP listener over real loopback sockets, first with simulated module sessions behind it
 * and at the end with control sessions. The listeners that serve clients are started on port 0, so
 * a test asks Port() for the number to connect to. Clients are plain descriptors: SendAll writes
 * requests, ReadPacket or ReadUntil collects answers, and ClosedByPeer watches for the hang-up.
 * Where a test needs a client to be accepted already, it first waits for a reply, because a
 * successful connect only proves that the kernel queued the connection.
 */
#include "sim/uSimTcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"
#include "sim/uSimControl.h"
#include "sim/uSimSession.h"
#include "uSimTestSupport.h"

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process. The assertion leaves only this helper, so the calling test carries on.
void SendAll(int fd, const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

// True when the peer closed the connection within the time.
bool ClosedByPeer(int fd, int timeoutMs = 3000) {
  // Readiness alone does not tell data from a hang-up, so one byte is read: 0 (end) or -1 (reset)
  // means closed. A reply still unread gives 1 and so false, hence callers read their replies
  // first.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

class SimTcpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Listener.Start(error)) << error;
    ASSERT_NE(Listener.Port(), 0);
  }
  // Declared before Listener, whose factory is built from it: members are destroyed in reverse, so
  // the module outlives the listener. The final 2 is the client limit that the turned-away test
  // relies on.
  TSimModule Module;
  TSimTcpListener Listener{"tcp", "127.0.0.1", 0, SimSessionFactory(Module), 2};
};

TEST_F(SimTcpListenerTest, EachClientGetsItsRepliesAndEveryReport) {
  const int a = ConnectTcp("127.0.0.1", Listener.Port());
  const int b = ConnectTcp("127.0.0.1", Listener.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string bufA, bufB;
  SendAll(a, BuildPacket97(0x31, 1, 0x10, HexBytes("01 01")));
  EXPECT_EQ(ParsePacket97(ReadPacket(a, bufA)).Sig, 1);
  SendAll(b, BuildPacket97(0xFE, 2, 0xF3));
  EXPECT_EQ(ParsePacket97(ReadPacket(b, bufB)).Data, "TARVO ETH 8/8; v0100.03.30; f97,66");
  EXPECT_EQ(Listener.Describe(), "tcp=127.0.0.1:" + std::to_string(Listener.Port()));

  // Neither client asked for this, yet both must get the report. Each has its own buffer, so bytes
  // that arrived behind a reply stay for that client's next ReadPacket.
  Module.SetInput(1, true);
  EXPECT_EQ(ParsePacket97(ReadPacket(a, bufA)).Inst, 0x0D);
  EXPECT_EQ(ParsePacket97(ReadPacket(b, bufB)).Inst, 0x0D);
  ::close(a);
  ::close(b);
}

TEST_F(SimTcpListenerTest, DropHangsUpAndNewClientsAreServed) {
  const int a = ConnectTcp("127.0.0.1", Listener.Port());
  ASSERT_GE(a, 0);
  std::string buf;
  SendAll(a, BuildPacket97(0x31, 1, 0xF0));
  ASSERT_FALSE(ReadPacket(a, buf).empty());
  Module.DropConnections();
  EXPECT_TRUE(ClosedByPeer(a));
  ::close(a);

  // One drop is armed and the next request uses it up, which is why client c is answered normally
  // afterwards.
  Module.ModifyFaults([](TSimFaults& f) { f.Drop.Remaining = 1; });
  const int b = ConnectTcp("127.0.0.1", Listener.Port());
  SendAll(b, BuildPacket97(0x31, 2, 0xF0));
  EXPECT_TRUE(ClosedByPeer(b));  // the request itself was the last straw
  ::close(b);

  const int c = ConnectTcp("127.0.0.1", Listener.Port());
  buf.clear();
  SendAll(c, BuildPacket97(0x31, 3, 0xF0));
  EXPECT_EQ(ParsePacket97(ReadPacket(c, buf)).Sig, 3);
  ::close(c);
}

TEST_F(SimTcpListenerTest, ClientsBeyondTheLimitAreTurnedAway) {
  const int a = ConnectTcp("127.0.0.1", Listener.Port());
  const int b = ConnectTcp("127.0.0.1", Listener.Port());
  std::string buf;
  // Connections are accepted in the order they were queued, so a reply to b also shows that a
  // holds its place.
  SendAll(b, BuildPacket97(0x31, 1, 0xF0));
  ASSERT_FALSE(ReadPacket(b, buf).empty());  // both accepted by now
  const int c = ConnectTcp("127.0.0.1", Listener.Port());
  // The kernel may complete c's connect before the listener decides, so the refusal is seen as a
  // close, not as a failed connect.
  EXPECT_TRUE(ClosedByPeer(c));
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST_F(SimTcpListenerTest, StopClosesConnectedClients) {
  const int a = ConnectTcp("127.0.0.1", Listener.Port());
  std::string buf;
  SendAll(a, BuildPacket97(0x31, 1, 0xF0));
  ASSERT_FALSE(ReadPacket(a, buf).empty());
  Listener.Stop();
  EXPECT_TRUE(ClosedByPeer(a));
  ::close(a);
  EXPECT_LT(ConnectTcp("127.0.0.1", Listener.Port()), 0);
}

TEST(SimTcpListener, StartFailsWithAReason) {
  TSimModule module;
  TSimTcpListener bad("tcp", "localhost", 0, SimSessionFactory(module));
  std::string error;
  EXPECT_FALSE(bad.Start(error));
  EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;

  TSimTcpListener first("tcp", "127.0.0.1", 0, SimSessionFactory(module));
  ASSERT_TRUE(first.Start(error)) << error;
  // Takes the port that first really got; first is still in scope and holds it, so the bind must
  // fail.
  TSimTcpListener second("tcp", "127.0.0.1", first.Port(), SimSessionFactory(module));
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << error;
}

TEST(SimTcpListener, ServesTheControlChannel) {
  TSimModule module;
  TSimControl control(module);
  TSimTcpListener listener("control", "127.0.0.1", 0, SimControlFactory(control));
  std::string error;
  ASSERT_TRUE(listener.Start(error)) << error;
  EXPECT_EQ(listener.Describe().substr(0, 18), "control=127.0.0.1:");
  const int fd = ConnectTcp("127.0.0.1", listener.Port());
  // Two commands in one write must be split at the newline. Inputs count from 1, so input 2 is the
  // second digit of 01000000 and index 1 in the snapshot.
  SendAll(fd, "input 2 1\nstatus\n");
  EXPECT_NE(ReadUntil(fd, "faults").find("inputs=01000000"), std::string::npos);
  SendAll(fd, "quit\n");
  EXPECT_NE(ReadUntil(fd, "bye").find("ok bye"), std::string::npos);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(module.Snapshot().Inputs[1]);
}

}  // namespace
