/*
 * Drives a TSerialPort against a pseudo-terminal whose far end the test plays itself. Each test
 * makes its own pty, gives the slave path to SetDevice and then calls Open, since the port needs a
 * device before it can open. Bytes written on the master reach the port's handler on another
 * thread, so the tests wait for a condition instead of checking at once. Bytes written to the port
 * are read back on the master, and line settings through the pty's own slave descriptor.
 */
#include "comm/transports/uSerialPort.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>

#include "tests/comm/uTestPty.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using test::TTestPty;
using test::WaitUntil;

// Collects what the handler reads, as a transport does.
struct TCollector {
  // Guards Data, which the handler appends to on the port's event thread while the test thread
  // polls it through Get.
  std::mutex M;
  std::string Data;
  std::atomic<int> Calls{0};

  // The handler keeps a pointer to this collector and a reference to the port, so both must be
  // alive whenever it can run. Event kinds other than Received are ignored.
  void Attach(TSerialPort& port) {
    port.SetHandler([this, &port](TSerialEventKind kind, std::uint32_t) {
      if (kind != TSerialEventKind::Received) return;
      ++Calls;
      // Read before the lock is taken, so that M is never held during a call into the port.
      std::string chunk = port.ReadAvailable();
      std::lock_guard l(M);
      Data += chunk;
    });
  }
  std::string Get() {
    std::lock_guard l(M);
    return Data;
  }
};

TEST(SerialPort, ReceivesOnItsEventThreadAndSends) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort port;
  TCollector rx;
  rx.Attach(port);
  ASSERT_TRUE(port.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port.Open()) << port.LastError().Message;
  EXPECT_TRUE(port.IsOpen());

  std::string burst;
  // 7 and 256 share no factor, so 256 steps in a row produce each byte value once; 3000 bytes hold
  // 11 such rounds and 184 bytes more. Control bytes such as CR, LF, XON and XOFF are therefore
  // among them and must arrive unchanged.
  for (int i = 0; i < 3000; ++i) burst += static_cast<char>(i * 7);
  ASSERT_TRUE(pty.WriteMaster(burst));
  // The burst may arrive in several chunks, so the wait is for the total size; the comparison
  // after it then checks content and order.
  EXPECT_TRUE(WaitUntil([&] { return rx.Get().size() >= burst.size(); }));
  EXPECT_EQ(rx.Get(), burst);

  EXPECT_EQ(port.Write("\x01\x02\r\n"), 4);
  EXPECT_EQ(pty.ReadMaster(4), std::string("\x01\x02\r\n"));  // raw: no CR/LF translation
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  // A closed port accepts nothing: the count is 0, not a negative error value.
  EXPECT_EQ(port.Write("x"), 0);
}

TEST(SerialPort, QueuesWhatTheDriverCannotTakeAndSendsItLater) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort port;
  ASSERT_TRUE(port.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port.Open());
  // Far more than a pty buffers, written while nobody reads the far end.
  std::string big(1 << 20, '\0');
  // The pattern repeats after 251 bytes, which does not divide a power of two. A lost or repeated
  // block of 4096 bytes would shift it by 80 (4096 - 16 * 251) and show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  // Write reports the whole megabyte as accepted although the driver has taken just a part; the
  // rest is counted by OutputPending until the master is read.
  EXPECT_EQ(port.Write(big), static_cast<int>(big.size()));
  EXPECT_GT(port.OutputPending(), 0);
  EXPECT_EQ(pty.ReadMaster(big.size(), 5000), big);
  EXPECT_EQ(port.OutputPending(), 0);

  // A full out queue accepts only what fits.
  port.SetOutQueueSize(1000);
  std::string more(200000, 'z');
  int accepted = port.Write(more);
  EXPECT_LT(accepted, static_cast<int>(more.size()));
  // The returned count is a promise: that many bytes must come out at the far end, even though the
  // rest of the 200000 was turned away.
  EXPECT_EQ(pty.ReadMaster(static_cast<std::size_t>(accepted), 5000).size(),
            static_cast<std::size_t>(accepted));
}

