/*
 * Checks the module's state and arithmetic directly, with no packets, links or threads. A
 * TSimModelConfig is filled in and validated, and a TSimModel built from it takes its sizes, names
 * and firmware behaviour from there. Tests then change inputs, outputs and public fields and read
 * the result back. Time is a number handed in by the caller: StartPulse is given the start,
 * AdvanceTime the present moment.
 */
#include "sim/uSimModel.h"

#include <gtest/gtest.h>

namespace {

TEST(SimModel, IdentificationFollowsTheModel) {
  TSimModelConfig c;
  EXPECT_EQ(c.IdentificationText(), "TARVO ETH 8/8; v0100.03.30; f97,66");
  c.Family = "MERLAVO";
  c.Connection = "RS";
  c.InputCount = 64;
  c.OutputCount = 127;
  c.FirmwareBuild = 123;
  c.FirmwareMajor = 2;
  c.FirmwareMinor = 5;
  // The version is written as build, major and minor, padded with zeros to four, two and two
  // digits: 123, 2 and 5 become v0123.02.05.
  EXPECT_EQ(c.IdentificationText(), "MERLAVO RS 64/127; v0123.02.05; f97,66");
  // A given IdentText replaces the whole line, whatever the other fields say.
  c.IdentText = "TARVO USB 4/4; v0001.03.30; f97";
  EXPECT_EQ(c.IdentificationText(), "TARVO USB 4/4; v0001.03.30; f97");
}

TEST(SimModel, FirmwareThresholdIsThreeThirty) {
  struct Row { int major, minor; bool modern; };
  // The major number decides first, so 4.00 is modern and 2.99 is not. The minor is a plain number
  // of hundredths: 3 means 3.03, which is older than 3.30.
  for (const Row& r : {Row{3, 30, true}, Row{3, 29, false}, Row{3, 3, false}, Row{4, 0, true}, Row{2, 99, false}}) {
    TSimModelConfig c;
    c.FirmwareMajor = r.major;
    c.FirmwareMinor = r.minor;
    EXPECT_EQ(c.ModernFirmware(), r.modern) << r.major << "." << r.minor;
  }
}

TEST(SimModel, ValidateRejectsWhatTheModuleCannotBe) {
  // Lambdas without captures convert to plain function pointers. Each one spoils a single field of
  // a valid configuration, and the message must contain the word in what.
  struct Row { const char* what; void (*change)(TSimModelConfig&); };
  const Row rows[] = {
      {"inputs", [](TSimModelConfig& c) { c.InputCount = 65; }},
      {"inputs", [](TSimModelConfig& c) { c.InputCount = -1; }},
      {"outputs", [](TSimModelConfig& c) { c.OutputCount = 128; }},
      {"connection", [](TSimModelConfig& c) { c.Connection = "WIFI"; }},
      {"family", [](TSimModelConfig& c) { c.Family = "TAR;VO"; }},
      {"address", [](TSimModelConfig& c) { c.Address = 0xFF; }},
      {"baud", [](TSimModelConfig& c) { c.BaudIndex = 12; }},
      {"user name", [](TSimModelConfig& c) { c.UserName = std::string(16, 'x'); }},
      {"pulse", [](TSimModelConfig& c) { c.PulseUnitMs = 0; }},
  };
  // The unchanged default must pass, or the rows below would prove nothing about the field they
  // change.
  EXPECT_EQ(TSimModelConfig{}.Validate(), "");
  for (const Row& r : rows) {
    TSimModelConfig c;
    r.change(c);
    EXPECT_NE(c.Validate().find(r.what), std::string::npos) << r.what << ": " << c.Validate();
  }
}

TEST(SimModel, SizesFollowTheCountsWithSixtyCountersAtMost) {
  TSimModelConfig c;
  c.InputCount = 64;
  c.OutputCount = 127;
  TSimModel m(c);
  EXPECT_EQ(m.InputCount(), 64);
  EXPECT_EQ(m.OutputCount(), 127);
  EXPECT_EQ(m.CounterCount(), 60);
  EXPECT_EQ(m.ReportMask.size(), 64u);
  // A thermostat record starts with its output number counted from 1, so index 126 holds 127.
  EXPECT_EQ(m.Thermostats[126][0], 127);
  EXPECT_EQ(m.OutputPulseLengths, std::vector<std::uint8_t>(127, 1));
  c.PulseLength = 0;  // a module that reports 0 for its plain outputs
  EXPECT_EQ(TSimModel(c).OutputPulseLengths, std::vector<std::uint8_t>(127, 0));
}

TEST(SimModel, FactoryNamesDependOnFirmware) {
  TSimModel modern;
  // The zero bytes are added with a count because a string literal would end at the first one. The
  // whole name has 1 + 18 + 2 = 21 bytes.
  EXPECT_EQ(modern.InputNames[0], std::string("0") + std::string(18, '\0') + "\x03\x04");
  TSimModelConfig old;
  old.FirmwareMajor = 3;
  old.FirmwareMinor = 20;
  // 3.20 lies below the 3.30 threshold, so the names follow the older pattern, filled up with
  // spaces instead of zero bytes.
  EXPECT_EQ(TSimModel(old).OutputNames[7], "0---               " + std::string("  "));
}

TEST(SimModel, UserNameKeepsTheShownFlagFirst) {
  TSimModelConfig c;
  c.UserName = "Hall";
  TSimModel m(c);
  ASSERT_EQ(m.UserName.size(), SimUserNameSize);
  // One flag byte, four letters and eleven zero bytes make 16. That leaves 15 bytes for a name,
  // which is why Validate refuses one of 16.
  EXPECT_EQ(m.UserName, std::string("\x01Hall") + std::string(11, '\0'));
}

TEST(SimModel, CountersCountEdgesAsTheirModeSays) {
  struct Row { std::uint8_t mode; std::uint32_t afterThreeCycles; };
  // Each cycle has one rising and one falling edge. Three cycles therefore give 3 for either edge
  // alone, 6 for both and 0 when counting is off.
  for (const Row& r : {Row{SimCounterRising, 3}, Row{SimCounterFalling, 3}, Row{SimCounterBoth, 6}, Row{SimCounterOff, 0}}) {
    TSimModel m;
    m.CounterModes[2] = r.mode;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(m.SetInput(2, true));
      EXPECT_TRUE(m.SetInput(2, false));
    }
    EXPECT_EQ(m.Counters[2], r.afterThreeCycles) << int(r.mode);
    EXPECT_EQ(m.Counters[1], 0u);
  }
}

