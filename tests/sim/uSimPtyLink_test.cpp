/*
 * Talks to a module through a pseudo terminal, as a program with a serial port would. The link is
 * started, its slave path is opened in raw mode, and packets are written and read there. The
 * second test drops the connection and follows the link to the new terminal it offers.
 */
#include "sim/uSimPtyLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>

#include "protocol/uKorvel97.h"
#include "sim/uSimSession.h"
#include "uSimTestSupport.h"

namespace {

// Raw mode matters: a terminal in its usual mode would echo input, translate line ends and act on
// control bytes such as 0x11 and 0x13. O_NOCTTY keeps it from becoming the controlling terminal of
// the test.
int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fd;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

TEST(SimPtyLink, AnswersOnTheSlaveSide) {
  TSimModule module;
  TSimPtyLink link(SimSessionFactory(module));
  std::string error;
  ASSERT_TRUE(link.Start(error)) << error;
  const std::string path = link.SlavePath();
  EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  EXPECT_EQ(link.Describe(), "pty=" + path);
  const int fd = OpenRaw(path);
  ASSERT_GE(fd, 0);
  // Bytes that look like line endings and control characters must pass unchanged.
  const std::string request = BuildPacket97(0x31, 0x0D, 0x2B, std::string("\x03\x30\r\n\x11\x13\x7F", 7) + std::string(15, '\0'));
  ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  std::string buf;
  const std::string reply = ReadPacket(fd, buf);
  ASSERT_EQ(CheckPacket97(reply), 0);
  // The signature is itself a carriage return, so the way back is checked for changed bytes too.
  EXPECT_EQ(ParsePacket97(reply).Sig, 0x0D);
  EXPECT_EQ(ParsePacket97(reply).Inst, 0);
  // The leading 0x03 chose input 3, index 2; the other 21 bytes are its name.
  EXPECT_EQ(module.Snapshot().InputNames[2], std::string("\x30\r\n\x11\x13\x7F", 6) + std::string(15, '\0'));
  ::close(fd);
}

TEST(SimPtyLink, DropHangsUpAndOffersANewTerminal) {
  TSimModule module;
  // These are declared before the link, so they are destroyed after it and the callback can use
  // them as long as the link exists.
  std::mutex lock;
  std::condition_variable changed;
  std::string reopened;
  TSimPtyLink link(SimSessionFactory(module), [&](const std::string& path) {
    std::lock_guard<std::mutex> l(lock);
    reopened = path;
    changed.notify_all();
  });
  std::string error;
  ASSERT_TRUE(link.Start(error)) << error;
  // Opened before the drop, so that this descriptor can show the hang-up.
  const int old = OpenRaw(link.SlavePath());
  ASSERT_GE(old, 0);
  module.DropConnections();
  {
    std::unique_lock<std::mutex> l(lock);
    // The condition also covers a callback that came before the wait began.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(5), [&] { return !reopened.empty(); }));
  }
  EXPECT_EQ(link.SlavePath(), reopened);
  // The old terminal is hung up.
  pollfd p{old, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char c;
  // After a hang-up, read gives 0 or an error, and either one is accepted.
  EXPECT_LE(::read(old, &c, 1), 0);
  ::close(old);

  const int fd = OpenRaw(reopened);
  ASSERT_GE(fd, 0);
  // The module answers to 0xFE although that is not its own address. In a packet the
  // identification has no carriage return at its end, unlike the text query.
  const std::string request = BuildPacket97(0xFE, 1, 0xF3);
  ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  std::string buf;
  EXPECT_EQ(ParsePacket97(ReadPacket(fd, buf)).Data, "TARVO ETH 8/8; v0100.03.30; f97,66");
  ::close(fd);
}

}  // namespace
