#pragma once
// The Tarvo digital I/O module on a protocol stack: its instruction set as typed
// operations, a cache of the last known inputs, outputs and counters, and change
// notices when new states arrive (replies to reads, replies to unwaited output
// commands, the module's spontaneous input reports).
//
// Usage:
//   TRef<TTarvo> tarvo = MakeRef<TTarvo>(0x31);
//   tarvo->SetStack(stack);
//   tarvo->InputChangedEventer().Add(this, &TMy::InputChanged);
//       // void TMy::InputChanged(ITarvo* device, std::uint16_t index0, bool oldState, bool newState)
//   TTarvoIOArray inputs;
//   if (tarvo->ReadInputs(inputs, true)) ...       // also notifies the changes
//   tarvo->SetOutput(3, true, true, 0);            // 1-based numbers everywhere
//   tarvo->InputChangedEventer().Remove(this, &TMy::InputChanged);
//   tarvo->SetStack(nullptr);                      // stack and device refer to each other
//
// Numbers of inputs, outputs and counters are 1-based in operations and 0-based in
// change notices. The first reading after the cache was (re)sized reports every I/O
// once with old = new; subscribers that want real changes compare the two.
// Handlers run on the thread that brought the new states (a caller's thread, or the
// link's delivery thread for reports and unwaited replies) with no cache lock held;
// they must not issue requests on this device from a delivery-thread notice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uEventer.h"
#include "protocol/uKorvelStackDevice.h"
#include "protocol/uTarvo.h"

// Instruction codes of the Tarvo module.
enum : std::uint8_t {
  TarvoInstWriteInputReporting = 0x10,
  TarvoInstReadInputReporting = 0x11,
  TarvoInstWriteThermometerSettings = 0x13,
  TarvoInstReadThermometerSettings = 0x14,
  TarvoInstWriteThermostat = 0x1A,
  TarvoInstReadThermostat = 0x1B,
  TarvoInstWriteTemperatureUnits = 0x1C,
  TarvoInstReadTemperatureUnits = 0x1D,
  TarvoInstSetOutputs = 0x20,
  TarvoInstSetOutputTimer = 0x23,
  TarvoInstSendOutputNumbers = 0x25,
  TarvoInstWriteOutputMode = 0x26,
  TarvoInstWriteOutputName = 0x2A,
  TarvoInstWriteInputName = 0x2B,
  TarvoInstReadOutputs = 0x30,
  TarvoInstReadInputs = 0x31,
  TarvoInstReadOutputMode = 0x36,
  TarvoInstReadOutputName = 0x3A,
  TarvoInstReadInputName = 0x3B,
  TarvoInstReadTemperature = 0x51,
  TarvoInstReadCounters = 0x60,
  TarvoInstWriteCounter = 0x61,
  TarvoInstWriteParameter62 = 0x62,
  TarvoInstReadParameter63 = 0x63,
  TarvoInstWriteCounterMode = 0x6A,
  TarvoInstReadCounterMode = 0x6B,
};

// Spontaneous message carrying all input states.
inline constexpr std::uint8_t TarvoInputReportInst = 0x0D;
// Only the first inputs have counters.
inline constexpr int TarvoMaxCounters = 60;
// Output numbers travel in 7 bits, counter numbers in 6.
inline constexpr int TarvoMaxOutputNumber = 127;
inline constexpr int TarvoMaxCounterNumber = 63;
inline constexpr int TarvoInputReportingTimeoutMs = 1000;
// The report mask of the largest module (64 inputs) after the reporting flag.
inline constexpr std::size_t TarvoMaxReportMaskBytes = 8;

// Cache element of one input or output; element 0 is I/O 1.
struct TIOStatusRec {
  bool State = false;
  bool Known = false;
};
using TIOStatusRecs = std::vector<TIOStatusRec>;

// Cache element of one counter; element 0 is the counter of input 1.
struct TCounterValueRec {
  std::uint32_t Value = 0;
  bool Known = false;
  bool ModeBit7 = false;
  bool ModeBit6 = false;
  bool ModeKnown = false;
};
using TCounterValueRecs = std::vector<TCounterValueRec>;

// One change of an input or output; Index is 0-based.
struct TIOChngRec {
  std::uint16_t Index = 0;
  bool OldState = false;
  bool NewState = false;

  bool operator==(const TIOChngRec&) const = default;
};
using TIOsChngRec = std::vector<TIOChngRec>;

