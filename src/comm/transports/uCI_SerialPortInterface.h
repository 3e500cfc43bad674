#pragma once
// The transport of the provider SERIAL_PORT: a tty of this computer.
//
//   provider=SERIAL_PORT;comport=3;baudrate=9600          COM 3 = /dev/ttyS2
//   provider=SERIAL_PORT;device=/dev/serial/by-id/usb-...  a path named directly
//
// comport numbers map to device nodes by the table of uComPortTable.h (the folder can
// be moved with TARVO_DEV_DIR). A `device` key wins over `comport`; a text with
// `comport` and no `device` drops a device named earlier. Defaults: 9600 baud, 8 data
// bits, no parity, one stop bit, DTR and RTS on, no flow control.
//
// The port is opened exclusively. Why an open failed (no such device, busy, missing
// permission with the device's group, ...) is reported as the error "InternalOpen"
// before the base reports "Open": arguments the English and Czech texts and the
// device, code the cause (uPortOpenError.h); GetLastOpenFailure() gives the same.
//
// A device that vanishes while open (a USB adapter pulled out) is found by the next
// BytesWaiting or Read: the port is closed without a notice and IsOpen turns false.
//
// Thread rules: any thread under the transport's lock; the port's event thread hands
// over received bytes and line changes without taking that lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm/transports/uCI_SerialInterface.h"
#include "comm/transports/uPortOpenError.h"
#include "comm/transports/uSerialPort.h"

namespace tarvo::comm {

class ISerialPortTransportInterface : public virtual ISerialTransportInterface {
 public:
  virtual void SetComPort(std::int32_t number) = 0;
  virtual std::int32_t GetComPort() = 0;
  // The tty path in use: the `device` key, or the path of the COM number.
  virtual std::string GetDevicePath() = 0;
};

// Thread rules: as TTransportInterface; the port's event thread runs the receive
// handler, which takes only CloseGuard (without waiting) and the receive buffer.
class TCommunicationSerialPortInterface : public TCommunicationSerialInterface,
                                          public virtual ISerialPortTransportInterface {
 public:
  TCommunicationSerialPortInterface();

  bool IsOpen() override;
  std::string GetProviderName() override { return "SERIAL_PORT"; }
  // "provider=SERIAL_PORT;comport=<n>" (+ ";device=<path>" when one is named).
  std::string GetDescription() override;
  // The serial base's text + ";comport=<n>" (+ ";device=<path>").
  std::string GetConfiguration() override;
  // The receive buffer's length, then the health check.
  std::int32_t BytesWaiting() override;
  void ClearOutput() override;

  std::int32_t GetBaudRate() override;
  bool GetRTS() override;
  bool GetDTR() override;
  bool GetCTS() override;
  bool GetDSR() override;
  bool GetRing() override;
  bool GetRLSD() override;
  std::uint8_t GetStopBits() override;
  std::uint8_t GetParity() override;
  std::uint8_t GetDataBits() override;
  std::int32_t GetOutBufSize() override;
  void SetOutBufSize(std::int32_t value) override;
  std::int32_t GetInBufSize() override;
  void SetInBufSize(std::int32_t value) override;

  // "comport=<n>" on success, the error "SetPort" otherwise.
  void SetComPort(std::int32_t number) override;
  std::int32_t GetComPort() override;
  std::string GetDevicePath() override;

  // Why the last open failed; empty (cause None) after a successful open.
  TPortOpenError GetLastOpenFailure();
  std::string GetLastOpenError();  // its English text

 protected:
  ~TCommunicationSerialPortInterface() override;

  bool InternalOpen() override;
  bool InternalClose(bool force) override;
  void InternalRead(std::string& data) override;
  std::int32_t InternalWrite(const std::string& data) override;
  // The serial base's keys, then `device`, then `comport` (last).
  bool ApplyConfiguration(const std::string& text) override;

  bool InternalSetBaudRate(std::int32_t value) override;
  bool InternalSetParity(std::uint8_t code) override;
  bool InternalSetStopBits(std::uint8_t code) override;
  bool InternalSetDataBits(std::uint8_t bits) override;
  bool InternalSetDTR(bool value) override;
  bool InternalSetRTS(bool value) override;
  virtual bool InternalSetComPort(std::int32_t number);

 private:
  void OnPortEvent(TSerialEventKind kind, std::uint32_t mask);
  void HealthCheck();
  bool SelectDevice();

  TSerialPort FSerialPort;
  std::mutex FCloseGuard;  // held while the port closes; the receive handler never waits for it
  std::atomic<std::int32_t> FComPort{0};
  std::string FDevice;     // the `device` key; empty when the COM number decides
  std::mutex FOpenErrorLock;
  TPortOpenError FLastOpenFailure;
};

}  // namespace tarvo::comm
