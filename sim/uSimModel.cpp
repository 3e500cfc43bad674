/*
 * Builds the simulated module's start state from its configuration and applies the rules that
 * state obeys: edge counting, timed pulses, report selection and temperature conversion. The
 * constructor sizes the per-input and per-output vectors, and the methods that take an index check
 * it against those sizes. Pulses do not end by themselves: the owner passes the time to
 * AdvanceTime, which also says when the next one is due. Validate is a separate step that the
 * constructor does not run.
 */
#include "sim/uSimModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Byte 0 is '0', bytes 1 to 18 hold the text, 19 and 20 the pictures. The old-style literal must
// fill exactly the 18 bytes it replaces, or the record would change size.
std::string DefaultName(bool modern) {
  // Old firmware came out of the factory with "---" and space pictures; newer
  // firmware with an empty name and the pictures 3 (on) and 4 (off).
  std::string name(SimNameSize, '\0');
  name[0] = '0';
  if (modern) {
    name[19] = 3;
    name[20] = 4;
  } else {
    name.replace(1, 18, "---               ");
    name[19] = ' ';
    name[20] = ' ';
  }
  return name;
}

// The limits are signed 16-bit tenths, high byte first: 0x04E2 is 1250 and 0xFDDA is -550.
std::string DefaultThermostat(int output) {
  // Thermostat off, limits 125.0 and -55.0 degrees.
  return std::string{static_cast<char>(output), 0x01, 0x04, static_cast<char>(0xE2),
                     static_cast<char>(0xFD), static_cast<char>(0xDA), 0x01, 0x00};
}

std::int16_t ClampTenths(double tenths) {
  return static_cast<std::int16_t>(std::clamp(std::lround(tenths), -32768L, 32767L));
}

}  // namespace

// The minor part matters only within major 3: 3.29 is old, 4.00 is modern.
bool TSimModelConfig::ModernFirmware() const {
  return FirmwareMajor > 3 || (FirmwareMajor == 3 && FirmwareMinor >= 30);
}

std::string TSimModelConfig::IdentificationText() const {
  if (!IdentText.empty()) return IdentText;
  char version[32];
  std::snprintf(version, sizeof version, "v%04d.%02d.%02d", FirmwareBuild, FirmwareMajor, FirmwareMinor);
  return Family + " " + Connection + " " + std::to_string(InputCount) + "/" + std::to_string(OutputCount) +
         "; " + version + "; f97,66";
}

std::string TSimModelConfig::Validate() const {
  if (IdentText.empty()) {
    if (Family.empty() || Family.find_first_of("; ") != std::string::npos)
      return "family name must be one word without ';'";
  }
  if (Connection != "ETH" && Connection != "USB" && Connection != "RS")
    return "connection kind must be ETH, USB or RS";
  if (InputCount < 0 || InputCount > SimMaxInputs) return "inputs must be 0..64";
  if (OutputCount < 0 || OutputCount > SimMaxOutputs) return "outputs must be 0..127";
  if (FirmwareBuild < 0 || FirmwareBuild > 9999) return "firmware build must be 0..9999";
  if (FirmwareMajor < 0 || FirmwareMajor > 99 || FirmwareMinor < 0 || FirmwareMinor > 99)
    return "firmware version must be major.minor with both parts 0..99";
  if (Address == 0xFF) return "address 255 is reserved";
  if (BaudIndex > SimBaudIndexMax) return "baud-rate index must be 0..11";
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(Temperature >= -3276.8 && Temperature <= 3276.7)) return "temperature out of range";
  if (UserName.size() > SimUserNameSize - 1) return "user name must have at most 15 bytes";
  if (PulseUnitMs < 1 || PulseUnitMs > 60000) return "pulse unit must be 1..60000 ms";
  return {};
}

