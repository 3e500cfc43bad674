#pragma once
// The program's current picture of the connected module: identification,
// configuration and live values. The work thread writes it; the XML views, the
// command controller, the HTTP handler and the window read it.
//
// Texts in the records (names, user name, device texts) are UTF-8; the work thread
// converts them from the module's windows-1250 bytes when it stores them.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/uCore_EthernetConfiguration.h"
#include "core/uDataArrayTypes.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "foundation/ui_MyInterfacedObject.h"
#include "protocol/uTarvo.h"

namespace tarvo::core {

// Firmware 3.3 is the feature threshold; the version is Version2 + Version3 / 100.
inline bool IsModernFirmware(double version) { return version >= 3.3 - 1e-9; }

// Baud-rate table of the module (index 0..11); 0 outside it, -1 for an unknown rate.
std::int32_t BaudRateFromIndex(int index);
int BaudRateIndex(std::int32_t baudRate);

struct DM_TInfoData {
  double Version = 0.0;
  std::uint8_t Kind = 0;  // 0 serial line, 1 USB (anything else), 2 Ethernet
  std::string Device;
  std::string Info;       // raw identification text
  std::int32_t ProductNumber = 0;
  std::int32_t SerialNumber = 0;
  std::string Mac;        // "00-20-4A-..." for Ethernet modules, else empty
  bool Valid = false;
};

struct DM_TInputData {
  std::uint8_t Id = 0;
  std::string Name;
  bool Shown = false;
  bool Change = false;
  std::uint8_t Sampling = 0;
  bool CounterBit1 = false;
  bool CounterBit0 = false;
  std::uint8_t OnPicture = 0;
  std::uint8_t OffPicture = 0;
};
using DM_TInputsData = std::vector<DM_TInputData>;

struct DM_TOutputData {
  std::uint8_t Id = 0;
  std::string Name;
  bool Shown = false;
  TTarvoThermostat Thermostat;
  bool ThermostatValid = false;
  bool PulseBit0Inverted = false;
  bool PulseMode = false;
  std::uint8_t PulseLength = 0;
  std::uint8_t OnPicture = 0;
  std::uint8_t OffPicture = 0;
};
using DM_TOutputsData = std::vector<DM_TOutputData>;

struct DM_TThermometerData {
  std::uint8_t Id = 1;
  bool Shown = true;
  std::int16_t Sound = 0;
  std::uint8_t Enabled = 0;
  std::int16_t Low = 0;   // tenths of a degree
  std::int16_t High = 0;  // tenths of a degree
};
using DM_TThermometersData = std::vector<DM_TThermometerData>;

struct DM_TConfigurationData {
  std::string Name;
  DM_TInputsData Inputs;
  DM_TOutputsData Outputs;
  DM_TThermometersData Thermometers;  // empty or one element
  std::uint8_t TemperatureUnits = 0;  // 0 C, 1 F, 2 K
  std::uint8_t Address = 0;
  std::int32_t BaudRate = 0;
  bool TextIdentity = false;
  TEthernetConfiguration Ethernet;
  bool EthernetValid = false;
  bool Valid = false;
};

// One error counter of a live value group. 2147483647 means "never read".
// Thread rules: none of its own; TFreshData's lock guards it.
class TDataErrorCount : public TMyInterfacedObject {
 public:
  static constexpr std::int32_t Never = 2147483647;
  TDataErrorCount() { Reset(); }
  ~TDataErrorCount() override = default;
  virtual void Reset() { FCount = Never; }
  void Increment() {
    if (FCount != Never) ++FCount;
  }
  void Clear() { FCount = 0; }
  std::int32_t Count() const { return FCount; }

 private:
  std::int32_t FCount = Never;
};

class IFreshDataReadOnly : public virtual IInterface {
 public:
  // Read-only views, not copies: hold BeginRead while reading their elements.
  virtual TRef<IArrayBooleanReadOnly> GetInputs() = 0;
  virtual TRef<IArrayBooleanReadOnly> GetOutputs() = 0;
  virtual TRef<IArrayCardinalReadOnly> GetCounters() = 0;
  virtual TRef<IArrayDoubleReadOnly> GetTemperatures() = 0;
  // Each takes the read lock itself.
  virtual std::int32_t InputErrorCount() = 0;
  virtual std::int32_t OutputErrorCount() = 0;
  virtual std::int32_t CounterErrorCount() = 0;
  virtual std::int32_t TemperatureErrorCount() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
};

class IFreshData : public virtual IFreshDataReadOnly {
 public:
  // Values to false/0/0.0; the error counters stay.
  virtual void Clear() = 0;
  // Inputs, outputs and min(inputs, counterLimit) counters; one temperature. Every
  // error counter starts again at "never read".
  virtual void SetSize(int inputCount, int outputCount, int counterLimit) = 0;
  // ok false or a short array: the group's error counter rises and nothing changes;
  // else the values are copied and the counter cleared.
  virtual void SetInputs(const TTarvoIOArray& states, bool ok) = 0;
  virtual void SetOutputs(const TTarvoIOArray& states, bool ok) = 0;
  virtual void SetCounters(const TTarvoCounterArray& values, bool ok) = 0;
  virtual void SetTemperature(bool ok, double value) = 0;
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
};

// Thread rules: every operation is safe from any thread; readers of the views hold
// BeginRead. Its lock is never held while the data manager's lock is taken.
class TFreshData : public TMyInterfacedObject, public virtual IFreshData {
 public:
  TFreshData();