// The last temperature reading (Valid: the last attempt succeeded).
struct TTarvoTemperature {
  std::chrono::system_clock::time_point Timestamp{};  // local time of the last attempt
  bool Valid = false;
  double Value = 0.0;  // degrees in the module's unit
};

class ITarvo;

// Handlers: (device, changes).
// Thread rules: as TEventerT.
class TeventerTarvoNotifyChangeIOs : public TEventerT<ITarvo*, const TIOsChngRec&> {};
// Handlers: (device, 0-based index, old state, new state).
// Thread rules: as TEventerT.
class TeventerTarvoNotifyChangeIO : public TEventerT<ITarvo*, std::uint16_t, bool, bool> {};
// Handlers: (device, old reading, new reading).
// Thread rules: as TEventerT.
class TeventerTarvoTemperature
    : public TEventerT<ITarvo*, const TTarvoTemperature&, const TTarvoTemperature&> {};

// Requests wait for the reply with the device's Timeout and need acknowledgement 0
// unless stated; wait = false only sends.
class ITarvo : public virtual IKorvelStackDevice {
 public:
  virtual void Nop() = 0;
  // $51. Also notifies TemperatureEventer, after a failure as well.
  virtual bool ReadTemperature(TTarvoTemperature& reading) = 0;
  // $31 / $30. states keeps its length (empty: 8 per reply byte).
  virtual bool ReadInputs(TTarvoIOArray& states, bool wait) = 0;
  virtual bool ReadOutputs(TTarvoIOArray& states, bool wait) = 0;
  virtual bool ReadInput(int index, bool& value) = 0;
  virtual bool ReadOutput(int index, bool& value) = 0;
  // $20 (timer 0) or $23 (switch for timer steps). index 1..127.
  virtual bool SetOutput(int index, bool value, bool wait, std::uint8_t timer) = 0;
  // $20 with every output of states; the cache is not touched.
  virtual bool SetOutputs(const TTarvoIOArray& states, bool wait) = 0;
  // $25: pulses the outputs by number.
  virtual bool SendOutputNumbers(const std::vector<int>& numbers) = 0;
  // $60. clear: the module clears the counter after reading it.
  virtual bool ReadCounter(int index, std::uint32_t& value, bool wait, bool clear) = 0;
  virtual bool ReadCounters(TTarvoCounterArray& counters, bool clear, bool wait) = 0;
  // $61. index 0 writes every counter.
  virtual bool WriteCounter(std::uint8_t index, std::uint16_t value) = 0;
  // $10 with a fixed time-out of 1000 ms.
  virtual bool WriteInputReporting(std::uint8_t value) = 0;
  // $11; enabled when the reply's first byte is 'a' (a report mask may follow).
  virtual bool ReadInputReporting(bool& enabled) = 0;
  // $6B / $6A.
  virtual bool ReadCounterMode(int index, bool& bit7, bool& bit6) = 0;
  virtual bool WriteCounterMode(int index, bool bit7, bool bit6) = 0;

  virtual TeventerTarvoNotifyChangeIOs& InputsChangedEventer() = 0;
  virtual TeventerTarvoNotifyChangeIOs& OutputsChangedEventer() = 0;
  virtual TeventerTarvoNotifyChangeIO& InputChangedEventer() = 0;
  virtual TeventerTarvoNotifyChangeIO& OutputChangedEventer() = 0;
  virtual TeventerTarvoTemperature& TemperatureEventer() = 0;

  // The identification (read first when not known yet); false while unknown.
  virtual bool GetInfo(TTarvoInfo& info) = 0;
  // $F3: true when the module answered with a Tarvo identification.
  virtual bool ReadInfo() = 0;
  virtual std::uint8_t GetInputReporting() = 0;
  virtual void SetInputReporting(std::uint8_t value) = 0;
  // Identification when unknown, then the parts asked for; stops at the first failure.
  virtual bool ReadAll(bool outputs, bool inputs, bool counterModes, bool counters) = 0;

  // Cache reads, no traffic. GetInputs/GetOutputs: the cache length when every
  // element is known, else 0.
  virtual int GetInputs(TTarvoIOArray& states) = 0;
  virtual int GetOutputs(TTarvoIOArray& states) = 0;
  virtual bool GetInput(int index, bool& value) = 0;
  virtual bool GetOutput(int index, bool& value) = 0;
  virtual bool GetCounter(int index, std::uint32_t& value) = 0;
  virtual bool GetCounterMode(int index, bool& bit7, bool& bit6) = 0;
  // $6B for all counters (always waits).
  virtual bool ReadCounterModes(TTarvoIOArray& bit7s, TTarvoIOArray& bit6s, bool wait) = 0;
  // Inputs with a counter (at most 60); 0 while the module is unknown.
  virtual int CounterCount() = 0;
  virtual int InputCount() = 0;
  virtual int OutputCount() = 0;