TSimModel::TSimModel(const TSimModelConfig& config)
    : Config(config), Address(config.Address), BaudIndex(config.BaudIndex) {
  // Clamped here as well, since a configuration may arrive without having passed Validate.
  const int inputs = std::clamp(config.InputCount, 0, SimMaxInputs);
  const int outputs = std::clamp(config.OutputCount, 0, SimMaxOutputs);
  const int counters = std::min(inputs, SimMaxCounters);
  const bool modern = config.ModernFirmware();
  Inputs.assign(inputs, false);
  Outputs.assign(outputs, false);
  Counters.assign(counters, 0);
  CounterModes.assign(counters, SimCounterRising);
  InputNames.assign(inputs, DefaultName(modern));
  OutputNames.assign(outputs, DefaultName(modern));
  OutputModeBytes.assign(outputs, 0);
  OutputPulseLengths.assign(outputs, config.PulseLength);
  for (int i = 0; i < outputs; ++i) Thermostats.push_back(DefaultThermostat(i + 1));
  Pulses.assign(outputs, {});
  ReportMask.assign(inputs, false);
  Thermometer.Present = config.Thermometer;
  Thermometer.TenthsC = ClampTenths(config.Temperature * 10.0);
  UserName.assign(SimUserNameSize, '\0');
  UserName[0] = 1;  // flag byte: the thermometer is shown
  // Removes as many bytes as it inserts, so the record stays 16 bytes: "abc" overwrites bytes 1 to
  // 3, and a longer name is cut at 15.
  UserName.replace(1, std::min(config.UserName.size(), SimUserNameSize - 1), config.UserName, 0,
                   SimUserNameSize - 1);
}

// False covers both a bad index and an unchanged value, so repeating a level counts no edge.
bool TSimModel::SetInput(int index, bool value) {
  if (index < 0 || index >= InputCount() || Inputs[index] == value) return false;
  Inputs[index] = value;
  if (index < CounterCount()) {
    const std::uint8_t mode = CounterModes[index];
    const bool counts = (mode == SimCounterRising && value) || (mode == SimCounterFalling && !value) ||
                        mode == SimCounterBoth;
    if (counts) ++Counters[index];  // wraps at 2^32 like the module's register
  }
  return true;
}

void TSimModel::SetOutput(int index, bool value) {
  if (index < 0 || index >= OutputCount()) return;
  Outputs[index] = value;
  // Without this, a pulse still pending would later overwrite the value just set.
  Pulses[index] = {};
}

void TSimModel::StartPulse(int index, bool level, bool restState, std::uint64_t durationMs, std::uint64_t nowMs) {
  if (index < 0 || index >= OutputCount()) return;
  Outputs[index] = level;
  Pulses[index] = {true, nowMs + durationMs, restState};
}

// A pulse due exactly now counts as over. With pulses due at 1300 and 1500 and nowMs 1300, the
// first output takes its rest state and 1500 is returned.
std::optional<std::uint64_t> TSimModel::AdvanceTime(std::uint64_t nowMs) {
  std::optional<std::uint64_t> next;
  for (int i = 0; i < OutputCount(); ++i) {
    TSimPulse& p = Pulses[i];
    if (!p.Active) continue;
    if (p.DueMs <= nowMs) {
      Outputs[i] = p.RestState;
      p = {};
    } else if (!next || p.DueMs < *next) {
      next = p.DueMs;
    }
  }
  return next;
}

bool TSimModel::ReportWanted(int index) const {
  if (!ReportEnabled || index < 0 || index >= InputCount()) return false;
  // Old firmware has no mask: the flag covers every input.
  return !ModernFirmware() || ReportMask[index];
}

// Works in tenths: 215 (21.5 degrees) gives 215 * 9 / 5 + 320 = 707 in Fahrenheit and 2946.5,
// rounded to 2947, in Kelvin. High readings can leave the 16-bit range when converted and are
// clamped.
std::int16_t TSimModel::ReportedTemperature() const {
  const double c = Thermometer.TenthsC;
  switch (Thermometer.Units) {
    case SimUnitFahrenheit: return ClampTenths(c * 9.0 / 5.0 + 320.0);
    case SimUnitKelvin: return ClampTenths(c + 2731.5);
    default: return Thermometer.TenthsC;
  }
}
