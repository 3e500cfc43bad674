// The real transports behind the provider registry: a connection string goes in, a
// link comes out that carries bytes to a loopback peer and back.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "comm/transports/uComPortTable.h"
#include "comm/uCI_Registry.h"
#include "tests/comm/uTestPty.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using test::TTestPty;
using test::WaitUntil;

// Sends a request, waits for the link to announce data, reads until Count bytes came.
std::string RoundTrip(ICommunicationInterface& link, const std::string& request, std::size_t count) {
  // The address of this counter also serves as the key under which the callback is added and later
  // removed.
  std::atomic<int> notices{0};
  link.DataRcvEventer().AddCallback(&notices, [&](ICommunicationInterface*) { ++notices; });
  EXPECT_EQ(link.Write(request), static_cast<std::int32_t>(request.size()));
  std::string answer;
  // An answer may arrive in several pieces, so each look appends what is there. The wait's own
  // result is ignored: after a timeout the short answer comes back and the caller's comparison
  // fails.
  WaitUntil([&] {
    std::string chunk;
    if (link.BytesWaiting() > 0) {
      link.Read(chunk);
      answer += chunk;
    }
    return answer.size() >= count;
  });
  // Waited for separately, because the polling above can pick up the bytes before the notice has
  // reached this callback.
  EXPECT_TRUE(WaitUntil([&] { return notices.load() > 0; })) << "DataRcv reached the link's subscribers";
  // The lambda refers to a local counter, so it must be unsubscribed before this function returns.
  link.DataRcvEventer().RemoveCallback(&notices);
  return answer;
}

// The far end of a pty that answers every byte it reads with that byte plus one.
class TPtyResponder {
 public:
  explicit TPtyResponder(TTestPty& pty) : FPty(pty) {
    FThread = std::thread([this] {
      while (!FStop) {
        // An empty result means nothing came in this round; the loop then looks at FStop again,
        // which is what lets the destructor end the thread.
        std::string in = FPty.ReadMaster(1, 20);
        if (in.empty()) continue;
        in[0] = static_cast<char>(in[0] + 1);
        FPty.WriteMaster(in);
      }
    });
  }
  // The thread uses FPty, so it is joined here. Tests declare the responder after the pty, which
  // makes it go first.
  ~TPtyResponder() {
    FStop = true;
    FThread.join();
  }

 private:
  TTestPty& FPty;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(TransportsEndToEnd, TcpConnectionStringToALoopbackEcho) {
  test::TTestTcpServer server("127.0.0.61");
  TRef<ICommunicationInterface> link;
  ASSERT_TRUE(CreateCommunicationInterface(
      "provider=TCP_CLIENT; host=127.0.0.61; port=" + std::to_string(server.Port()) + ";ConnectionTimeout=2000",
      link));
  ASSERT_TRUE(link);
  // The name keeps provider, host and port without the spaces, and leaves the timeout out.
  EXPECT_EQ(link->GetDisplayName(),
            "WrapperCI: provider=TCP_CLIENT;host=127.0.0.61;port=" + std::to_string(server.Port()));
  ASSERT_TRUE(link->Open());
  EXPECT_TRUE(link->GetActive());
  // The explicit length of 8 keeps the zero byte at index 2, where a plain C string would end
  // after "*a".
  const std::string request("*a\x00\x05\xfe\x01\x01\x0d", 8);
  EXPECT_EQ(RoundTrip(*link, request, request.size()), request);
  EXPECT_TRUE(link->Close(false));
  EXPECT_FALSE(link->GetActive());
}

TEST(TransportsEndToEnd, SerialConnectionStringOnAPseudoTerminal) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TPtyResponder responder(pty);
  TRef<ICommunicationInterface> link;
  ASSERT_TRUE(CreateCommunicationInterface("provider=SERIAL_PORT;device=" + pty.SlavePath() + ";baudrate=115200", link));
  ASSERT_TRUE(link->Open());
  EXPECT_TRUE(link->GetActive());
  // The responder adds one to each byte, so "AB" returns as "BC"; a mere local echo would give
  // "AB" and fail.
  EXPECT_EQ(RoundTrip(*link, "AB", 2), "BC");
  link->Close(false);
}

TEST(TransportsEndToEnd, SerialComPortFoundThroughTheDeviceFolder) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TPtyResponder responder(pty);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tarvo-dev-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir + "/ttyACM0").c_str()), 0);
  ::setenv(ComPortDevDirVariable, dir.c_str(), 1);
  {
    TRef<ICommunicationInterface> link;
    ASSERT_TRUE(CreateCommunicationInterface("provider=SERIAL_PORT;comport=97", link));  // ttyACM0
    ASSERT_TRUE(link->Open());
    EXPECT_EQ(RoundTrip(*link, "x", 1), "y");
    link->Close(false);
  }
  ::unsetenv(ComPortDevDirVariable);
  // Removes the symlink itself and does not follow it to the pty node.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::comm
