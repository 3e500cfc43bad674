/*
 * Runs the real serial transport against pseudo-terminals, so opening, line settings and traffic
 * go through the kernel without hardware. A temporary folder takes the place of the device folder,
 * and symbolic links in it turn COM numbers into the slave side of a pty. The tests act as the far
 * end through the master side, while a recorder collects the transport's notices. Received bytes
 * arrive on another thread, so the tests wait for them with a limit.
 */
#include "comm/transports/uCI_SerialPortInterface.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "comm/transports/uComPortTable.h"
#include "comm/uCI_TransportRegistry.h"
#include "tests/comm/uTestPty.h"
#include "tests/comm/uTestTransportLifetime.h"
#include "tests/comm/uTestTransportRecorder.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using test::TTestPty;
using test::TTestTransportRecorder;
using test::WaitUntil;

// A device folder for the COM table, with ttyUSB<n> links to the test's ptys.
class TDevDir {
 public:
  // Points the COM table at a fresh folder for as long as the object lives. The environment
  // variable belongs to the whole process, so two of these must not be alive at once.
  TDevDir() {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarvo-dev-XXXXXX";
    FPath = ::mkdtemp(tmpl);
    ::setenv(ComPortDevDirVariable, FPath.c_str(), 1);
  }
  ~TDevDir() {
    ::unsetenv(ComPortDevDirVariable);
    std::filesystem::remove_all(FPath);
  }
  // COM 33 + index is ttyUSB<index>.
  void Link(int usbIndex, const std::string& target) {
    // An existing link is removed first, since symlink fails when the name is already taken.
    std::string link = FPath + "/ttyUSB" + std::to_string(usbIndex);
    ::unlink(link.c_str());
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The order of the members matters: the folder and its variable exist before the transport is
// made, and as destruction runs backwards, the transport is gone before the pty and the folder
// are.
struct SerialTransport : ::testing::Test {
  TDevDir Dev;
  TTestPty Pty;
  TRef<TCommunicationSerialPortInterface> T = MakeRef<TCommunicationSerialPortInterface>();
  TTestTransportRecorder Rec;
  void SetUp() override {
    ASSERT_TRUE(Pty.Ok());
    Dev.Link(0, Pty.SlavePath());  // COM 33
    Rec.SubscribeAll(*T);
  }
};

TEST_F(SerialTransport, DefaultsAndTheTextsItWrites) {
  T->SetConfiguration("comport=1");
  EXPECT_EQ(T->GetConfiguration(),
            "provider=SERIAL_PORT;baudrate=9600;databits=8;stopbits=One;parity=None;dtr=-1;rts=-1;comport=1");
  EXPECT_EQ(T->GetDescription(), "provider=SERIAL_PORT;comport=1");
  // Low COM numbers map to the built-in ports counted from zero, so COM 1 is ttyS0.
  EXPECT_EQ(T->GetDevicePath(), Dev.Path() + "/ttyS0");
  EXPECT_EQ(T->GetProviderName(), "SERIAL_PORT");
  EXPECT_FALSE(T->IsOpen());

  const std::string all =
      "provider=SERIAL_PORT;baudrate=250000;databits=7;stopbits=Two;parity=Odd;dtr=0;rts=-1;comport=34";
  T->SetConfiguration(all);
  EXPECT_EQ(T->GetConfiguration(), all);
  T->SetConfiguration("device=/dev/serial/by-id/usb-x");
  // The COM number is kept and still written out, but the named device decides the path.
  EXPECT_EQ(T->GetDescription(), "provider=SERIAL_PORT;comport=34;device=/dev/serial/by-id/usb-x");
  EXPECT_EQ(T->GetDevicePath(), "/dev/serial/by-id/usb-x");
  T->SetConfiguration("comport=35");  // a number alone drops the named device
  // 35 - 33 = 2, hence ttyUSB2.
  EXPECT_EQ(T->GetDevicePath(), Dev.Path() + "/ttyUSB2");
}

TEST_F(SerialTransport, CarriesBytesBothWaysOnAComPort) {
  T->SetConfiguration("provider=SERIAL_PORT;comport=33;baudrate=115200");
  ASSERT_TRUE(T->Open()) << T->GetLastOpenError();
  EXPECT_TRUE(T->IsOpen());
  EXPECT_TRUE(Rec.Has("open"));
  // The length is given because the data contains a zero byte, at which a plain literal would end
  // after two characters.
  ASSERT_TRUE(Pty.WriteMaster(std::string("\x2a\x61\x00\x05\x31\x01\x01\x0d", 8)));
  ASSERT_TRUE(WaitUntil([&] { return T->BytesWaiting() == 8; }));
  // The notice of the bytes follows their arrival in the buffer.
  EXPECT_TRUE(WaitUntil([&] { return Rec.Received().size() == 8; }));
  EXPECT_EQ(Rec.Received(), std::string("\x2a\x61\x00\x05\x31\x01\x01\x0d", 8));
  std::string data;
  T->Read(data);
  EXPECT_EQ(data.size(), 8u);
  // Read takes everything out of the buffer, so the count falls back to zero.
  EXPECT_EQ(T->BytesWaiting(), 0);

  EXPECT_EQ(T->Write("request\r"), 8);
  EXPECT_EQ(Pty.ReadMaster(8), "request\r");
  EXPECT_TRUE(T->Close(false));
  EXPECT_FALSE(T->IsOpen());
  EXPECT_TRUE(Rec.Has("close"));
}

TEST_F(SerialTransport, DeviceKeyWinsOverComPort) {
  TTestPty other;
  ASSERT_TRUE(other.Ok());
  T->SetConfiguration("comport=33;device=" + other.SlavePath());
  ASSERT_TRUE(T->Open()) << T->GetLastOpenError();
  EXPECT_EQ(T->Write("x"), 1);
  EXPECT_EQ(other.ReadMaster(1), "x");
  // The pty behind COM 33 must have received nothing, which shows that the named device was opened
  // instead of, and not in addition to, the numbered one.
  EXPECT_EQ(Pty.ReadMaster(1, 100), "");
}

// Checks what the kernel holds and not just what the transport reports. The settings belong to the
// terminal, so the test can read them back through its own descriptor for the slave side.
TEST_F(SerialTransport, LineSettingsReachThePort) {
  T->SetConfiguration("comport=33;baudrate=250000;stopbits=2");
  ASSERT_TRUE(T->Open());
  termios2 t{};
  ASSERT_EQ(::ioctl(Pty.Slave(), TCGETS2, &t), 0);
  // 250000 has no Bxxx constant of its own; BOTHER marks a free rate whose value stands in
  // c_ospeed. The later 9600 does have one and must be set as B9600.
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(BOTHER));
  EXPECT_EQ(t.c_ospeed, 250000u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  T->SetBaudRate(9600);  // an open port changes at once
  T->SetStopBits(0);
  ASSERT_EQ(::ioctl(Pty.Slave(), TCGETS2, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(B9600));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_TRUE(Rec.Has("config:baudrate=9600"));
  EXPECT_TRUE(Rec.Has("config:stopbits=One"));

  T->SetDataBits(4);  // no 4-bit frames here
  EXPECT_TRUE(Rec.Has("error:SetDataBits|4"));
  // A refused value leaves the previous one in force, here the default of 8.
  EXPECT_EQ(T->GetDataBits(), 8);
  T->SetStopBits(1);  // one and a half: kept as asked, the line uses two
  EXPECT_EQ(T->GetStopBits(), 1);
  ASSERT_EQ(::ioctl(Pty.Slave(), TCGETS2, &t), 0);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  T->SetComPort(500);
  // The event uses the name SetPort although the method is SetComPort. A number outside the table
  // is refused before the open link is touched.
  EXPECT_TRUE(Rec.Has("error:SetPort|500"));
  EXPECT_TRUE(T->IsOpen());
}

TEST_F(SerialTransport, VanishedDeviceIsFoundByTheNextCountAndClosedQuietly) {
  T->SetConfiguration("comport=33");
  ASSERT_TRUE(T->Open());
  // Drops the notices from configuring and opening, so that anything recorded later comes from the
  // loss of the device.
  Rec.Clear();
  Pty.CloseMaster();  // the far end is gone, as a pulled USB adapter
  // This call is the one that notices the loss, so it has to come before the IsOpen check.
  EXPECT_EQ(T->BytesWaiting(), 0);
  EXPECT_FALSE(T->IsOpen());
  EXPECT_TRUE(Rec.Events().empty()) << "closed without a notice";
  std::string data;
  T->Read(data);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(T->Write("x"), 0);
}

TEST_F(SerialTransport, OpenFailuresSayWhy) {
  T->SetConfiguration("comport=40");  // ttyUSB7: no such node
  EXPECT_FALSE(T->Open());
  EXPECT_NE(T->GetLastOpenError().find("does not exist"), std::string::npos) << T->GetLastOpenError();
  // COM 40 is ttyUSB7, as 40 - 33 = 7. The notice repeats the full reason with the resolved path,
  // so the user sees which node was looked for.
  EXPECT_TRUE(Rec.Has("error:InternalOpen|serial device " + Dev.Path() + "/ttyUSB7 does not exist;"));
  TPortOpenError why = T->GetLastOpenFailure();
  EXPECT_EQ(TPortOpenCause::DeviceMissing, why.Cause);
  EXPECT_EQ(Dev.Path() + "/ttyUSB7", why.Device);
  EXPECT_NE(why.Czech.find("neexistuje"), std::string::npos) << why.Czech;
  EXPECT_TRUE(Rec.Has("error:Open"));

  auto second = MakeRef<TCommunicationSerialPortInterface>();
  T->SetConfiguration("comport=33");
  ASSERT_TRUE(T->Open());
  second->SetConfiguration("comport=33");
  // The first transport still holds the device, and a second open is refused even within the same
  // process.
  EXPECT_FALSE(second->Open());
  EXPECT_NE(second->GetLastOpenError().find("in use"), std::string::npos);
  EXPECT_EQ(TPortOpenCause::Busy, second->GetLastOpenFailure().Cause);

  auto none = MakeRef<TCommunicationSerialPortInterface>();
  // Without a configuration the COM number is 0, which has no entry in the table, so no path is
  // ever tried.
  EXPECT_FALSE(none->Open());
  EXPECT_NE(none->GetLastOpenError().find("COM port 0"), std::string::npos) << none->GetLastOpenError();
  EXPECT_EQ(TPortOpenCause::NotInTable, none->GetLastOpenFailure().Cause);
}

TEST_F(SerialTransport, ChangingTheComPortWhileOpenMovesTheLink) {
  TTestPty other;
  ASSERT_TRUE(other.Ok());
  Dev.Link(1, other.SlavePath());  // COM 34
  T->SetConfiguration("comport=33");
  ASSERT_TRUE(T->Open());
  // No Close or Open is needed: the transport leaves the old device and opens the new one itself.
  // The bytes written to the second pty prove that it also listens there.
  T->SetComPort(34);
  EXPECT_TRUE(T->IsOpen());
  EXPECT_EQ(T->GetComPort(), 34);
  ASSERT_TRUE(other.WriteMaster("moved"));
  EXPECT_TRUE(WaitUntil([&] { return Rec.Received() == "moved"; }));
}

TEST_F(SerialTransport, IsRegisteredUnderItsProviderName) {
  TRef<ITransportInterface> made = CreateTransport("SERIAL_PORT");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetProviderName(), "SERIAL_PORT");
  // Names are matched exactly here, unlike in FindProvider, which ignores case.
  EXPECT_FALSE(CreateTransport("serial_port"));
}

}  // namespace
}  // namespace tarvo::comm

namespace tarvo::comm {
namespace {

TEST(SerialTransportLifetime, LastReferenceDroppedWhileTheEventThreadNotifies) {
  test::TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  // The byte written by the callback gives the receiving thread something to announce, so that the
  // last reference can be dropped while that thread is still inside the transport.
  test::ExpectFreedAfterTheReceivingThreadLetsGo<TCommunicationSerialPortInterface>(
      "provider=SERIAL_PORT;device=" + pty.SlavePath(), [&] { ASSERT_TRUE(pty.WriteMaster("x")); });
}

}  // namespace
}  // namespace tarvo::comm
