/*
 * Checks how SimInputReport turns a list of changed inputs into a complete packet or into nothing.
 * The enable flag, the mask and the list decide whether a packet comes out, while its data shows
 * the state of the inputs as a whole.
 */
#include "sim/uSimReport.h"

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"
#include "uSimTestSupport.h"

namespace {

TEST(SimReport, ReportCarriesAllInputsWhenAMaskedInputChanged) {
  TSimModel m;
  m.ReportEnabled = true;
  m.ReportMask[2] = true;
  m.SetInput(0, true);
  m.SetInput(2, true);
  const std::optional<std::string> report = SimInputReport(m, {2});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(CheckPacket97(*report), 0);
  const TKorvelFormat97 p = ParsePacket97(*report);
  EXPECT_EQ(p.Adr, 0x31);
  EXPECT_EQ(p.Inst, 0x0D);
  // Inputs 0 and 2 are on, so bits 0 and 2 give 05, although just input 2 is listed as changed.
  EXPECT_EQ(ToHex(p.Data), "05");
}

TEST(SimReport, NothingForUnreportedChanges) {
  TSimModel m;
  EXPECT_FALSE(SimInputReport(m, {0}).has_value());  // reporting off
  m.ReportEnabled = true;
  m.ReportMask[2] = true;
  EXPECT_FALSE(SimInputReport(m, {0, 1}).has_value());  // not in the mask
  EXPECT_FALSE(SimInputReport(m, {}).has_value());
  EXPECT_TRUE(SimInputReport(m, {1, 2}).has_value());
}

TEST(SimReport, OldFirmwareReportsEveryInputWhenEnabled) {
  TSimModelConfig c;
  c.FirmwareMinor = 10;
  c.InputCount = 12;
  TSimModel m(c);
  m.ReportEnabled = true;
  m.SetInput(9, true);
  const std::optional<std::string> report = SimInputReport(m, {9});
  ASSERT_TRUE(report.has_value());
  // Twelve inputs need two bytes, high byte first; input 9 is bit 1 of the high byte, hence 02 00.
  // The mask was left empty.
  EXPECT_EQ(ToHex(ParsePacket97(*report).Data), "02 00");
}

}  // namespace
