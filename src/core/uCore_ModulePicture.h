#pragma once
// One immutable picture of the module: identification, configuration and live values
// as the poll thread last stored them in the data manager, with the error counts that
// decide whether each group of values is current. The poll thread takes a new picture
// whenever something in it changed and publishes it on the module feed; readers (the
// MQTT bridge, the Modbus gateway, the recorder, the documents) share it without any
// lock, since nobody changes a picture once it is made.
//
// Usage:
//   std::shared_ptr<const TModulePicture> p = core.Feed().Picture();
//   if (p->Valid && p->InputsCurrent()) use(p->Inputs[2]);   // input 3

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/uCore_DataManager.h"

namespace tarvo::core {

// How the values of a picture came to be stored.
enum class TPictureCause {
  Polled,         // the poll cycle's live-value read
  Reported,       // inputs the module reported on its own
  Configuration,  // identification or configuration read, or the data emptied
};
const char* PictureCauseName(TPictureCause cause);  // "polled", "reported", "configuration"

// The error counts at which a group of values stops being current: inputs, outputs and
// counters after three failed reads in a row, the temperature after two.
inline constexpr std::int32_t StaleIOErrors = 3;
inline constexpr std::int32_t StaleTemperatureErrors = 2;

// Thread rules: immutable once published; any thread reads it.
struct TModulePicture {
  std::uint64_t Sequence = 0;  // 1, 2, ... in publishing order; 0: nothing published yet
  std::int64_t TimeMs = 0;     // wall clock (ms since 1970) when it was taken
  TPictureCause Cause = TPictureCause::Configuration;

  // Identification and configuration both read: only then do the values mean anything.
  bool Valid = false;
  DM_TInfoData Info;
  // Shared between pictures while the configuration does not change.
  std::shared_ptr<const DM_TConfigurationData> Configuration = std::make_shared<const DM_TConfigurationData>();
  char Language = 'c';
  // The data manager's Epoch when it was taken.
  std::uint64_t Epoch = 0;

  // Live values, sized as the configuration (counters: the first 60 inputs).
  std::vector<bool> Inputs;
  std::vector<bool> Outputs;
  std::vector<std::uint32_t> Counters;
  double Temperature = 0.0;  // in the module's unit
  // Failed reads in a row per group; TDataErrorCount::Never while never read.
  std::int32_t InputErrors = TDataErrorCount::Never;
  std::int32_t OutputErrors = TDataErrorCount::Never;
  std::int32_t CounterErrors = TDataErrorCount::Never;
  std::int32_t TemperatureErrors = TDataErrorCount::Never;

  bool InputsCurrent() const { return Valid && InputErrors < StaleIOErrors; }
  bool OutputsCurrent() const { return Valid && OutputErrors < StaleIOErrors; }
  bool CountersCurrent() const { return Valid && CounterErrors < StaleIOErrors; }
  bool TemperatureCurrent() const { return Valid && TemperatureErrors < StaleTemperatureErrors; }
  // A thermometer is configured and shown.
  bool HasThermometer() const {
    return Valid && !Configuration->Thermometers.empty() && Configuration->Thermometers[0].Shown;
  }

  // The module's identity, stable across connections and links: "tarvo-<product>-<serial>"
  // with both numbers as four or more digits ("tarvo-0012-0345"); empty until identified.
  std::string ModuleId() const;
};

// Takes a picture of the data manager now (its read lock, then the fresh data's).
// `configuration` is reused when given (the caller knows the configuration did not
// change since it was taken); otherwise the configuration is copied.
TModulePicture TakePicture(TDataManager& dataManager,
                           std::shared_ptr<const DM_TConfigurationData> configuration = nullptr);

// True when the two pictures show the same module state: the same validity, epoch, identity,
// configuration object, language, values, and error counts up to the stale limits.
// Sequence, time and cause are not compared.
bool SameState(const TModulePicture& a, const TModulePicture& b);

}  // namespace tarvo::core
