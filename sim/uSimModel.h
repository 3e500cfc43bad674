#pragma once
// The simulated module's description and state. Pure data with the few rules that
// belong to the state itself (edge counting, pulse timers, report mask); no locks,
// no threads, no I/O. TSimModule wraps it for sharing between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int SimMaxInputs = 64;
inline constexpr int SimMaxOutputs = 127;
inline constexpr int SimMaxCounters = 60;        // only the first 60 inputs have counters
inline constexpr std::size_t SimNameSize = 21;    // name record of one input or output
inline constexpr std::size_t SimUserNameSize = 16;
inline constexpr std::size_t SimThermostatSize = 8;
inline constexpr std::uint8_t SimBaudIndexMax = 11;  // 0: 110 ... 10: 115200, 11: 230400

// Counter modes (bits 6-7 of a counter mode byte).
inline constexpr std::uint8_t SimCounterRising = 0x00;
inline constexpr std::uint8_t SimCounterFalling = 0x40;
inline constexpr std::uint8_t SimCounterBoth = 0x80;
inline constexpr std::uint8_t SimCounterOff = 0xC0;

// Temperature units as the module stores them.
inline constexpr std::uint8_t SimUnitCelsius = 0;
inline constexpr std::uint8_t SimUnitFahrenheit = 1;
inline constexpr std::uint8_t SimUnitKelvin = 2;

// What kind of module to simulate. Fixed for the module's life.
struct TSimModelConfig {
  std::string Family = "TARVO";   // first word of the identification
  std::string Connection = "ETH"; // ETH, USB or RS
  int InputCount = 8;             // 0..64
  int OutputCount = 8;            // 0..127
  int FirmwareBuild = 100;        // first version number, up to 4 digits
  int FirmwareMajor = 3;          // firmware version = major + minor / 100
  int FirmwareMinor = 30;
  bool Thermometer = true;
  std::uint16_t ProductNumber = 12;
  std::uint16_t SerialNumber = 345;
  std::uint32_t SerialExtra = 0;
  std::uint8_t Address = 0x31;
  std::uint8_t BaudIndex = 10;
  double Temperature = 21.5;      // degrees Celsius
  std::string UserName;           // up to 15 bytes
  std::uint32_t PulseUnitMs = 100;  // one step of a pulse length or timer byte
  std::uint8_t PulseLength = 1;     // every output's pulse length at start (some modules report 0)
  std::string IdentText;          // when not empty, replaces the built identification

  // Firmware 3.30 and later knows the thermostat, units, sampling and report mask.
  bool ModernFirmware() const;
  // "TARVO ETH 8/8; v0100.03.30; f97,66" unless IdentText is set.
  std::string IdentificationText() const;
  // Empty when the description is usable, else what is wrong with it.
  std::string Validate() const;
};

// A running output pulse: the output returns to RestState at DueMs.
struct TSimPulse {
  bool Active = false;
  std::uint64_t DueMs = 0;
  bool RestState = false;
};

struct TSimThermometer {
  bool Present = false;
  bool Fault = false;            // readings fail while set
  std::int16_t TenthsC = 0;      // current temperature, tenths of a degree Celsius
  std::uint8_t Enabled = 0;
  std::int16_t LimitHigh = 1250; // tenths
  std::int16_t LimitLow = -550;  // tenths
  std::int16_t Sound = 0;
  std::uint8_t Units = SimUnitCelsius;
};

// The module's complete state. Input, output and counter vectors are 0-based.
// Thread rules: none of its own; the owner serialises access.
struct TSimModel {
  explicit TSimModel(const TSimModelConfig& config = {});

  TSimModelConfig Config;
  std::uint8_t Address;
  std::uint8_t BaudIndex;
  std::uint8_t Protocol = 1;  // 1: also answers the text identity query, 2: binary only

  std::vector<bool> Inputs;
  std::vector<bool> Outputs;
  std::vector<std::uint32_t> Counters;      // CounterCount() elements
  std::vector<std::uint8_t> CounterModes;   // SimCounter* values
  std::vector<std::string> InputNames;      // SimNameSize bytes each
  std::vector<std::string> OutputNames;
  std::vector<std::uint8_t> OutputModeBytes;  // 0 plain; bit 1 pulse mode; bit 0 the rest level
  std::vector<std::uint8_t> OutputPulseLengths;
  std::vector<std::string> Thermostats;     // SimThermostatSize bytes each, byte 0 the output number
  std::vector<TSimPulse> Pulses;
  TSimThermometer Thermometer;
  std::string UserName;                     // SimUserNameSize bytes
  std::uint8_t ParameterF1 = 0;
  bool ParameterFE = false;
  std::uint8_t Sampling = 10;
  bool ReportEnabled = false;
  std::vector<bool> ReportMask;             // per input; used by modern firmware
  bool ConfigurationEnabled = false;        // set by $E4 for the next request
  std::uint32_t CommandE3Count = 0;

  int InputCount() const { return static_cast<int>(Inputs.size()); }
  int OutputCount() const { return static_cast<int>(Outputs.size()); }
  int CounterCount() const { return static_cast<int>(Counters.size()); }
  bool ModernFirmware() const { return Config.ModernFirmware(); }
  std::string IdentificationText() const { return Config.IdentificationText(); }

  // Sets input index (0-based) and counts the edge as the counter mode says.
  // True when the state changed. Out-of-range indexes change nothing.
  bool SetInput(int index, bool value);
  // Sets an output for good, ending a pulse that runs on it.
  void SetOutput(int index, bool value);
  // Output goes to level now and back to !level after durationMs.
  void StartPulse(int index, bool level, bool restState, std::uint64_t durationMs, std::uint64_t nowMs);
  // Ends the pulses that are due; the due time of the earliest one still running.
  std::optional<std::uint64_t> AdvanceTime(std::uint64_t nowMs);
  // Whether a change of input index (0-based) is reported spontaneously.
  bool ReportWanted(int index) const;
  // The temperature in the selected unit, tenths, as the module sends it.
  std::int16_t ReportedTemperature() const;
};
