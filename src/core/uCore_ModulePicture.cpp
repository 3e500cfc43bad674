/*
 * Copies the data manager's state into a self-contained picture and decides whether two pictures
 * differ in anything that matters. TakePicture gathers everything under the read locks, so later
 * readers need none. SameState then compares two such copies, treating error counts beyond the
 * stale limit as equal.
 */
#include "core/uCore_ModulePicture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvo::core {

const char* PictureCauseName(TPictureCause cause) {
  switch (cause) {
    case TPictureCause::Polled: return "polled";
    case TPictureCause::Reported: return "reported";
    case TPictureCause::Configuration: return "configuration";
  }
  return "configuration";
}

std::string TModulePicture::ModuleId() const {
  if (!Info.Valid) return {};
  char text[48];
  // Both numbers at their longest, 11 characters each, still fit the buffer with the fixed text.
  std::snprintf(text, sizeof text, "tarvo-%04d-%04d", static_cast<int>(Info.ProductNumber),
                static_cast<int>(Info.SerialNumber));
  return text;
}

namespace {

template <class T, class TArray>
std::vector<T> Values(const TRef<TArray>& array) {
  // A negative count is raised to 0 first; cast directly to an unsigned size it would ask for an
  // enormous vector.
  std::vector<T> out(static_cast<std::size_t>(std::max(array->GetCount(), 0)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = array->Get(static_cast<std::int32_t>(i));
  return out;
}

std::int32_t Capped(std::int32_t count, std::int32_t limit) { return std::min(count, limit); }

}  // namespace

// Sequence and Cause keep their defaults here and are left to the caller.
TModulePicture TakePicture(TDataManager& dataManager, std::shared_ptr<const DM_TConfigurationData> configuration) {
  TModulePicture p;
  p.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  p.Language = dataManager.Language.load();
  TReadGuard<TDataManager> data(dataManager);
  p.Info = dataManager.Info;
  p.Epoch = dataManager.Epoch.load(std::memory_order_acquire);
  p.Valid = dataManager.Info.Valid && dataManager.Configuration.Valid;
  // Passing the earlier configuration saves a copy and also keeps the pointer equal, which
  // SameState depends on.
  p.Configuration = configuration ? std::move(configuration)
                                  : std::make_shared<const DM_TConfigurationData>(dataManager.Configuration);
  IFreshData& fresh = *dataManager.Fresh;
  // Held together with the data manager's guard until the return, so values and error counts
  // belong to the same moment.
  TReadGuard<IFreshData> values(fresh);
  p.Inputs = Values<bool>(fresh.GetInputs());
  p.Outputs = Values<bool>(fresh.GetOutputs());
  p.Counters = Values<std::uint32_t>(fresh.GetCounters());
  p.Temperature = fresh.GetTemperatures()->Get(0);
  p.InputErrors = fresh.InputErrorCount();
  p.OutputErrors = fresh.OutputErrorCount();
  p.CounterErrors = fresh.CounterErrorCount();
  p.TemperatureErrors = fresh.TemperatureErrorCount();
  return p;
}

// Configurations are compared by pointer, so an equal but separate copy counts as a change.
// Capping the error counts stops a dead module from looking different after each failed read: with
// a limit of 3, counts 3 and 7 are equal, while 2 and 3 differ because the values just became
// stale.
bool SameState(const TModulePicture& a, const TModulePicture& b) {
  return a.Valid == b.Valid && a.Epoch == b.Epoch && a.Info.Valid == b.Info.Valid && a.Info.Version == b.Info.Version &&
         a.Info.Kind == b.Info.Kind && a.Info.Device == b.Info.Device && a.Info.Info == b.Info.Info &&
         a.Info.ProductNumber == b.Info.ProductNumber && a.Info.SerialNumber == b.Info.SerialNumber &&
         a.Info.Mac == b.Info.Mac && a.Configuration == b.Configuration && a.Language == b.Language &&
         a.Inputs == b.Inputs && a.Outputs == b.Outputs && a.Counters == b.Counters &&
         a.Temperature == b.Temperature &&
         Capped(a.InputErrors, StaleIOErrors) == Capped(b.InputErrors, StaleIOErrors) &&
         Capped(a.OutputErrors, StaleIOErrors) == Capped(b.OutputErrors, StaleIOErrors) &&
         Capped(a.CounterErrors, StaleIOErrors) == Capped(b.CounterErrors, StaleIOErrors) &&
         Capped(a.TemperatureErrors, StaleTemperatureErrors) == Capped(b.TemperatureErrors, StaleTemperatureErrors);
}

}  // namespace tarvo::core
