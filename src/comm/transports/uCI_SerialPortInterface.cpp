/*
 * Runs a tty as a transport on top of the serial base class, with one TSerialPort doing the device
 * work. Configuration and SetComPort choose a path, which is looked up again at each open; a
 * failed open becomes a cause that is stored, logged and raised as an error. Received bytes go
 * from the port's event thread through OnPortEvent to the base, and reads check afterwards that
 * the device still answers. The transport's lock guards the settings, FCloseGuard keeps a close
 * and the event thread's read apart, and FOpenErrorLock covers just the last failure.
 */
#include "comm/transports/uCI_SerialPortInterface.h"

#include <chrono>
#include <thread>

#include "comm/transports/uComPortTable.h"
#include "comm/uCI_ConnectionString.h"
#include "foundation/uLog.h"

namespace tarvo::comm {

TARVO_REGISTER_TRANSPORT(SERIAL_PORT, TCommunicationSerialPortInterface);

namespace {

constexpr const char* LogCategory = "SerialPort";
constexpr int QueueSize = 10000000;

// Mask is tested against the event mask, Signal goes to DoChangeSignal, Text becomes the key of
// the change notice, and State asks the port for the line's present level.
struct TLineFlag {
  std::uint32_t Mask;
  std::int32_t Signal;
  const char* Text;
  bool (TSerialPort::*State)();
};

// In the order the handler reports them.
constexpr TLineFlag LineFlags[] = {
    {TSerialPort::EventCts, SerialSignalCts, "cts", &TSerialPort::Cts},
    {TSerialPort::EventDsr, SerialSignalDsr, "dsr", &TSerialPort::Dsr},
    {TSerialPort::EventRing, SerialSignalRing, "ring", &TSerialPort::Ring},
    {TSerialPort::EventRlsd, SerialSignalRlsd, "rlsd", &TSerialPort::Rlsd},
};

}  // namespace

TCommunicationSerialPortInterface::TCommunicationSerialPortInterface()
    : TCommunicationSerialInterface("TCommunicationSerialPortInterface") {
  FSerialPort.SetBaudRate(9600);
  FSerialPort.SetInQueueSize(QueueSize);
  FSerialPort.SetOutQueueSize(QueueSize);
  // The lambda holds a bare this and no reference: a counted one would keep the transport alive as
  // long as its own port existed. The destructor therefore has to detach it.
  FSerialPort.SetHandler([this](TSerialEventKind kind, std::uint32_t mask) { OnPortEvent(kind, mask); });
}

TCommunicationSerialPortInterface::~TCommunicationSerialPortInterface() {
  // The handler goes first, then the close waits for a handler still running.
  FSerialPort.SetHandler(nullptr);
  // A virtual call in a destructor reaches this class's own InternalClose, not an override further
  // down. The plain Close after it also runs for a port that is not open.
  if (FSerialPort.IsOpen()) InternalClose(true);
  FSerialPort.Close();
}

// ---- open, close, read, write ------------------------------------------------------

bool TCommunicationSerialPortInterface::IsOpen() {
  TReadGuard g(Lock());
  return FSerialPort.IsOpen();
}

bool TCommunicationSerialPortInterface::SelectDevice() {
  // A named device wins; otherwise the COM number is looked up, and a number outside the table
  // hands an empty path to SetDevice.
  const std::string path = FDevice.empty() ? ComPortDevicePath(FComPort) : FDevice;
  return FSerialPort.SetDevice(path);
}

bool TCommunicationSerialPortInterface::InternalOpen() {
  // The COM table may point elsewhere now (TARVO_DEV_DIR), so the path is looked up
  // at every open.
  SelectDevice();
  if (FSerialPort.Open()) {
    std::lock_guard l(FOpenErrorLock);
    FLastOpenFailure = {};
    return true;
  }
  // Taken right after the failed Open, before another call on the port could replace it.
  const TSerialError error = FSerialPort.LastError();
  TPortOpenError failure;
  // An empty device has two causes. With no device key and a number outside the table, such as the
  // starting value 0, the cause is NotInTable with the number as its argument; otherwise it is
  // Other.
  if (FSerialPort.Device().empty()) {
    failure = FDevice.empty() && ComPortDevicePath(FComPort).empty()
                  ? PortOpenErrorOf(TPortOpenCause::NotInTable, std::to_string(FComPort.load()))
                  : PortOpenErrorOf(TPortOpenCause::Other, "(no serial device selected)");
  } else {
    failure = PortOpenErrorOfErrno(FSerialPort.Device(), error.Code);
    // Failures after the open itself (the line settings) carry no errno of their own.
    if (failure.Cause == TPortOpenCause::None)
      failure = PortOpenErrorOf(TPortOpenCause::Other, FSerialPort.Device(), error.Message);
  }
  {
    // Stored in a block of its own so that the mutex is free again before DoError: a subscriber
    // calling GetLastOpenFailure from the notice could otherwise wait for a mutex its own thread
    // holds.
    std::lock_guard l(FOpenErrorLock);
    FLastOpenFailure = failure;
  }
  LogWarning(LogCategory, failure.English);
  DoError(PortOpenNoticeName, PortOpenNoticeArgs(failure), static_cast<std::int32_t>(failure.Cause));
  return false;
}

bool TCommunicationSerialPortInterface::InternalClose(bool /*force*/) {
  // A moment for bytes just handed to the driver.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken after the pause, so the event thread can still fetch bytes during those 10 ms. From here
  // until the close is done, OnPortEvent fails its try_lock and skips the read.
  std::lock_guard g(FCloseGuard);
  FSerialPort.Close();
  return !FSerialPort.IsOpen();
}

void TCommunicationSerialPortInterface::HealthCheck() {
  if (!FSerialPort.IsOpen()) return;
  // A negative count means the query failed; zero just means that nothing is waiting.
  if (FSerialPort.InputQueueCount() >= 0) return;
  // The device has gone (a hung-up tty answers EIO): close now, without a notice; the
  // link's user sees IsOpen false on its next look.
  LogInfo(LogCategory, FSerialPort.LastError().Message);
  std::lock_guard g(FCloseGuard);
  FSerialPort.Close();
}

void TCommunicationSerialPortInterface::InternalRead(std::string& data) {
  // Data is taken before the check, so bytes buffered before the device vanished still reach the
  // caller.
  TCommunicationSerialInterface::InternalRead(data);
  HealthCheck();
}

std::int32_t TCommunicationSerialPortInterface::BytesWaiting() {
  TReadGuard g(Lock());
  std::int32_t n = TCommunicationSerialInterface::BytesWaiting();
  HealthCheck();
  return n;
}

std::int32_t TCommunicationSerialPortInterface::InternalWrite(const std::string& data) {
  return FSerialPort.Write(data);
}

void TCommunicationSerialPortInterface::ClearOutput() {
  TWriteGuard g(Lock());
  FSerialPort.PurgeOutput();
}

void TCommunicationSerialPortInterface::OnPortEvent(TSerialEventKind kind, std::uint32_t mask) {
  // Runs on the port's event thread: never takes the transport's lock. A subscriber
  // may drop the last outside reference while it is told of a line change; this one
  // keeps the transport alive until the read below is done (the port lets itself be
  // freed from its event thread).
  const TTransportRef self(this);
  if (kind == TSerialEventKind::LineEvent) {
    for (const auto& f : LineFlags) {
      // One event can carry several flags, so each is tested. CTS going on gives the text
      // "cts=-1", going off "cts=0".
      if (!(mask & f.Mask)) continue;
      const bool state = (FSerialPort.*f.State)();
      DoChangeSignal(f.Signal, state);
      DoConfigurationChange(std::string(f.Text) + "=" + (state ? "-1" : "0"));
    }
  }
  std::string data;
  // Must not block: a closing thread holds this guard while it waits for a running handler, so
  // waiting here would stop both. During a close the read is skipped and nothing is delivered.
  if (FCloseGuard.try_lock()) {
    data = FSerialPort.ReadAvailable();
    FCloseGuard.unlock();
  }
  // Delivered after the guard is released, so code reached from here can close the port without
  // meeting a mutex this thread already holds.
  if (!data.empty()) DoReadString(data);
}

// ---- configuration ---------------------------------------------------------------

bool TCommunicationSerialPortInterface::ApplyConfiguration(const std::string& text) {
  if (!TCommunicationSerialInterface::ApplyConfiguration(text)) return false;
  std::string device;
  std::int32_t number;
  const bool hasDevice = GetStringValue(text, "device", device);
  const bool hasComPort = GetIntegerValue(text, "comport", number);
  // With neither key the selection stays as it is. "comport=3" alone clears FDevice and selects
  // ttyS2; "device=/dev/ttyUSB0;comport=3" stores 3, but the port gets /dev/ttyUSB0.
  if (hasDevice || hasComPort) {
    // The text names the port: by path, or by number alone.
    FDevice = hasDevice ? device : std::string();
    // FDevice has to be set before this call, since InternalSetComPort and SelectDevice both read
    // it.
    if (hasComPort) return InternalSetComPort(number);
    return SelectDevice();
  }
  return true;
}

std::string TCommunicationSerialPortInterface::GetConfiguration() {
  TReadGuard g(Lock());
  std::string text = TCommunicationSerialInterface::GetConfiguration();
  text += ";comport=" + std::to_string(FComPort.load());
  if (!FDevice.empty()) text += ";device=" + FDevice;
  return text;
}

std::string TCommunicationSerialPortInterface::GetDescription() {
  TReadGuard g(Lock());
  std::string text = "provider=SERIAL_PORT;comport=" + std::to_string(FComPort.load());
  if (!FDevice.empty()) text += ";device=" + FDevice;
  return text;
}

bool TCommunicationSerialPortInterface::InternalSetComPort(std::int32_t number) {
  // The table matters only when the number decides the path, so with a named device even 999 is
  // accepted and merely stored. Without one, 999 lies past the last range, which ends at 176, and
  // FComPort keeps its old value.
  if (FDevice.empty() && ComPortDevicePath(number).empty()) return false;
  FComPort = number;
  // On an open port a new device closes it and opens the new one.
  return SelectDevice();
}

void TCommunicationSerialPortInterface::SetComPort(std::int32_t number) {
  // InternalSetComPort takes no lock itself, so this guard covers the check, the store and a
  // possible reopening together.
  TWriteGuard g(Lock());
  if (InternalSetComPort(number))
    DoConfigurationChange("comport=" + std::to_string(number));
  else
    DoError("SetPort", {std::to_string(number)}, 0);
}

// FComPort is atomic, so this needs no lock, unlike the getters that read the FDevice string.
std::int32_t TCommunicationSerialPortInterface::GetComPort() { return FComPort; }

std::string TCommunicationSerialPortInterface::GetDevicePath() {
  TReadGuard g(Lock());
  return FDevice.empty() ? ComPortDevicePath(FComPort) : FDevice;
}

TPortOpenError TCommunicationSerialPortInterface::GetLastOpenFailure() {
  // Takes only this mutex and returns a copy, so the caller does not wait for the transport's
  // lock.
  std::lock_guard l(FOpenErrorLock);
  return FLastOpenFailure;
}

std::string TCommunicationSerialPortInterface::GetLastOpenError() { return GetLastOpenFailure().English; }

// ---- line settings ---------------------------------------------------------------

bool TCommunicationSerialPortInterface::InternalSetBaudRate(std::int32_t value) {
  return FSerialPort.SetBaudRate(value);
}

bool TCommunicationSerialPortInterface::InternalSetParity(std::uint8_t code) {
  // The code is checked before the cast, so an invalid one returns false without reaching the
  // port.
  return SerialParityValid(code) && FSerialPort.SetParity(static_cast<TSerialParity>(code));
}

bool TCommunicationSerialPortInterface::InternalSetStopBits(std::uint8_t code) {
  return SerialStopBitsValid(code) && FSerialPort.SetStopBits(static_cast<TSerialStopBits>(code));
}

bool TCommunicationSerialPortInterface::InternalSetDataBits(std::uint8_t bits) {
  return FSerialPort.SetDataBits(bits);  // 5..8; Linux has no 4-bit frames
}

bool TCommunicationSerialPortInterface::InternalSetDTR(bool value) { return FSerialPort.SetDtr(value); }
bool TCommunicationSerialPortInterface::InternalSetRTS(bool value) { return FSerialPort.SetRts(value); }

std::int32_t TCommunicationSerialPortInterface::GetBaudRate() {
  TReadGuard g(Lock());
  return FSerialPort.Settings().BaudRate;
}

std::uint8_t TCommunicationSerialPortInterface::GetStopBits() {
  TReadGuard g(Lock());
  return static_cast<std::uint8_t>(FSerialPort.Settings().StopBits);
}

std::uint8_t TCommunicationSerialPortInterface::GetParity() {
  TReadGuard g(Lock());
  return static_cast<std::uint8_t>(FSerialPort.Settings().Parity);
}

std::uint8_t TCommunicationSerialPortInterface::GetDataBits() {
  TReadGuard g(Lock());
  return FSerialPort.Settings().DataBits;
}

// DTR and RTS are outputs of this side, so the port's settings give the answer; the four input
// lines below are asked of the port itself.
bool TCommunicationSerialPortInterface::GetDTR() {
  TReadGuard g(Lock());
  return FSerialPort.Settings().Dtr;
}

bool TCommunicationSerialPortInterface::GetRTS() {
  TReadGuard g(Lock());
  return FSerialPort.Settings().Rts;
}

bool TCommunicationSerialPortInterface::GetCTS() {
  // The input lines are queried in the exclusive section, while the settings getters share the
  // lock. OnPortEvent calls the same port functions from the event thread without it.
  TWriteGuard g(Lock());
  return FSerialPort.Cts();
}

bool TCommunicationSerialPortInterface::GetDSR() {
  TWriteGuard g(Lock());
  return FSerialPort.Dsr();
}

bool TCommunicationSerialPortInterface::GetRing() {
  TWriteGuard g(Lock());
  return FSerialPort.Ring();
}

bool TCommunicationSerialPortInterface::GetRLSD() {
  TWriteGuard g(Lock());
  return FSerialPort.Rlsd();
}

std::int32_t TCommunicationSerialPortInterface::GetOutBufSize() {
  TReadGuard g(Lock());
  return FSerialPort.OutQueueSize();
}

void TCommunicationSerialPortInterface::SetOutBufSize(std::int32_t value) {
  TWriteGuard g(Lock());
  FSerialPort.SetOutQueueSize(value);
}

std::int32_t TCommunicationSerialPortInterface::GetInBufSize() {
  TReadGuard g(Lock());
  return FSerialPort.InQueueSize();
}

void TCommunicationSerialPortInterface::SetInBufSize(std::int32_t value) {
  TWriteGuard g(Lock());
  FSerialPort.SetInQueueSize(value);
}

}  // namespace tarvo::comm
