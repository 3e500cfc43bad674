#pragma once
// Terminal-I/O helpers on a raw file descriptor: open a tty exclusively, put it in
// raw mode with any baud rate, data bits, parity and stop bits, drive DTR/RTS, read
// the modem lines and the driver's queue counts, request low latency.
// The serial port (uSerialPort) and the FTDI device backend share them.
//
// Thread rules: free functions without state of their own; the caller serialises the
// use of one descriptor.

#include <cstdint>
#include <string>

namespace tarvo::comm {

enum class TSerialParity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class TSerialStopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };

// Line settings of a serial port. OneAndHalf stop bits are kept as requested but the
// line uses two: Linux terminals know only one or two.
struct TSerialLineSettings {
  int BaudRate = 9600;
  std::uint8_t DataBits = 8;  // 5 to 8
  TSerialParity Parity = TSerialParity::None;
  TSerialStopBits StopBits = TSerialStopBits::One;
  bool Dtr = true;
  bool Rts = true;

  bool operator==(const TSerialLineSettings&) const = default;
};

// Why an operation on a tty failed: errno (0 = no system error) and a text for people.
struct TSerialError {
  int Code = 0;
  std::string Message;
};

// Validity checks the setters apply before touching a port.
bool SerialBaudRateValid(int baudRate);      // 1 .. 4000000
bool SerialDataBitsValid(int dataBits);      // 5 .. 8
bool SerialParityValid(int code);            // 0 .. 4
bool SerialStopBitsValid(int code);          // 0 .. 2

// Texts of the codes as the configuration text writes them ("None" .. "Space",
// "One", "OneAndHalf", "Two").
const char* SerialParityText(TSerialParity parity);
const char* SerialStopBitsText(TSerialStopBits stopBits);

// Opens the node read-write, non-blocking, without making it the controlling
// terminal; -1 with errno set when that fails. Nothing is checked or changed.
int SerialOpenNode(const std::string& path);

// Opens Path read/write, non-blocking, without becoming its controlling terminal.
// Refuses what is not a terminal, takes the port exclusively (TIOCEXCL for other
// programs, an advisory flock for other instances, which also holds for root) and
// switches it to raw mode with no flow control. Returns the descriptor, or -1 with
// Error filled (see SerialOpenErrorText).
int SerialOpenTty(const std::string& path, TSerialError& error);

// SerialOpenTty, then the line settings, DTR/RTS and (when asked) low latency, which
// is only requested: ptys and some drivers refuse it, which is not an error.
// The FTDI backend opens its ttyUSB node with this.
int SerialOpenConfiguredTty(const std::string& path, const TSerialLineSettings& settings,
                            bool lowLatency, TSerialError& error);

// Closes a descriptor from SerialOpenTty (the flock goes with it).
void SerialCloseTty(int fd);

// Applies baud rate, data bits, parity and stop bits. Standard rates use their
// termios code, any other rate the free-rate form (BOTHER). False when the driver
// refuses or silently changes the frame format (not on ptys); the port then keeps
// what it had.
bool SerialApplyLine(int fd, const TSerialLineSettings& settings, TSerialError& error);

// The c_cflag bits of termios for Settings, starting from CFlag (other bits kept):
// speed code (BOTHER for a rate without one), size, parity, stop bits.
std::uint32_t SerialEncodeCflag(std::uint32_t cflag, const TSerialLineSettings& settings);

// Whether Fd is a pseudo-terminal slave. The kernel keeps those at 8 bits without
// parity, so a frame format check is skipped there.
bool SerialIsPty(int fd);

// Reads the line back from the driver (baud rate, data bits, parity, stop bits;
// DTR/RTS from the modem lines when the port has them).
bool SerialReadLine(int fd, TSerialLineSettings& settings);

// Modem line bits (TIOCM_* values). A port without modem lines (a pty) answers
// false from SerialGetModemLines; SerialSetModemLine then succeeds without effect,
// so a setting of DTR or RTS never fails there.
bool SerialGetModemLines(int fd, int& bits);
bool SerialSetModemLine(int fd, int bit, bool on, TSerialError& error);
bool SerialHasModemLines(int fd);

// Bytes in the driver's receive queue; -1 with Error when the request fails (the
// device is gone: a hung-up tty answers EIO).
int SerialInputQueueCount(int fd, TSerialError& error);

// Discards bytes written but not yet sent.
bool SerialFlushOutput(int fd);

// Asks the driver for low latency (ASYNC_LOW_LATENCY); false when it cannot.
bool SerialRequestLowLatency(int fd);

// A text that tells a person why Path could not be opened, naming the cause where
// we know it: missing device, busy port, or missing permission with the device's
// group and the usual remedy (membership of that group, e.g. dialout).
std::string SerialOpenErrorText(const std::string& path, int errorCode);

}  // namespace tarvo::comm