TEST(SimModel, SettingAnInputToItsStateCountsNothing) {
  TSimModel m;
  EXPECT_TRUE(m.SetInput(0, true));
  // SetInput returns true only for a real change. The same false also covers an index outside 0..7
  // for the default eight inputs.
  EXPECT_FALSE(m.SetInput(0, true));
  EXPECT_EQ(m.Counters[0], 1u);
  EXPECT_FALSE(m.SetInput(8, true));  // no input 9
  EXPECT_FALSE(m.SetInput(-1, true));
}

TEST(SimModel, CounterWrapsLikeARegister) {
  TSimModel m;
  m.Counters[0] = 0xFFFFFFFFu;
  // A new model counts rising edges, so this one step takes the 32-bit counter from its highest
  // value to 0.
  m.SetInput(0, true);
  EXPECT_EQ(m.Counters[0], 0u);
}

TEST(SimModel, InputsBeyondSixtyHaveNoCounter) {
  TSimModelConfig c;
  c.InputCount = 64;
  TSimModel m(c);
  EXPECT_TRUE(m.SetInput(63, true));  // must not touch a counter that does not exist
  EXPECT_TRUE(m.Inputs[63]);
}

TEST(SimModel, PulsesEndAtTheirTimeAndReportTheNext) {
  TSimModel m;
  // The arguments are the output, its state during the pulse, its state afterwards, the length and
  // the start time. Output 0 is on until 1100 and output 1 is off until 1050.
  m.StartPulse(0, true, false, 100, 1000);
  m.StartPulse(1, false, true, 50, 1000);
  EXPECT_TRUE(m.Outputs[0]);
  EXPECT_FALSE(m.Outputs[1]);
  // AdvanceTime ends the pulses that are due and returns the time of the next one. A pulse is due
  // at its exact end: 1049 changes nothing, 1050 does.
  EXPECT_EQ(m.AdvanceTime(1049), std::optional<std::uint64_t>(1050));
  EXPECT_EQ(m.AdvanceTime(1050), std::optional<std::uint64_t>(1100));
  EXPECT_TRUE(m.Outputs[1]);
  EXPECT_TRUE(m.Outputs[0]);
  // No value means that no pulse is running, so there is no time to wait for.
  EXPECT_EQ(m.AdvanceTime(1100), std::nullopt);
  EXPECT_FALSE(m.Outputs[0]);
}

TEST(SimModel, SettingAnOutputEndsItsPulse) {
  TSimModel m;
  m.StartPulse(2, true, false, 100, 0);
  m.SetOutput(2, true);
  // The pulse would have switched the output off at 100. At 500 it is still on, because SetOutput
  // cancelled the pulse even though the state it set was the same.
  EXPECT_EQ(m.AdvanceTime(500), std::nullopt);
  EXPECT_TRUE(m.Outputs[2]);
}

TEST(SimModel, ReportMaskAppliesOnNewFirmwareOnly) {
  TSimModel modern;
  modern.ReportEnabled = true;
  modern.ReportMask[2] = true;
  EXPECT_TRUE(modern.ReportWanted(2));
  EXPECT_FALSE(modern.ReportWanted(1));

  TSimModelConfig c;
  c.FirmwareMinor = 20;
  TSimModel old(c);
  EXPECT_FALSE(old.ReportWanted(1));
  old.ReportEnabled = true;
  // Older firmware has only the common switch: input 1 is reported although its mask was never
  // set. An index past the last input is still refused.
  EXPECT_TRUE(old.ReportWanted(1));
  EXPECT_FALSE(old.ReportWanted(8));
}

TEST(SimModel, TemperatureIsSentInTheSelectedUnit) {
  struct Row { std::int16_t tenthsC; std::uint8_t unit; std::int16_t sent; };
  // Values are tenths of a degree. 21.5 C is 70.7 F, and -40 is the same on both scales. 25.0 C is
  // 298.15 K, or 2981.5 tenths, which is rounded up to 2982.
  for (const Row& r : {Row{215, SimUnitCelsius, 215}, Row{215, SimUnitFahrenheit, 707}, Row{-400, SimUnitFahrenheit, -400},
                       Row{250, SimUnitKelvin, 2982}, Row{-550, SimUnitCelsius, -550}}) {
    TSimModel m;
    m.Thermometer.TenthsC = r.tenthsC;
    m.Thermometer.Units = r.unit;
    EXPECT_EQ(m.ReportedTemperature(), r.sent) << r.tenthsC << " unit " << int(r.unit);
  }
}

}  // namespace