  TRef<IArrayBooleanReadOnly> GetInputs() override;
  TRef<IArrayBooleanReadOnly> GetOutputs() override;
  TRef<IArrayCardinalReadOnly> GetCounters() override;
  TRef<IArrayDoubleReadOnly> GetTemperatures() override;
  std::int32_t InputErrorCount() override;
  std::int32_t OutputErrorCount() override;
  std::int32_t CounterErrorCount() override;
  std::int32_t TemperatureErrorCount() override;
  void Clear() override;
  void SetSize(int inputCount, int outputCount, int counterLimit) override;
  void SetInputs(const TTarvoIOArray& states, bool ok) override;
  void SetOutputs(const TTarvoIOArray& states, bool ok) override;
  void SetCounters(const TTarvoCounterArray& values, bool ok) override;
  void SetTemperature(bool ok, double value) override;
  void BeginWrite() override { FLock.BeginWrite(); }
  void EndWrite() override { FLock.EndWrite(); }
  void BeginRead() override { FLock.BeginRead(); }
  void EndRead() override { FLock.EndRead(); }

 private:
  std::int32_t ReadCount(const TRef<TDataErrorCount>& counter);

  TMultiReadExclusiveWriteSynchronizerExtended FLock{"TFreshData"};
  TRef<IArrayBoolean> FInputs;
  TRef<IArrayBoolean> FOutputs;
  TRef<IArrayCardinal> FCounters;
  TRef<IArrayDouble> FTemperatures;
  TRef<TDataErrorCount> FInputErrors;
  TRef<TDataErrorCount> FOutputErrors;
  TRef<TDataErrorCount> FCounterErrors;
  TRef<TDataErrorCount> FTemperatureErrors;
};

// Thread rules: the records and Fresh are public; every access outside brackets them
// with BeginRead/EndRead or BeginWrite/EndWrite. Lock order: this lock, then Fresh's.
class TDataManager {
 public:
  TDataManager();
  ~TDataManager();
  TDataManager(const TDataManager&) = delete;
  TDataManager& operator=(const TDataManager&) = delete;

  // Nothing valid, live values cleared (under the write lock).
  void Invalidate();
  // Lengths of the configuration's arrays; the caller holds a lock.
  int InputCount() const { return static_cast<int>(Configuration.Inputs.size()); }
  int OutputCount() const { return static_cast<int>(Configuration.Outputs.size()); }

  void BeginWrite() { FLock.BeginWrite(); }
  void EndWrite() { FLock.EndWrite(); }
  void BeginRead() { FLock.BeginRead(); }
  void EndRead() { FLock.EndRead(); }

  // Whoever clears Info.Valid or Configuration.Valid calls this under the write lock:
  // documents rendered before it no longer stand for the module (see Epoch).
  void ValidityLost() { Epoch.fetch_add(1, std::memory_order_release); }

  DM_TInfoData Info;
  TRef<IFreshData> Fresh;
  DM_TConfigurationData Configuration;
  // Language of the web UI, 'c' or 'e'; a single byte read and written without the lock.
  std::atomic<char> Language{'c'};
  // The poll thread could not read an Ethernet module's setup menu (port 9999), without
  // which it cannot read the module; cleared by a read that works and by Invalidate.
  // Read and written without the lock.
  std::atomic<bool> SetupPortSilent{false};
  // Raised by ValidityLost; read without the lock. A picture taken under the read lock
  // keeps the epoch it saw, so a reader can tell that the configuration it shows has
  // been given up since (a settings save, a new identification) without any lock.
  std::atomic<std::uint64_t> Epoch{0};

 private:
  TMultiReadExclusiveWriteSynchronizerExtended FLock{"TDataManager"};
};

}  // namespace tarvo::core
