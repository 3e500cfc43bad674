/*
 * Checks the free functions under the serial port, which work on a plain file descriptor and
 * report failures through a TSerialError. One table of line settings serves twice: first against
 * the pure flag encoder, where each bit can be checked, then against a pty, which keeps just the
 * rate and the stop bits. The other tests cover opening and locking, error texts, modem lines and
 * the input queue. Descriptors from a successful open are given back with SerialCloseTty, which
 * also releases the lock on the device.
 */
#include "comm/transports/uSerialTty.h"

#include <asm/termbits.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/comm/uTestPty.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using test::TTestPty;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the ioctl
// fails, the caller gets a zeroed structure and the test is already marked as failed.
termios2 ReadTermios(int fd) {
  termios2 t{};
  EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
  return t;
}

// One set of line settings with the termios bits it must turn into.
struct TLineCase {
  TSerialLineSettings Settings;
  unsigned BaudCode;      // expected CBAUD bits
  unsigned Size;          // CS5..CS8
  unsigned ParityBits;    // PARENB | PARODD | CMSPAR as expected
  // Also true for OneAndHalf, since termios has a single flag, CSTOPB, for more than one stop bit.
  bool TwoStop;
};

// 9600 and 115200 have B constants of their own; 250000, 31250 and 1234567 have none and need
// BOTHER. Mark and Space both add CMSPAR to PARENB, and PARODD tells them apart: set for Mark,
// clear for Space.
const TLineCase LineCases[] = {
    {{9600, 8, TSerialParity::None, TSerialStopBits::One, true, true}, B9600, CS8, 0, false},
    {{115200, 7, TSerialParity::Even, TSerialStopBits::Two, true, true}, B115200, CS7, PARENB, true},
    {{250000, 6, TSerialParity::Odd, TSerialStopBits::One, true, true}, BOTHER, CS6,
     PARENB | PARODD, false},
    {{31250, 5, TSerialParity::Mark, TSerialStopBits::OneAndHalf, true, true}, BOTHER, CS5,
     PARENB | PARODD | CMSPAR, true},
    {{1234567, 8, TSerialParity::Space, TSerialStopBits::One, true, true}, BOTHER, CS8,
     PARENB | CMSPAR, false},
};

TEST(SerialTty, EncodesEveryFrameFormat) {
  for (const auto& c : LineCases) {
    SCOPED_TRACE(c.Settings.BaudRate);
    // Start from the opposite of what is wanted so that every bit must be written.
    std::uint32_t start = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | B4000000 | CLOCAL | CREAD;
    // CS8 sets both bits of the size mask, so an encoder that merely added bits would leave 8 data
    // bits where the table asks for 5, 6 or 7. The same goes for the rate and parity bits, which
    // must be cleared first.
    std::uint32_t f = SerialEncodeCflag(start, c.Settings);
    EXPECT_EQ(f & CBAUD, c.BaudCode);
    // Zero in the input speed field tells the kernel to use the output speed for input too. A rate
    // left there would make the two directions differ.
    EXPECT_EQ(f & (CBAUD << IBSHIFT), 0u) << "input speed must follow the output speed";
    EXPECT_EQ(f & CSIZE, c.Size);
    EXPECT_EQ(f & (PARENB | PARODD | CMSPAR), c.ParityBits);
    EXPECT_EQ((f & CSTOPB) != 0, c.TwoStop);
    // These two are set from the start and must survive: CLOCAL makes the terminal ignore the
    // carrier line, and CREAD enables the receiver.
    EXPECT_EQ(f & (CLOCAL | CREAD), static_cast<std::uint32_t>(CLOCAL | CREAD));
  }
}

