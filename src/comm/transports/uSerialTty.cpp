/*
 * Opens Linux ttys and translates between TSerialLineSettings and the kernel's termios2 form.
 * SerialOpenConfiguredTty runs the whole sequence: open the node, check that it is a terminal,
 * lock it, switch it to raw mode, then apply the line, DTR/RTS and low latency. Failures after the
 * node is open close it again, so a caller gets either a ready descriptor or -1. Line changes are
 * read, modify, write on the driver's current settings, which keeps unrelated flags.
 */
#include "comm/transports/uSerialTty.h"

#include "comm/transports/uPortOpenError.h"

// The kernel's termios2 interface (free baud rates) and glibc's <termios.h> define
// the same names differently, so this unit uses the kernel's headers only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo::comm {

namespace {

struct TBaudCode {
  int Rate;
  unsigned Code;
};

// Rates with a termios code of their own. A rate missing here, such as 250000, is sent as a plain
// number with BOTHER.
constexpr TBaudCode BaudCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

unsigned StandardBaudCode(int rate) {
  for (const auto& b : BaudCodes)
    if (b.Rate == rate) return b.Code;
  // 0 can serve as "not found" because B0 is not in the table.
  return 0;
}

int RateOfCode(unsigned code) {
  for (const auto& b : BaudCodes)
    if (b.Code == code) return b.Rate;
  return 0;
}

TSerialError SystemError(int code, std::string what) {
  return TSerialError{code, std::move(what) + ": " + std::strerror(code)};
}

// ioctl restarted when a signal interrupts it.
template <typename... A>
int Ioctl(int fd, unsigned long request, A... args) {
  int r;
  do {
    r = ::ioctl(fd, request, args...);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Turns off translation, echo, line editing, signals and flow control, so bytes pass unchanged in
// both directions. Flags not named here keep the driver's values.
void MakeRaw(termios2& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~CRTSCTS;
  t.c_cflag |= CREAD | CLOCAL;  // modem lines never hang the port up
  // With VMIN 1 a non-blocking read on an idle line fails with EAGAIN, which sets it apart from
  // the 0 of a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void EncodeLine(termios2& t, const TSerialLineSettings& s) {
  t.c_cflag = SerialEncodeCflag(t.c_cflag, s);
  // The kernel takes these numbers as the speed when the flags say BOTHER; for a standard rate the
  // code decides.
  t.c_ispeed = static_cast<speed_t>(s.BaudRate);
  t.c_ospeed = static_cast<speed_t>(s.BaudRate);
}

// Unix98 pty slaves (majors 136..143) and old BSD ones (major 3): the kernel keeps
// them at 8 bits without parity whatever is asked, which is harmless there.
bool IsPty(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

}  // namespace

std::uint32_t SerialEncodeCflag(std::uint32_t cflag, const TSerialLineSettings& s) {
  // Zero in the input speed bits means the same speed as output, so clearing them is enough. Old
  // speed bits must go first, or the new code would be ORed into them.
  cflag &= ~static_cast<std::uint32_t>(CBAUD | (CBAUD << IBSHIFT));  // input speed = output
  unsigned code = StandardBaudCode(s.BaudRate);
  cflag |= code ? code : BOTHER;

  cflag &= ~static_cast<std::uint32_t>(CSIZE);
  switch (s.DataBits) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    // Other values fall back to 8 bits; SerialApplyLine refuses them before getting here.
    default: cflag |= CS8; break;
  }

  // PARENB turns parity on, PARODD picks odd, and CMSPAR makes the parity bit constant: 1 with
  // PARODD (mark), 0 without it (space).
  cflag &= ~static_cast<std::uint32_t>(PARENB | PARODD | CMSPAR);
  switch (s.Parity) {
    case TSerialParity::None: break;
    case TSerialParity::Odd: cflag |= PARENB | PARODD; break;
    case TSerialParity::Even: cflag |= PARENB; break;
    case TSerialParity::Mark: cflag |= PARENB | CMSPAR | PARODD; break;
    case TSerialParity::Space: cflag |= PARENB | CMSPAR; break;
  }

  if (s.StopBits == TSerialStopBits::One)
    cflag &= ~static_cast<std::uint32_t>(CSTOPB);
  else
    cflag |= CSTOPB;  // one and a half does not exist here: two is the nearest
  return cflag;
}

bool SerialIsPty(int fd) { return IsPty(fd); }

// The upper bound is the highest rate in BaudCodes.
bool SerialBaudRateValid(int baudRate) { return baudRate >= 1 && baudRate <= 4000000; }
bool SerialDataBitsValid(int dataBits) { return dataBits >= 5 && dataBits <= 8; }
// Takes the number rather than the enum, so a value cast from outside the enum's range is caught.
bool SerialParityValid(int code) { return code >= 0 && code <= 4; }
bool SerialStopBitsValid(int code) { return code >= 0 && code <= 2; }

const char* SerialParityText(TSerialParity parity) {
  switch (parity) {
    case TSerialParity::None: return "None";
    case TSerialParity::Odd: return "Odd";
    case TSerialParity::Even: return "Even";
    case TSerialParity::Mark: return "Mark";
    case TSerialParity::Space: return "Space";
  }
  // Reached by values outside the enum.
  return "None";
}

const char* SerialStopBitsText(TSerialStopBits stopBits) {
  switch (stopBits) {
    case TSerialStopBits::One: return "One";
    case TSerialStopBits::OneAndHalf: return "OneAndHalf";
    case TSerialStopBits::Two: return "Two";
  }
  return "One";
}

std::string SerialOpenErrorText(const std::string& path, int errorCode) {
  return PortOpenErrorOfErrno(path, errorCode).English;
}

// O_NONBLOCK also keeps open from waiting for a carrier signal, and O_CLOEXEC keeps the descriptor
// out of programs started later. EINTR is retried, so errno holds a real cause on return.
int SerialOpenNode(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int SerialOpenTty(const std::string& path, TSerialError& error) {
  error = {};
  const int fd = SerialOpenNode(path);
  if (fd < 0) {
    // Saved at once, since building the text or closing the descriptor may change errno.
    int e = errno;
    error = {e, SerialOpenErrorText(path, e)};
    return -1;
  }
  // Only terminals: a regular file or another node named by mistake is refused
  // before anything is written to it.
  struct stat st {};
  termios2 t {};
  // TCGETS2 is the actual terminal test: a character device such as /dev/null passes the first two
  // checks and fails this one. It also fills t, which MakeRaw edits below.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || Ioctl(fd, TCGETS2, &t) != 0) {
    ::close(fd);
    error = {ENOTTY, SerialOpenErrorText(path, ENOTTY)};
    return -1;
  }
  // Taken before any setting is changed, so a port another instance is using keeps its line
  // settings. The lock does not wait: a held one gives EWOULDBLOCK, reported as EBUSY to get the
  // busy-port text.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    error = {e == EWOULDBLOCK ? EBUSY : e, SerialOpenErrorText(path, e == EWOULDBLOCK ? EBUSY : e)};
    return -1;
  }
  Ioctl(fd, TIOCEXCL);  // best effort: keeps other programs (not root) out
  MakeRaw(t);
  if (Ioctl(fd, TCSETS2, &t) != 0) {
    int e = errno;
    ::close(fd);
    error = SystemError(e, "cannot configure serial device " + path);
    return -1;
  }
  return fd;
}

int SerialOpenConfiguredTty(const std::string& path, const TSerialLineSettings& settings,
                            bool lowLatency, TSerialError& error) {
  int fd = SerialOpenTty(path, error);
  if (fd < 0) return -1;
  // The chain stops at the first failure, leaving that step's error for the caller. DTR and RTS
  // are written even when off, because opening a tty can raise them.
  if (!SerialApplyLine(fd, settings, error) ||
      !SerialSetModemLine(fd, TIOCM_DTR, settings.Dtr, error) ||
      !SerialSetModemLine(fd, TIOCM_RTS, settings.Rts, error)) {
    SerialCloseTty(fd);
    return -1;
  }
  // The result is ignored on purpose: the port works without it.
  if (lowLatency) SerialRequestLowLatency(fd);
  return fd;
}

void SerialCloseTty(int fd) {
  if (fd < 0) return;
  // The exclusive mark belongs to the tty, not to this descriptor, so it is taken off before
  // closing in case the tty is still open elsewhere.
  Ioctl(fd, TIOCNXCL);
  ::close(fd);  // also drops the flock
}

bool SerialApplyLine(int fd, const TSerialLineSettings& settings, TSerialError& error) {
  if (!SerialBaudRateValid(settings.BaudRate) || !SerialDataBitsValid(settings.DataBits) ||
      !SerialParityValid(static_cast<int>(settings.Parity)) ||
      !SerialStopBitsValid(static_cast<int>(settings.StopBits))) {
    error = {EINVAL, "invalid serial line settings"};
    return false;
  }
  termios2 t {};
  if (Ioctl(fd, TCGETS2, &t) != 0) {
    error = SystemError(errno, "cannot read the serial line settings");
    return false;
  }
  // Kept to undo the change if the driver alters the frame.
  const termios2 old = t;
  EncodeLine(t, settings);
  if (Ioctl(fd, TCSETS2, &t) != 0) {
    error = SystemError(errno, "the serial driver refused the line settings");
    return false;
  }
  // Drivers change what they cannot do without failing: check the frame format
  // came through and put the old settings back when it did not.
  termios2 r {};
  // A driver that answers CS8 to a request for 5 data bits is caught here. The speed is not
  // compared, so a rounded baud rate passes, and if the read-back itself fails the settings count
  // as accepted.
  if (!IsPty(fd) && Ioctl(fd, TCGETS2, &r) == 0 &&
      (r.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) !=
          (t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB))) {
    Ioctl(fd, TCSETS2, &old);
    error = {EINVAL, "the serial driver cannot use this frame format"};
    return false;
  }
  return true;
}

