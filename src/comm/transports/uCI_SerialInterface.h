#pragma once
// The base of the transports that behave like a serial line (the serial port here, the
// FTDI converter elsewhere): line settings (baud rate, data bits, parity, stop bits,
// DTR, RTS, queue sizes) read from and written back into the configuration text, the
// public setters that report their outcome, and the modem input lines.
//
// Configuration keys (each present key is applied, an absent one leaves its setting):
//   baudrate=<int>  databits=<int>  parity=None|Odd|Even|Mark|Space
//   stopbits=1|One|1.5|1,5|OneAndHalf|2|Two  dtr=<bool>  rts=<bool>
// A value the line refuses is skipped quietly in a configuration text, and reported by
// the setter's name ("SetBaudRate", ...) when set through the public setters.
//
// Writing a serial-line transport: derive, supply the Internal* setters (true on
// success) and the getters, call this class's ApplyConfiguration/GetConfiguration
// first in your own.
//
// Thread rules: as every transport: any thread, settings under the transport's lock;
// line-change notices come from the receiving thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "comm/uCI_CommunicationInterface.h"

namespace tarvo::comm {

class ISerialTransportInterface;

// Sender, Signal (number below), State.
using TCISerialChangeSignalEvent = THandler<ISerialTransportInterface*, std::int32_t, bool>;

// Modem signal numbers of serial-type links: the link's numbers (CI_SIGNAL_*).
inline constexpr std::int32_t SerialSignalRts = CI_SIGNAL_RTS;
inline constexpr std::int32_t SerialSignalCts = CI_SIGNAL_CTS;
inline constexpr std::int32_t SerialSignalDtr = CI_SIGNAL_DTR;
inline constexpr std::int32_t SerialSignalDsr = CI_SIGNAL_DSR;
inline constexpr std::int32_t SerialSignalRing = CI_SIGNAL_RING;
inline constexpr std::int32_t SerialSignalRlsd = CI_SIGNAL_RLSD;

// Codes: parity 0 None, 1 Odd, 2 Even, 3 Mark, 4 Space; stop bits 0 One, 1 OneAndHalf
// (the line uses two on Linux), 2 Two; data bits as the number of bits.
class ISerialTransportInterface : public virtual ITransportInterface {
 public:
  virtual std::int32_t GetBaudRate() = 0;
  virtual void SetBaudRate(std::int32_t value) = 0;
  virtual bool GetRTS() = 0;
  virtual void SetRTS(bool value) = 0;
  virtual bool GetDTR() = 0;
  virtual void SetDTR(bool value) = 0;
  virtual bool GetCTS() = 0;
  virtual bool GetDSR() = 0;
  virtual bool GetRing() = 0;
  virtual bool GetRLSD() = 0;
  virtual std::uint8_t GetStopBits() = 0;
  virtual void SetStopBits(std::uint8_t code) = 0;
  virtual std::uint8_t GetParity() = 0;
  virtual void SetParity(std::uint8_t code) = 0;
  virtual std::uint8_t GetDataBits() = 0;
  virtual void SetDataBits(std::uint8_t bits) = 0;
  virtual std::int32_t GetOutBufSize() = 0;
  virtual void SetOutBufSize(std::int32_t value) = 0;
  virtual std::int32_t GetInBufSize() = 0;
  virtual void SetInBufSize(std::int32_t value) = 0;
  virtual TCISerialChangeSignalEvent GetOnChangeSignal() = 0;
  virtual void SetOnChangeSignal(const TCISerialChangeSignalEvent& handler) = 0;
};

// Texts of the codes as the configuration text writes them; unknown codes give "".
std::string SerialParityCodeText(std::uint8_t code);
std::string SerialStopBitsCodeText(std::uint8_t code);
// Readers of those texts (any letter case, and 1 / 1.5 / 1,5 / 2 for stop bits);
// false for anything else.
bool SerialParseParity(const std::string& text, std::uint8_t& code);
bool SerialParseStopBits(const std::string& text, std::uint8_t& code);

// Thread rules: as TTransportInterface; the public setters and getters run on the
// callers' threads under the transport's lock; DoChangeSignal may run on a receiving
// thread.
class TCommunicationSerialInterface : public TCommunicationInternalBufferInterface,
                                      public virtual ISerialTransportInterface {
 public:
  explicit TCommunicationSerialInterface(std::string className = "TCommunicationSerialInterface");

  // Base text + ";baudrate=;databits=;stopbits=;parity=;dtr=;rts=" (dtr/rts as -1 or 0).
  std::string GetConfiguration() override;

  // Exclusive section: the Internal* setter, then "baudrate=<v>" (and so on) to the
  // configuration-change subscribers, or the error "SetBaudRate" (...) with the value's
  // text and code 0.
  void SetBaudRate(std::int32_t value) override;
  void SetParity(std::uint8_t code) override;
  void SetStopBits(std::uint8_t code) override;
  void SetDataBits(std::uint8_t bits) override;
  void SetDTR(bool value) override;
  void SetRTS(bool value) override;

  TCISerialChangeSignalEvent GetOnChangeSignal() override;
  void SetOnChangeSignal(const TCISerialChangeSignalEvent& handler) override;

 protected:
  ~TCommunicationSerialInterface() override;

  virtual bool InternalSetBaudRate(std::int32_t value) = 0;
  virtual bool InternalSetParity(std::uint8_t code) = 0;
  virtual bool InternalSetStopBits(std::uint8_t code) = 0;
  virtual bool InternalSetDataBits(std::uint8_t bits) = 0;
  virtual bool InternalSetDTR(bool value) = 0;
  virtual bool InternalSetRTS(bool value) = 0;
  // Calls OnChangeSignal, when set, with this object as Sender.
  virtual void DoChangeSignal(std::int32_t signal, bool state);

  // Applies baudrate, databits, parity, stopbits, dtr, rts in that order; results are
  // not checked (a refused value is skipped). True unless the base refuses the text.
  bool ApplyConfiguration(const std::string& text) override;

 private:
  // What a public setter tells: the change to the configuration-change subscribers
  // when applied, else the error named after the setter.
  void ReportSetting(bool applied, const std::string& change, const char* setter, const std::string& argument);

  mutable std::mutex FHandlerLock;
  TCISerialChangeSignalEvent FOnChangeSignal;
};

}  // namespace tarvo::comm