TEST(SerialTty, AppliesBaudRateAndStopBitsToAPty) {
  // A pty keeps any rate and the stop bits; it forces 8 bits without parity.
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialError err;
  int fd = SerialOpenTty(pty.SlavePath(), err);
  ASSERT_GE(fd, 0) << err.Message;
  EXPECT_TRUE(SerialIsPty(fd));
  // The cases run one after another on the same descriptor, so each must also undo what the one
  // before it set, such as the two stop bits of the 115200 case.
  for (const auto& c : LineCases) {
    SCOPED_TRACE(c.Settings.BaudRate);
    ASSERT_TRUE(SerialApplyLine(fd, c.Settings, err)) << err.Message;
    // Read back through the test's own descriptor on the same terminal.
    termios2 t = ReadTermios(pty.Slave());
    EXPECT_EQ(t.c_cflag & CBAUD, c.BaudCode);
    if (c.BaudCode == BOTHER) {
      // With BOTHER the flag bits no longer name the rate, so the number itself is compared.
      EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.Settings.BaudRate));
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.TwoStop);
    // Raw mode: no echo, no line editing, no translation, no flow control.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);

    TSerialLineSettings back;
    ASSERT_TRUE(SerialReadLine(fd, back));
    EXPECT_EQ(back.BaudRate, c.Settings.BaudRate);
    // The line cannot tell OneAndHalf from Two: the 31250 case is applied with OneAndHalf and
    // reads back as Two. Data bits and parity are not compared, because the pty overrides them.
    EXPECT_EQ(back.StopBits, c.TwoStop ? TSerialStopBits::Two : TSerialStopBits::One);
  }
  SerialCloseTty(fd);
}

TEST(SerialTty, RefusesSettingsTheLineCannotTake) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialError err;
  int fd = SerialOpenTty(pty.SlavePath(), err);
  ASSERT_GE(fd, 0);
  // Puts the line into a known state first, so that a refused setting which was partly applied
  // would show in the readback.
  ASSERT_TRUE(SerialApplyLine(fd, {19200, 8, TSerialParity::None, TSerialStopBits::One, true, true}, err));
  // Two sizes just outside the range 5 to 8, then a zero and a negative rate; members not named
  // here keep their defaults.
  for (TSerialLineSettings bad : {TSerialLineSettings{19200, 4}, TSerialLineSettings{19200, 9},
                                  TSerialLineSettings{0, 8}, TSerialLineSettings{-5, 8}}) {
    EXPECT_FALSE(SerialApplyLine(fd, bad, err));
  }
  termios2 t = ReadTermios(pty.Slave());
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned>(B19200));  // unchanged
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<unsigned>(CS8));
  EXPECT_FALSE(SerialDataBitsValid(4));
  EXPECT_TRUE(SerialDataBitsValid(5));
  SerialCloseTty(fd);
}