TEST(SerialPort, AppliesSettingsToAnOpenPortAtOnce) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort port;
  ASSERT_TRUE(port.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port.SetBaudRate(57600));  // stored while closed
  ASSERT_TRUE(port.Open());
  termios2 t{};
  ASSERT_EQ(::ioctl(pty.Slave(), TCGETS2, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(B57600));

  // 333333 has no B constant of its own, so the rate bits must read BOTHER and the number itself
  // stands in c_ospeed.
  ASSERT_TRUE(port.SetBaudRate(333333));
  ASSERT_TRUE(port.SetStopBits(TSerialStopBits::Two));
  ASSERT_TRUE(port.SetParity(TSerialParity::Mark));
  ASSERT_TRUE(port.SetDataBits(7));
  ASSERT_EQ(::ioctl(pty.Slave(), TCGETS2, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(BOTHER));
  EXPECT_EQ(t.c_ospeed, 333333u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  // Refused values must leave the stored settings alone: below, the data bits are still 7 and the
  // rate is still 333333.
  EXPECT_FALSE(port.SetDataBits(4));
  EXPECT_FALSE(port.SetBaudRate(0));
  TSerialLineSettings s = port.Settings();
  EXPECT_EQ(s.BaudRate, 333333);
  EXPECT_EQ(s.DataBits, 7);
  // Parity and data bits are checked in the port's stored settings, because a pty does not keep
  // them in its termios.
  EXPECT_EQ(s.Parity, TSerialParity::Mark);
  EXPECT_EQ(s.StopBits, TSerialStopBits::Two);
  // No modem lines on a pty: DTR/RTS settings are kept, inputs read as off.
  EXPECT_TRUE(port.SetDtr(false));
  EXPECT_TRUE(port.SetRts(false));
  EXPECT_FALSE(port.Settings().Dtr);
  EXPECT_FALSE(port.HasModemLines());
  EXPECT_FALSE(port.Cts());
  EXPECT_FALSE(port.Rlsd());
}

TEST(SerialPort, VanishedDeviceFailsTheQueueCount) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort port;
  ASSERT_TRUE(port.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(pty.WriteMaster("abc"));
  // No handler is set, so nothing takes the three bytes out of the input queue and the count can
  // settle at 3.
  EXPECT_TRUE(WaitUntil([&] { return port.InputQueueCount() == 3; }));
  pty.CloseMaster();
  // -1 sets a vanished device apart from an empty queue, which would count 0. A closed port
  // answers -1 as well.
  EXPECT_EQ(port.InputQueueCount(), -1);
  EXPECT_EQ(port.LastError().Code, EIO);
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.InputQueueCount(), -1);
}

TEST(SerialPort, SecondPortOnTheSameDeviceIsRefused) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort a, b;
  ASSERT_TRUE(a.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(b.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(a.Open());
  EXPECT_FALSE(b.Open());
  EXPECT_EQ(b.LastError().Code, EBUSY);
  // Closing the first port releases the device, and the second can then open it without a new
  // SetDevice.
  a.Close();
  EXPECT_TRUE(b.Open());
}

TEST(SerialPort, ChangingTheDeviceWhileOpenMovesThePort) {
  TTestPty first, second;
  ASSERT_TRUE(first.Ok() && second.Ok());
  TSerialPort port;
  TCollector rx;
  rx.Attach(port);
  ASSERT_TRUE(port.SetDevice(first.SlavePath()));
  ASSERT_TRUE(port.Open());
  // SetDevice on an open port lets go of the old device and opens the new one, with the handler
  // still attached: the text written to the second pty reaches the same collector.
  ASSERT_TRUE(port.SetDevice(second.SlavePath()));
  EXPECT_TRUE(port.IsOpen());
  ASSERT_TRUE(second.WriteMaster("on two"));
  EXPECT_TRUE(WaitUntil([&] { return rx.Get() == "on two"; }));
  // The first device is free again.
  TSerialPort other;
  ASSERT_TRUE(other.SetDevice(first.SlavePath()));
  EXPECT_TRUE(other.Open());
  // When the new device cannot be opened, the port ends up closed and does not fall back to the
  // second pty.
  EXPECT_FALSE(port.SetDevice("/nonexistent/ttyS9"));
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, HandlerMayCloseThePortAndBeDestroyedWithIt) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto port = std::make_unique<TSerialPort>();
  std::atomic<bool> closed{false};
  port->SetHandler([&](TSerialEventKind, std::uint32_t) {
    port->ReadAvailable();
    // Close is called from inside the port's own notification, so it must not wait for that
    // notification to end.
    port->Close();
    // Set last, so that the test thread goes on only after Close has returned.
    closed = true;
  });
  ASSERT_TRUE(port->SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(pty.WriteMaster("x"));
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  EXPECT_FALSE(port->IsOpen());
  ASSERT_TRUE(port->Open()) << "a port closed by its own handler opens again";
  port.reset();
}

TEST(SerialPort, UnreadBytesDoNotMakeTheEventThreadSpin) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialPort port;
  std::atomic<int> calls{0};
  port.SetHandler([&](TSerialEventKind, std::uint32_t) { ++calls; });  // never reads
  ASSERT_TRUE(port.SetDevice(pty.SlavePath()));
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(pty.WriteMaster("unread"));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
  ::usleep(200000);
  // At one look per 10 ms, the 200 ms pause gives about 20 calls; the limit of 40 leaves room for
  // timing, while a busy loop would go far beyond it.
  EXPECT_LT(calls.load(), 40) << "about one look every 10 ms, not a busy loop";
  EXPECT_EQ(port.ReadAvailable(), "unread");
}

}  // namespace
}  // namespace tarvo::comm
