#pragma once
// A serial port on a Linux tty with an event thread of its own: the thread waits in
// poll() for received bytes, sends what the driver could not take at once, and
// watches the modem input lines, calling one handler for line changes and received
// bytes. Settings apply at once to an open port.
//
// The handler gets line events with a mask of the Event* bits below. Ports without
// modem lines (pseudo-terminals) report none. A device that hangs up (a USB adapter
// pulled out, the far end of a pty closed) is not polled any more; the next
// InputQueueCount fails so that its user can close the port.

#include "comm/transports/uSerialTty.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo::comm {

enum class TSerialEventKind { LineEvent, Received };

// Thread rules: every operation may be called from any thread, the handler included
// (it may even close the port); the handler runs on the port's event thread, one call
// at a time.
class TSerialPort {
 public:
  static constexpr std::uint32_t EventRxChar = 0x0001;
  static constexpr std::uint32_t EventCts = 0x0008;
  static constexpr std::uint32_t EventDsr = 0x0010;
  static constexpr std::uint32_t EventRlsd = 0x0020;
  static constexpr std::uint32_t EventRing = 0x0100;

  using THandler = std::function<void(TSerialEventKind kind, std::uint32_t mask)>;

  // Defaults: no device, 9600 baud, 8 data bits, no parity, one stop bit, DTR and
  // RTS on, no flow control, low latency requested, queues of 10000000 bytes.
  TSerialPort();
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // The tty path. Changing it while open closes the port and opens the new one; the
  // result is whether that open succeeded (true when closed).
  bool SetDevice(const std::string& path);
  std::string Device() const;

  bool Open();
  bool Close();
  bool IsOpen() const;

  // Setters check the value, store it and, when open, apply it at once. False (and
  // nothing changed) when the value is invalid or the driver refuses it.
  bool SetBaudRate(int baudRate);
  bool SetDataBits(int dataBits);
  bool SetParity(TSerialParity parity);
  bool SetStopBits(TSerialStopBits stopBits);
  bool SetDtr(bool on);
  bool SetRts(bool on);
  TSerialLineSettings Settings() const;

  // Asked for at the next open; ptys refuse it quietly.
  void SetLowLatency(bool on);

  // Linux has no driver queue sizes to set; the out size bounds the bytes this port
  // keeps queued for sending, the in size is kept for reporting.
  void SetInQueueSize(int bytes);
  void SetOutQueueSize(int bytes);
  int InQueueSize() const;
  int OutQueueSize() const;

  // Bytes in the driver's receive queue; -1 when the port is closed or the device is
  // gone (LastError says why).
  int InputQueueCount();

  // All bytes waiting now, without blocking; empty on error.
  std::string ReadAvailable();

  // Sends what the driver takes now and queues the rest for the event thread.
  // Returns the bytes accepted (fewer when the out queue is full, 0 when closed).
  int Write(const std::string& data);
  // Bytes accepted by Write but not yet handed to the driver.
  int OutputPending() const;

  // Discards bytes not yet sent, queued here and in the driver.
  bool PurgeOutput();

  // Modem input lines; all false on a port without modem lines.
  bool HasModemLines() const;
  bool Cts();
  bool Dsr();
  bool Ring();
  bool Rlsd();

  void SetHandler(THandler handler);

  TSerialError LastError() const;

 private:
  struct TImpl;
  std::shared_ptr<TImpl> FImpl;
};

}  // namespace tarvo::comm