TEST(SerialTty, OpenIsExclusiveAndOnlyForTerminals) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialError err;
  int fd = SerialOpenTty(pty.SlavePath(), err);
  ASSERT_GE(fd, 0) << err.Message;
  int excl = 0;
  // The pty's own slave descriptor was opened before the exclusive flag was set, so it can still
  // be used to query the flag.
  ASSERT_EQ(::ioctl(pty.Slave(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);

  TSerialError busy;
  // The exclusive flag alone does not stop a privileged process from opening the terminal, so a
  // lock on the descriptor backs it up.
  EXPECT_EQ(SerialOpenTty(pty.SlavePath(), busy), -1);  // even for root: the flock holds
  EXPECT_EQ(busy.Code, EBUSY);
  EXPECT_NE(busy.Message.find("in use"), std::string::npos) << busy.Message;

  SerialCloseTty(fd);
  // The pty's slave descriptor keeps the terminal alive across the close, so the exclusive flag
  // would not vanish by itself. An ordinary user can reopen the device only if closing clears it.
  fd = SerialOpenTty(pty.SlavePath(), err);
  EXPECT_GE(fd, 0) << "the lock must go with the close: " << err.Message;
  SerialCloseTty(fd);

  TSerialError missing;
  EXPECT_EQ(SerialOpenTty("/nonexistent/ttyUSB7", missing), -1);
  EXPECT_EQ(missing.Code, ENOENT);
  EXPECT_NE(missing.Message.find("does not exist"), std::string::npos);

  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char file[] = "/tmp/tarvo-not-a-tty-XXXXXX";
  int tmp = ::mkstemp(file);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  TSerialError notTty;
  EXPECT_EQ(SerialOpenTty(file, notTty), -1);
  // A regular file can be opened, so the refusal must come from a check that the descriptor is a
  // terminal.
  EXPECT_EQ(notTty.Code, ENOTTY);
  EXPECT_NE(notTty.Message.find("not a serial device"), std::string::npos);
  ::unlink(file);
}

TEST(SerialTty, PermissionErrorNamesTheDevicesGroup) {
  char file[] = "/tmp/tarvo-ttyUSB-XXXXXX";
  int tmp = ::mkstemp(file);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  group* g = ::getgrnam("dialout");
  // Where the system has no dialout group, the test falls back to the group of its own process and
  // expects that name in the text.
  gid_t gid = g ? g->gr_gid : ::getgid();
  std::string name = g ? "dialout" : ::getgrgid(gid)->gr_name;
  // An owner of -1 leaves the owner as it is. Changing the group needs root or membership in that
  // group.
  ASSERT_EQ(::chown(file, static_cast<uid_t>(-1), gid), 0);
  // The error code is passed in rather than provoked, so the text can be tested as root too, for
  // whom a real open would not fail with EACCES.
  std::string text = SerialOpenErrorText(file, EACCES);
  EXPECT_NE(text.find("permission"), std::string::npos) << text;
  EXPECT_NE(text.find(file), std::string::npos) << text;
  EXPECT_NE(text.find("group " + name), std::string::npos) << text;
  ::unlink(file);
  // Without the node the advice stays general but still says what to do.
  EXPECT_NE(SerialOpenErrorText(file, EACCES).find("dialout"), std::string::npos);
}

TEST(SerialTty, PtyWithoutModemLinesAcceptsDtrAndRts) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialError err;
  int fd = SerialOpenConfiguredTty(pty.SlavePath(), {}, true, err);
  ASSERT_GE(fd, 0) << err.Message;
  int bits = 0;
  // Reading the lines fails, because a pty has none, yet setting them below reports success, so
  // code that switches DTR or RTS also works on a pty.
  EXPECT_FALSE(SerialGetModemLines(fd, bits));
  EXPECT_TRUE(SerialSetModemLine(fd, TIOCM_DTR, false, err));
  EXPECT_TRUE(SerialSetModemLine(fd, TIOCM_RTS, true, err));
  EXPECT_FALSE(SerialRequestLowLatency(fd));  // ptys refuse it; opening still worked
  SerialCloseTty(fd);
}

TEST(SerialTty, QueueCountSeesBytesAndFailsWhenTheDeviceHangsUp) {
  TTestPty pty;
  ASSERT_TRUE(pty.Ok());
  TSerialError err;
  int fd = SerialOpenTty(pty.SlavePath(), err);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(pty.WriteMaster("hello"));
  // Nothing reads from the descriptor, so the five bytes stay queued and can be counted again
  // until all have arrived.
  EXPECT_TRUE(test::WaitUntil([&] { return SerialInputQueueCount(fd, err) == 5; }));
  pty.CloseMaster();
  // A hangup must give -1 and EIO, not 0, or a caller would take a lost device for a quiet line.
  EXPECT_EQ(SerialInputQueueCount(fd, err), -1);
  EXPECT_EQ(err.Code, EIO);
  SerialCloseTty(fd);
}

TEST(SerialTty, CodeTexts) {
  // STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(SerialParityText(TSerialParity::Mark), "Mark");
  EXPECT_STREQ(SerialParityText(TSerialParity::Space), "Space");
  EXPECT_STREQ(SerialStopBitsText(TSerialStopBits::OneAndHalf), "OneAndHalf");
  EXPECT_STREQ(SerialStopBitsText(TSerialStopBits::Two), "Two");
}

}  // namespace
}  // namespace tarvo::comm
