/*
 * Holds the latest values read from a device, with an error count for each group, and converts
 * between baud rates and their table indexes. SetSize fixes the array lengths first; the setters
 * then take each read's outcome, storing good values and counting failures. TFreshData guards its
 * values and counts with its own lock, which TDataManager::Invalidate takes while holding the
 * manager's.
 */
#include "core/uCore_DataManager.h"

#include <algorithm>

namespace tarvo::core {

namespace {

// The position is the index: 9600 sits at 6. Both functions below repeat the length 12, so a new
// entry must change them too.
constexpr std::int32_t BaudTable[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Copies the first Count values when `values` is long enough; else counts an error.
template <class TArray, class TValues>
void Store(TArray& array, TDataErrorCount& errors, const TValues& values, bool ok) {
  int n = array->GetCount();
  // Checked before the first Put, so a failed read leaves the old values whole. With four
  // elements, sixteen values supply their first four, while three count as an error.
  if (!ok || static_cast<int>(values.size()) < n) {
    errors.Increment();
    return;
  }
  for (int i = 0; i < n; ++i) array->Put(i, values[static_cast<std::size_t>(i)]);
  errors.Clear();
}

}  // namespace

std::int32_t BaudRateFromIndex(int index) {
  return index >= 0 && index < 12 ? BaudTable[index] : 0;
}

// An unknown rate gives -1, which BaudRateFromIndex turns into 0.
int BaudRateIndex(std::int32_t baudRate) {
  for (int i = 0; i < 12; ++i)
    if (BaudTable[i] == baudRate) return i;
  return -1;
}

// ---- TFreshData ----

TFreshData::TFreshData()
    : FInputs(MakeRef<TArrayBoolean>(0, false)),
      FOutputs(MakeRef<TArrayBoolean>(0, false)),
      FCounters(MakeRef<TArrayCardinal>(0, 0u)),
      FTemperatures(MakeRef<TArrayDouble>(1, 0.0)),
      FInputErrors(MakeRef<TDataErrorCount>()),
      FOutputErrors(MakeRef<TDataErrorCount>()),
      FCounterErrors(MakeRef<TDataErrorCount>()),
      FTemperatureErrors(MakeRef<TDataErrorCount>()) {}

TRef<IArrayBooleanReadOnly> TFreshData::GetInputs() { return FInputs->GetReadOnly(); }
TRef<IArrayBooleanReadOnly> TFreshData::GetOutputs() { return FOutputs->GetReadOnly(); }
TRef<IArrayCardinalReadOnly> TFreshData::GetCounters() { return FCounters->GetReadOnly(); }
TRef<IArrayDoubleReadOnly> TFreshData::GetTemperatures() { return FTemperatures->GetReadOnly(); }

std::int32_t TFreshData::ReadCount(const TRef<TDataErrorCount>& counter) {
  TReadGuard g(FLock);
  return counter->Count();
}

std::int32_t TFreshData::InputErrorCount() { return ReadCount(FInputErrors); }
std::int32_t TFreshData::OutputErrorCount() { return ReadCount(FOutputErrors); }
std::int32_t TFreshData::CounterErrorCount() { return ReadCount(FCounterErrors); }
std::int32_t TFreshData::TemperatureErrorCount() { return ReadCount(FTemperatureErrors); }

// Sizes and error counts stay as they are; only the values are blanked.
void TFreshData::Clear() {
  TWriteGuard g(FLock);
  FInputs->Fill(false);
  FOutputs->Fill(false);
  FCounters->Fill(0u);
  FTemperatures->Fill(0.0);
}

void TFreshData::SetSize(int inputCount, int outputCount, int counterLimit) {
  TWriteGuard g(FLock);
  inputCount = std::max(inputCount, 0);
  FInputs->SetCount(inputCount);
  FOutputs->SetCount(std::max(outputCount, 0));
  // Each counter belongs to an input, up to the limit: 16 inputs with a limit of 8 give 8
  // counters, 4 inputs give 4, and a negative limit gives none.
  FCounters->SetCount(std::max(std::min(inputCount, counterLimit), 0));
  FTemperatures->SetCount(1);
  // Sized for a configuration just read: nothing of it has been read live yet, even if
  // the counters still hold the last connection's successes.
  FInputErrors->Reset();
  FOutputErrors->Reset();
  FCounterErrors->Reset();
  FTemperatureErrors->Reset();
}

void TFreshData::SetInputs(const TTarvoIOArray& states, bool ok) {
  TWriteGuard g(FLock);
  Store(FInputs, *FInputErrors, states, ok);
}

void TFreshData::SetOutputs(const TTarvoIOArray& states, bool ok) {
  TWriteGuard g(FLock);
  Store(FOutputs, *FOutputErrors, states, ok);
}

void TFreshData::SetCounters(const TTarvoCounterArray& values, bool ok) {
  TWriteGuard g(FLock);
  Store(FCounters, *FCounterErrors, values, ok);
}

void TFreshData::SetTemperature(bool ok, double value) {
  TWriteGuard g(FLock);
  if (ok) {
    FTemperatures->Put(0, value);
    FTemperatureErrors->Clear();
  } else {
    // The value passed in is ignored here, so the last good temperature remains readable.
    FTemperatureErrors->Increment();
  }
}

// ---- TDataManager ----

TDataManager::TDataManager() : Fresh(MakeRef<TFreshData>()) { Invalidate(); }

TDataManager::~TDataManager() { Fresh.reset(); }

void TDataManager::Invalidate() {
  SetupPortSilent = false;
  TWriteGuard g(FLock);
  // Called while the flags still show what was valid, and with FLock held for writing. Once both
  // flags are down, a repeated Invalidate skips it.
  if (Info.Valid || Configuration.Valid) ValidityLost();
  Info.Valid = false;
  Configuration.Valid = false;
  Fresh->Clear();
}

}  // namespace tarvo::core