  // Names: 21 bytes on the module, a digit (number) followed by the text.
  virtual bool ReadInputName(std::uint8_t index, std::string& name, std::uint8_t& number) = 0;
  virtual bool WriteInputName(std::uint8_t index, std::string_view text, std::uint8_t number) = 0;
  virtual bool ReadOutputName(std::uint8_t index, std::string& name, std::uint8_t& number) = 0;
  virtual bool WriteOutputName(std::uint8_t index, std::string_view text, std::uint8_t number) = 0;
  virtual bool WriteThermostat(const TTarvoThermostat& thermostat) = 0;
  virtual bool ReadThermostat(int output, TTarvoThermostat& thermostat) = 0;
  virtual bool WriteOutputMode(int output, bool flagA, std::uint8_t value, bool flagB) = 0;
  virtual bool ReadOutputMode(int output, bool& flagA, std::uint8_t& value, bool& flagB) = 0;
  virtual bool WriteTemperatureUnits(std::uint8_t value) = 0;
  virtual bool ReadTemperatureUnits(std::uint8_t& value) = 0;
  // Limits in tenths of a degree.
  virtual bool WriteThermometerSettings(std::uint8_t enabled, std::int16_t limitA, std::int16_t limitC,
                                        std::int16_t limitB) = 0;
  virtual bool ReadThermometerSettings(bool& enabled, std::int16_t& limitA, std::int16_t& limitC,
                                       std::int16_t& limitB) = 0;
  virtual bool WriteParameter62(std::uint8_t value) = 0;
  virtual bool ReadParameter63(std::uint8_t& value) = 0;
  // $10 / $11 with the per-input report mask.
  virtual bool WriteInputReportMask(std::uint8_t enabled, const TTarvoIOArray& mask) = 0;
  virtual bool ReadInputReportMask(bool& enabled, TTarvoIOArray& mask) = 0;
};

// Thread rules: any operation from any thread; ProcessSpontaneous and the replies of
// unwaited SetOutput run on the delivery thread. Each cache has its own lock; the
// engine's signature lock may be held when the output lock is taken, never the
// reverse; no lock of this class is held while handlers run or requests are made.
class TTarvo : public TKorvelStackDevice, public virtual ITarvo {
 public:
  explicit TTarvo(std::uint8_t address = KorvelAdrUniversal);

  void Nop() override {}
  bool ReadTemperature(TTarvoTemperature& reading) override;
  bool ReadInputs(TTarvoIOArray& states, bool wait) override;
  bool ReadOutputs(TTarvoIOArray& states, bool wait) override;
  bool ReadInput(int index, bool& value) override;
  bool ReadOutput(int index, bool& value) override;
  bool SetOutput(int index, bool value, bool wait, std::uint8_t timer) override;
  bool SetOutputs(const TTarvoIOArray& states, bool wait) override;
  bool SendOutputNumbers(const std::vector<int>& numbers) override;
  bool ReadCounter(int index, std::uint32_t& value, bool wait, bool clear) override;
  bool ReadCounters(TTarvoCounterArray& counters, bool clear, bool wait) override;
  bool WriteCounter(std::uint8_t index, std::uint16_t value) override;
  bool WriteInputReporting(std::uint8_t value) override;
  bool ReadInputReporting(bool& enabled) override;
  bool ReadCounterMode(int index, bool& bit7, bool& bit6) override;
  bool WriteCounterMode(int index, bool bit7, bool bit6) override;

  TeventerTarvoNotifyChangeIOs& InputsChangedEventer() override { return FInputsChangedEvent; }
  TeventerTarvoNotifyChangeIOs& OutputsChangedEventer() override { return FOutputsChangedEvent; }
  TeventerTarvoNotifyChangeIO& InputChangedEventer() override { return FInputChangedEvent; }
  TeventerTarvoNotifyChangeIO& OutputChangedEventer() override { return FOutputChangedEvent; }
  TeventerTarvoTemperature& TemperatureEventer() override { return FTemperatureEvent; }

  bool GetInfo(TTarvoInfo& info) override;
  bool ReadInfo() override;
  std::uint8_t GetInputReporting() override;
  void SetInputReporting(std::uint8_t value) override;
  bool ReadAll(bool outputs, bool inputs, bool counterModes, bool counters) override;