// When the first request fails, settings is left as it was.
bool SerialReadLine(int fd, TSerialLineSettings& settings) {
  termios2 t {};
  if (Ioctl(fd, TCGETS2, &t) != 0) return false;
  unsigned code = t.c_cflag & CBAUD;
  // BOTHER carries the rate in c_ospeed. A code missing from the table reads back as 0.
  settings.BaudRate = code == BOTHER ? static_cast<int>(t.c_ospeed) : RateOfCode(code);
  switch (t.c_cflag & CSIZE) {
    case CS5: settings.DataBits = 5; break;
    case CS6: settings.DataBits = 6; break;
    case CS7: settings.DataBits = 7; break;
    default: settings.DataBits = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    settings.Parity = TSerialParity::None;
  else if (t.c_cflag & CMSPAR)
    settings.Parity = (t.c_cflag & PARODD) ? TSerialParity::Mark : TSerialParity::Space;
  else
    settings.Parity = (t.c_cflag & PARODD) ? TSerialParity::Odd : TSerialParity::Even;
  // OneAndHalf is sent as two stop bits and therefore comes back as Two.
  settings.StopBits = (t.c_cflag & CSTOPB) ? TSerialStopBits::Two : TSerialStopBits::One;
  int bits = 0;
  // Without modem lines Dtr and Rts keep the caller's values.
  if (SerialGetModemLines(fd, bits)) {
    settings.Dtr = (bits & TIOCM_DTR) != 0;
    settings.Rts = (bits & TIOCM_RTS) != 0;
  }
  return true;
}

bool SerialGetModemLines(int fd, int& bits) {
  // Cleared first so that a failed query leaves 0 and not old bits.
  bits = 0;
  return Ioctl(fd, TIOCMGET, &bits) == 0;
}

bool SerialHasModemLines(int fd) {
  int bits = 0;
  return SerialGetModemLines(fd, bits);
}

bool SerialSetModemLine(int fd, int bit, bool on, TSerialError& error) {
  // TIOCMBIS and TIOCMBIC set or clear just the bits given, so changing DTR leaves RTS alone.
  if (Ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
  int e = errno;
  // ptys and some adapters have no modem lines; that is not a failure of the setting.
  if (e == EINVAL || e == ENOTTY) return true;
  error = SystemError(e, "cannot set a modem line");
  return false;
}

int SerialInputQueueCount(int fd, TSerialError& error) {
  int count = 0;
  if (Ioctl(fd, TIOCINQ, &count) != 0) {
    error = SystemError(errno, "cannot query the serial device");
    return -1;
  }
  return count;
}

// TCOFLUSH drops unsent output only; received bytes stay readable.
bool SerialFlushOutput(int fd) { return Ioctl(fd, TCFLSH, TCOFLUSH) == 0; }

// Reads the driver's record first and adds one flag, so the other fields go back unchanged. If the
// flag is already set, nothing is written.
bool SerialRequestLowLatency(int fd) {
  serial_struct ss {};
  if (Ioctl(fd, TIOCGSERIAL, &ss) != 0) return false;
  if (ss.flags & ASYNC_LOW_LATENCY) return true;
  ss.flags |= ASYNC_LOW_LATENCY;
  return Ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

}  // namespace tarvo::comm