  int GetInputs(TTarvoIOArray& states) override;
  int GetOutputs(TTarvoIOArray& states) override;
  bool GetInput(int index, bool& value) override;
  bool GetOutput(int index, bool& value) override;
  bool GetCounter(int index, std::uint32_t& value) override;
  bool GetCounterMode(int index, bool& bit7, bool& bit6) override;
  bool ReadCounterModes(TTarvoIOArray& bit7s, TTarvoIOArray& bit6s, bool wait) override;
  int CounterCount() override;
  int InputCount() override;
  int OutputCount() override;

  bool ReadInputName(std::uint8_t index, std::string& name, std::uint8_t& number) override;
  bool WriteInputName(std::uint8_t index, std::string_view text, std::uint8_t number) override;
  bool ReadOutputName(std::uint8_t index, std::string& name, std::uint8_t& number) override;
  bool WriteOutputName(std::uint8_t index, std::string_view text, std::uint8_t number) override;
  bool WriteThermostat(const TTarvoThermostat& thermostat) override;
  bool ReadThermostat(int output, TTarvoThermostat& thermostat) override;
  bool WriteOutputMode(int output, bool flagA, std::uint8_t value, bool flagB) override;
  bool ReadOutputMode(int output, bool& flagA, std::uint8_t& value, bool& flagB) override;
  bool WriteTemperatureUnits(std::uint8_t value) override;
  bool ReadTemperatureUnits(std::uint8_t& value) override;
  bool WriteThermometerSettings(std::uint8_t enabled, std::int16_t limitA, std::int16_t limitC,
                                std::int16_t limitB) override;
  bool ReadThermometerSettings(bool& enabled, std::int16_t& limitA, std::int16_t& limitC,
                               std::int16_t& limitB) override;
  bool WriteParameter62(std::uint8_t value) override;
  bool ReadParameter63(std::uint8_t& value) override;
  bool WriteInputReportMask(std::uint8_t enabled, const TTarvoIOArray& mask) override;
  bool ReadInputReportMask(bool& enabled, TTarvoIOArray& mask) override;

  // The last temperature reading (also after a failure: Valid false).
  TTarvoTemperature GetTemperature();

 protected:
  ~TTarvo() override;

  int ProcessSpontaneous(const TKorvelFormat97& packet) override;

 private:
  // One I/O cache and the lock that guards it.
  struct TIOCache {
    std::mutex Lock;
    TIOStatusRecs States;
  };

  // Change detection of one cache; notifies after the lock is released.
  void UpdateIOs(TIOCache& cache, const TTarvoIOArray& states, bool inputs);
  // Cache copy and one cached state, for inputs and outputs alike (take the cache lock).
  static int CopyCache(TIOCache& cache, TTarvoIOArray& states);
  static bool CachedState(TIOCache& cache, int index, bool& value);
  // Reads all inputs (inputs true) or outputs from the module, or one of them.
  bool ReadIOs(bool inputs, TTarvoIOArray& states, bool wait);
  bool ReadIO(bool inputs, int index, bool& value);
  // Sizes a cache for n incoming states (cache lock held); identified: the
  // identified count, -1 while unknown.
  static void SizeCache(TIOStatusRecs& cache, std::size_t n, int identified);
  void NotifyChanges(const TIOsChngRec& changes, bool inputs);
  // Reply of an unwaited SetOutput (delivery thread, signature lock held).
  void SetOutputReply(const TKorvelFormat97& request, const TKorvelFormat97& reply);
  bool ReadName(std::uint8_t inst, std::uint8_t index, std::string& name, std::uint8_t& number);
  void StoreCounterMode(int index, std::uint8_t mode);
  // Identified input or output count, or -1 while the module is unknown.
  int IdentifiedCount(bool inputs);

  TeventerTarvoNotifyChangeIOs FInputsChangedEvent;
  TeventerTarvoNotifyChangeIOs FOutputsChangedEvent;
  TeventerTarvoNotifyChangeIO FInputChangedEvent;
  TeventerTarvoNotifyChangeIO FOutputChangedEvent;
  TeventerTarvoTemperature FTemperatureEvent;

  TIOCache FInputStates;   // InputLock with the input cache
  TIOCache FOutputStates;  // OutputLock with the output cache

  std::mutex FCounterLock;  // guards FCounters
  TCounterValueRecs FCounters;

  std::mutex FStateLock;  // guards the identification, temperature and reporting fields
  TTarvoInfo FInfo;
  bool FInfoKnown = false;
  TTarvoTemperature FTemperature;
  std::uint8_t FReportingValue = 0;
  bool FReportingKnown = false;
};
