/*
 * Drives the simulated module's request handling at three levels: single instructions, whole
 * packets and the short text query. Tables of requests run with a new model for each row, while
 * longer sequences share one model so that a later read shows what an earlier write stored. The
 * current time is passed in as plain milliseconds, so pulses are tested by choosing numbers
 * instead of waiting. Refusals are checked together with the state they must leave untouched.
 */
#include "sim/uSimRequest.h"

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"
#include "uSimTestSupport.h"

namespace {

// One request with its expected reply. Spaces in the hex texts just group the digits, and name
// identifies the row when a check fails.
struct Row {
  const char* name;
  std::uint8_t inst;
  const char* data;   // hex
  std::uint8_t ack;
  const char* reply;  // hex
};

TSimModelConfig OldFirmware() {
  TSimModelConfig c;
  c.FirmwareMajor = 2;
  c.FirmwareMinor = 5;
  return c;
}

TSimModelConfig NoThermometer() {
  TSimModelConfig c;
  c.Thermometer = false;
  return c;
}

// A new model for each row keeps the rows independent, so a write or an enabling command in one
// cannot affect the next. Expected data goes through HexBytes and ToHex as well, which removes
// differences in spacing and case between the table and the reply.
void CheckRows(const TSimModelConfig& config, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    TSimModel m(config);
    const TSimReply reply = HandleInstruction(m, r.inst, HexBytes(r.data), 0);
    EXPECT_TRUE(reply.Answer) << r.name;
    EXPECT_EQ(int(reply.Ack), int(r.ack)) << r.name;
    EXPECT_EQ(ToHex(reply.Data), ToHex(HexBytes(r.reply))) << r.name;
  }
}

TEST(SimRequest, ReadsOfAFreshModule) {
  // Temperatures are signed 16-bit tenths of a degree, high byte first: 21.5 is 215, hex 00D7. In
  // the same way 04E2 is the upper limit 1250 and FDDA the lower limit -550. The serial number
  // reply starts with product 12 (000C) and serial 345 (0159), which also appear inside the
  // thermometer settings.
  CheckRows({}, {
      {"comm settings", 0xF0, "", 0, "31 0A"},
      {"inputs", 0x31, "", 0, "00"},
      {"outputs", 0x30, "", 0, "00"},
      {"all counters", 0x60, "00", 0, "20 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
      {"one counter", 0x60, "05", 0, "20 00000000"},
      {"all counter modes", 0x6B, "00", 0, "01 02 03 04 05 06 07 08"},
      {"one counter mode", 0x6B, "03", 0, "03"},
      {"temperature 21.5", 0x51, "01", 0, "00 00 D7"},
      {"thermometer settings", 0x14, "01", 0,
       "01 01 00 02 04E2 03 FDDA 04 0000 05 28 000C 0159 0000000000 06 00000000000000000000"},
      {"units", 0x1D, "", 0, "00 00"},
      {"thermostat 1", 0x1B, "01", 0, "01 01 04 E2 FD DA 01 00"},
      {"output mode", 0x36, "08", 0, "00 01"},
      {"input name", 0x3B, "01", 0, "30 000000000000000000000000000000000000 03 04"},
      {"output name", 0x3A, "08", 0, "30 000000000000000000000000000000000000 03 04"},
      {"report flag and mask", 0x11, "", 0, "6E 00"},
      {"sampling", 0x63, "", 0, "0A"},
      {"user name", 0xF2, "", 0, "01 000000000000000000000000000000"},
      {"parameter F1", 0xF1, "", 0, "00"},
      {"parameter FE", 0xFE, "", 0, "00"},
      {"serial number", 0xFA, "", 0, "000C 0159 00000000"},
      {"command E3", 0xE3, "", 0, ""},
      {"enable configuration", 0xE4, "", 0, ""},
  });
}

TEST(SimRequest, IdentificationIsTheModelText) {
  TSimModel m;
  const TSimReply r = HandleInstruction(m, 0xF3, "", 0);
  EXPECT_EQ(r.Ack, SimAckOk);
  EXPECT_EQ(r.Data, "TARVO ETH 8/8; v0100.03.30; f97,66");
}

TEST(SimRequest, RefusalsCarryTheirCodes) {
  // Wrong length and wrong value have separate codes. Output commands carry the wanted state in
  // bit 7 and the output number below it, so 89 is output 9 on and 80 is output 0 on, both outside
  // 1 to 8. Counter selector 41 is refused although its low bits name counter 1. The name write
  // brings 20 bytes after the input number, where the record needs 21. The last rows but one have
  // valid data and fail just because E4 did not come before them.
  CheckRows({}, {
      {"unknown instruction", 0x99, "", SimAckUnknownInstruction, ""},
      {"reply code as request", 0x00, "", SimAckUnknownInstruction, ""},
      {"identification with data", 0xF3, "00", SimAckBadLength, ""},
      {"inputs with data", 0x31, "01", SimAckBadLength, ""},
      {"set outputs without data", 0x20, "", SimAckBadLength, ""},
      {"set output 9 of 8", 0x20, "89", SimAckBadValue, ""},
      {"set output 0", 0x20, "80", SimAckBadValue, ""},
      {"timed output odd length", 0x23, "05", SimAckBadLength, ""},
      {"timed output 9", 0x23, "05 09", SimAckBadValue, ""},
      {"pulse output 0", 0x25, "00", SimAckBadValue, ""},
      {"counter 9 of 8", 0x60, "09", SimAckBadValue, ""},
      {"counter selector bit 6", 0x60, "41", SimAckBadValue, ""},
      {"counters without selector", 0x60, "", SimAckBadLength, ""},
      {"write counter short", 0x61, "01 00", SimAckBadLength, ""},
      {"write counter 9", 0x61, "09 00 01", SimAckBadValue, ""},
      {"counter mode 9", 0x6A, "49", SimAckBadValue, ""},
      {"read counter mode 9", 0x6B, "09", SimAckBadValue, ""},
      {"temperature sensor 2", 0x51, "02", SimAckBadValue, ""},
      {"temperature without sensor byte", 0x51, "", SimAckBadLength, ""},
      {"thermometer field 7", 0x13, "01 07 00", SimAckBadValue, ""},
      {"thermometer field cut", 0x13, "01 02 04", SimAckBadLength, ""},
      {"thermometer sensor 2", 0x13, "02 01 01", SimAckBadValue, ""},
      {"units 3", 0x1C, "00 03", SimAckBadValue, ""},
      {"units selector 1", 0x1C, "01 01", SimAckBadValue, ""},
      {"units short", 0x1C, "00", SimAckBadLength, ""},
      {"thermostat short", 0x1A, "01 00 00", SimAckBadLength, ""},
      {"thermostat output 9", 0x1B, "09", SimAckBadValue, ""},
      {"output mode 4", 0x26, "01 04 01", SimAckBadValue, ""},
      {"output mode output 9", 0x36, "09", SimAckBadValue, ""},
      {"name of input 9", 0x3B, "09", SimAckBadValue, ""},
      {"name of input 0", 0x3B, "00", SimAckBadValue, ""},
      {"name write 20 bytes", 0x2B, "01 3030303030303030303030303030303030303030", SimAckBadLength, ""},
      {"report mask too long", 0x10, "01 00 00", SimAckBadLength, ""},
      {"reporting without data", 0x10, "", SimAckBadLength, ""},
      {"user name selector 1", 0xE2, "01 41", SimAckBadValue, ""},
      {"user name 17 bytes", 0xE2, "00 4141414141414141414141414141414141", SimAckBadLength, ""},
      {"FE value 2", 0xEE, "02", SimAckBadValue, ""},
      {"comm settings without E4", 0xE0, "32 0A", SimAckNotEnabled, ""},
      {"protocol without E4", 0xED, "01", SimAckNotEnabled, ""},
      {"address by serial short", 0xEB, "32 00 0C 01", SimAckBadLength, ""},
  });
}

TEST(SimRequest, OldFirmwareLacksTheNewerInstructions) {
  // With this firmware instruction 10 takes the flag alone, so a mask byte makes it a length
  // fault, and the read returns one byte instead of two. Names start out as three dashes padded
  // with spaces instead of zeros.
  CheckRows(OldFirmware(), {
      {"thermostat write", 0x1A, "01 01 04 E2 FD DA 01 00", SimAckUnknownInstruction, ""},
      {"thermostat read", 0x1B, "01", SimAckUnknownInstruction, ""},
      {"units write", 0x1C, "00 01", SimAckUnknownInstruction, ""},
      {"units read", 0x1D, "", SimAckUnknownInstruction, ""},
      {"sampling write", 0x62, "05", SimAckUnknownInstruction, ""},
      {"sampling read", 0x63, "", SimAckUnknownInstruction, ""},
      {"report mask", 0x10, "01 FF", SimAckBadLength, ""},
      {"report flag", 0x10, "01", 0, ""},
      {"report read", 0x11, "", 0, "6E"},
      {"old factory name", 0x3B, "01", 0, "30 2D2D2D 202020202020202020202020202020 20 20"},
      {"identification read still works", 0xF0, "", 0, "31 0A"},
  });
}

TEST(SimRequest, ModuleWithoutThermometerRefusesItsInstructions) {
  // The first three requests are well formed and name sensor 1, so their refusal comes from the
  // missing thermometer and not from a length or value check.
  CheckRows(NoThermometer(), {
      {"temperature", 0x51, "01", SimAckUnavailable, ""},
      {"thermometer read", 0x14, "01", SimAckUnavailable, ""},
      {"thermometer write", 0x13, "01 01 01", SimAckUnavailable, ""},
      // The thermostat records belong to the outputs and are still there.
      {"thermostat", 0x1B, "01", 0, "01 01 04 E2 FD DA 01 00"},
  });
}

TEST(SimRequest, FailingThermometerRefusesReadings) {
  TSimModel m;
  m.Thermometer.Fault = true;
  EXPECT_EQ(HandleInstruction(m, 0x51, "\x01", 0).Ack, SimAckUnavailable);
  // Clearing the fault is enough to get readings again on the same model; nothing has to be reset.
  m.Thermometer.Fault = false;
  m.Thermometer.TenthsC = -200;
  // -200 tenths in 16-bit two's complement is 65536 - 200 = 65336, hex FF38.
  EXPECT_EQ(ToHex(HandleInstruction(m, 0x51, "\x01", 0).Data), "00 FF 38");
}

// Sends the requests in order on one model; checks the last reply.
TSimReply Send(TSimModel& m, std::initializer_list<std::pair<std::uint8_t, const char*>> requests, std::uint64_t now = 0) {
  TSimReply last;
  // Each reply overwrites the one before, so a refusal early in the list shows up just through its
  // effect on the last reply. All requests get the same time.
  for (const auto& [inst, data] : requests) last = HandleInstruction(m, inst, HexBytes(data), now);
  return last;
}

TEST(SimRequest, SetOutputsTakesSeveralStatesInOneRequest) {
  TSimModel m;
  // 81 and 83 switch outputs 1 and 3 on, which reads back as bits 0 and 2: 05.
  EXPECT_EQ(Send(m, {{0x20, "81 83"}, {0x30, ""}}).Data, HexBytes("05"));
  // 01 to 07 have bit 7 clear and switch outputs 1 to 7 off, while 88 switches output 8 on. That
  // leaves bit 7, hex 80.
  EXPECT_EQ(Send(m, {{0x20, "01 02 03 04 05 06 07 88"}, {0x30, ""}}).Data, HexBytes("80"));
  // One bad number refuses the whole request.
  EXPECT_EQ(Send(m, {{0x20, "81 8A"}}).Ack, SimAckBadValue);
  // 81 stood before the bad number 8A, so a command applied step by step would have left output 1
  // on.
  EXPECT_FALSE(m.Outputs[0]);
}

TEST(SimRequest, ManyOutputsUseSeveralBytesLastByteFirst) {
  TSimModelConfig c;
  c.InputCount = 64;
  c.OutputCount = 127;
  TSimModel m(c);
  // FF is output 127, bit 126: byte 15 counted from the end, bit 6, so 40 comes first. Outputs 9
  // and 1 are bit 0 of the last two bytes.
  EXPECT_EQ(ToHex(Send(m, {{0x20, "FF 89 81"}, {0x30, ""}}).Data),
            "40 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01");
  m.SetInput(63, true);
  m.SetInput(8, true);
  // SetInput on the model counts from 0, so 63 is the top bit of the first of eight bytes and 8 is
  // the lowest bit of the last but one.
  EXPECT_EQ(ToHex(Send(m, {{0x31, ""}}).Data), "80 00 00 00 00 00 01 00");
  const TSimReply counters = Send(m, {{0x60, "00"}});
  // 64 inputs still give 60 counters. One leading byte and 60 values of four bytes make 241.
  EXPECT_EQ(counters.Data.size(), 1u + 60 * 4);
  EXPECT_EQ(Send(m, {{0x6B, "00"}}).Data.size(), 60u);
  EXPECT_EQ(Send(m, {{0x60, "3D"}}).Ack, SimAckBadValue);  // counter 61
}

TEST(SimRequest, TimedOutputSwitchesBackAfterItsTime) {
  TSimModel m;  // pulse unit 100 ms
  // The time comes first, then the output: 5 units of 100 ms from 1000 end at 1500, and 83 is
  // output 3 on.
  EXPECT_EQ(Send(m, {{0x23, "05 83"}}, 1000).Ack, SimAckOk);
  EXPECT_TRUE(m.Outputs[2]);
  // AdvanceTime returns when the next pulse is due to end. The end counts as reached at exactly
  // that time, so 1499 leaves the output on and 1500 switches it off.
  EXPECT_EQ(m.AdvanceTime(1499), std::optional<std::uint64_t>(1500));
  EXPECT_TRUE(m.Outputs[2]);
  m.AdvanceTime(1500);
  EXPECT_FALSE(m.Outputs[2]);
  // A timed "off" switches on again afterwards; timer 0 is a plain switch.
  m.SetOutput(0, true);
  // Two pairs of time and output: output 1 off for 2 units, then output 2 on with time 0. The
  // first ends at 2000 + 2 x 100 = 2200; the second has no end, which is why output 2 is still on
  // afterwards.
  Send(m, {{0x23, "02 01 00 82"}}, 2000);
  EXPECT_FALSE(m.Outputs[0]);
  EXPECT_TRUE(m.Outputs[1]);
  m.AdvanceTime(2200);
  EXPECT_TRUE(m.Outputs[0]);
  EXPECT_TRUE(m.Outputs[1]);
}

TEST(SimRequest, PulseCommandFollowsTheOutputMode) {
  // The mode text is output number, mode and pulse length. during is the state from the command
  // until the pulse ends, after the state it returns to.
  struct Case { const char* mode; bool during; bool after; };
  // Mode byte 3: pulse mode resting on; 2: resting off; 0: a plain output pulses on.
  for (const Case& c : {Case{"01 03 02", false, true}, Case{"01 02 02", true, false}, Case{"01 00 02", true, false}}) {
    TSimModel m;
    // The pulse command names just the output, so the mode write has to come first to supply
    // length and direction.
    EXPECT_EQ(Send(m, {{0x26, c.mode}, {0x25, "01"}}, 1000).Ack, SimAckOk) << c.mode;
    EXPECT_EQ(m.Outputs[0], c.during) << c.mode;
    m.AdvanceTime(1199);
    EXPECT_EQ(m.Outputs[0], c.during) << c.mode;
    m.AdvanceTime(1200);  // length 2 x 100 ms
    EXPECT_EQ(m.Outputs[0], c.after) << c.mode;
  }
}

TEST(SimRequest, SetOutputCancelsAPulse) {
  TSimModel m;
  Send(m, {{0x23, "05 81"}, {0x20, "81"}}, 0);
  // Both commands want output 1 on, so the difference shows later: an uncancelled pulse would have
  // switched it off at 500.
  m.AdvanceTime(10000);
  EXPECT_TRUE(m.Outputs[0]);
}

TEST(SimRequest, CountersReadClearAndWrite) {
  TSimModel m;
  for (int i = 0; i < 3; ++i) {
    m.SetInput(2, true);
    m.SetInput(2, false);
  }
  // Selector 83 is counter 3 with bit 7 asking for a clear. The reply carries the value from
  // before the clear, and the next read gives 0.
  EXPECT_EQ(ToHex(Send(m, {{0x60, "83"}}).Data), "20 00 00 00 03");  // read and clear counter 3
  EXPECT_EQ(ToHex(Send(m, {{0x60, "03"}}).Data), "20 00 00 00 00");
  // The written value has two bytes, 0102, and the four-byte counter receives it with zeros above.
  EXPECT_EQ(Send(m, {{0x61, "03 01 02"}, {0x60, "03"}}).Data, HexBytes("20 00000102"));
  // Number 0 stands for all counters, both when writing and when reading. With bit 7 added, as in
  // 80 below, the read clears all of them.
  EXPECT_EQ(Send(m, {{0x61, "00 00 07"}, {0x60, "00"}}).Data,
            HexBytes("20 00000007 00000007 00000007 00000007 00000007 00000007 00000007 00000007"));
  EXPECT_EQ(Send(m, {{0x60, "80"}, {0x60, "00"}}).Data,
            HexBytes("20 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"));
}

TEST(SimRequest, CounterModesAreStoredAndCount) {
  TSimModel m;
  // The upper bits of a mode byte hold the mode and the lower ones the counter number. 43 and C4
  // therefore change counters 3 and 4, and the others keep their values.
  EXPECT_EQ(ToHex(Send(m, {{0x6A, "43 C4"}, {0x6B, "00"}}).Data), "01 02 43 C4 05 06 07 08");
  EXPECT_EQ(ToHex(Send(m, {{0x6B, "04"}}).Data), "C4");
  m.SetInput(2, true);
  EXPECT_EQ(m.Counters[2], 0u);  // counter 3 counts falling edges
  m.SetInput(2, false);
  EXPECT_EQ(m.Counters[2], 1u);
  // 80 carries number 0, so its mode goes to all eight counters and also replaces the modes stored
  // for 3 and 4.
  EXPECT_EQ(ToHex(Send(m, {{0x6A, "80"}, {0x6B, "00"}}).Data), "81 82 83 84 85 86 87 88");
}

TEST(SimRequest, CommSettingsNeedConfigurationEnabledJustBefore) {
  TSimModel m;
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xE0, "32 07"}}).Ack, SimAckOk);
  EXPECT_EQ(m.Address, 0x32);
  EXPECT_EQ(m.BaudIndex, 7);
  // The permission lasts for one request only.
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xF0, ""}, {0xE0, "33 07"}}).Ack, SimAckNotEnabled);
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xE0, "FF 07"}}).Ack, SimAckBadValue);
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xE0, "33 FF"}}).Ack, SimAckBadValue);  // baud rate not in the table
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xE0, "33"}}).Ack, SimAckBadLength);
  // None of the refused requests stored a part of its data: in 33 FF the address comes before the
  // bad baud rate, yet the module stays at 32.
  EXPECT_EQ(m.Address, 0x32);
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xED, "02"}}).Ack, SimAckOk);
  EXPECT_EQ(m.Protocol, 2);
  EXPECT_EQ(Send(m, {{0xE4, ""}, {0xED, "03"}}).Ack, SimAckBadValue);
}

TEST(SimRequest, AddressBySerialNumberAnswersOnlyTheMatchingModule) {
  TSimModel m;  // product 12, serial 345
  // The data is the new address followed by product and serial number, two bytes each. Unlike E0,
  // this command works without E4 before it.
  TSimReply r = Send(m, {{0xEB, "40 000C 0159"}});
  EXPECT_TRUE(r.Answer);
  EXPECT_EQ(r.Ack, SimAckOk);
  EXPECT_EQ(m.Address, 0x40);
  r = Send(m, {{0xEB, "41 000C 015A"}});
  // 015A is serial 346, one too high. Answer being false means that nothing is sent, not even a
  // refusal code.
  EXPECT_FALSE(r.Answer);
  EXPECT_EQ(m.Address, 0x40);
  r = Send(m, {{0xEB, "FF 000C 0159"}});
  // The serial number matches here, so the module does answer, and it refuses FF as an address.
  EXPECT_EQ(r.Ack, SimAckBadValue);
}

TEST(SimRequest, SettingsReadBackAsWritten) {
  TSimModel m;
  EXPECT_EQ(ToHex(Send(m, {{0x2B, "03 32 48616C6C 0000000000000000000000000000 05 06"}, {0x3B, "03"}}).Data),
            ToHex(HexBytes("32 48616C6C 0000000000000000000000000000 05 06")));
  EXPECT_EQ(Send(m, {{0x2A, "08 30 4F7574 000000000000000000000000000000 07 08"}, {0x3A, "08"}}).Data,
            HexBytes("30 4F7574 000000000000000000000000000000 07 08"));
  // The thermostat reply repeats the output number 02, while the name and output mode replies
  // leave out the number and start with the record itself.
  EXPECT_EQ(Send(m, {{0x1A, "02 D1 00 FA FF 9C 05 02"}, {0x1B, "02"}}).Data, HexBytes("02 D1 00 FA FF 9C 05 02"));
  EXPECT_EQ(Send(m, {{0x26, "04 03 0A"}, {0x36, "04"}}).Data, HexBytes("03 0A"));
  EXPECT_EQ(Send(m, {{0x1C, "00 02"}, {0x1D, ""}}).Data, HexBytes("00 02"));
  EXPECT_EQ(Send(m, {{0x62, "05"}, {0x63, ""}}).Data, HexBytes("05"));
  EXPECT_EQ(Send(m, {{0xE1, "2A"}, {0xF1, ""}}).Data, HexBytes("2A"));
  EXPECT_EQ(Send(m, {{0xEE, "01"}, {0xFE, ""}}).Data, HexBytes("01"));
  // The flag is written as 01 or 00 but reads back as 61 or 6E. Mask 05 has bits 0 and 2 set, so
  // inputs 1 and 3 report.
  EXPECT_EQ(Send(m, {{0x10, "01 05"}, {0x11, ""}}).Data, HexBytes("61 05"));
  EXPECT_TRUE(m.ReportMask[0] && m.ReportMask[2] && !m.ReportMask[1]);
  EXPECT_EQ(Send(m, {{0x10, "00"}, {0x11, ""}}).Data, HexBytes("6E 05"));  // the flag alone keeps the mask
}

TEST(SimRequest, UserNameTakesTheTextAfterItsSelector) {
  TSimModel m;
  // The first 00 is the selector and is not stored. The six bytes after it are filled up with ten
  // zeros to the record length of 16.
  EXPECT_EQ(Send(m, {{0xE2, "00 01 48616C6C 00"}, {0xF2, ""}}).Data, HexBytes("01 48616C6C 00000000000000000000 00"));
  EXPECT_EQ(Send(m, {{0xE2, "00 00 414243444546474849505152535455"}, {0xF2, ""}}).Data,
            HexBytes("00 414243444546474849505152535455"));
  // The selector alone clears the record that the previous write had filled completely, so a
  // shorter text leaves nothing of the old one behind.
  EXPECT_EQ(Send(m, {{0xE2, "00"}, {0xF2, ""}}).Data, std::string(16, '\0'));
}

TEST(SimRequest, ThermometerSettingsKeepTheirFieldsAtTheirOffsets) {
  TSimModel m;
  // After the sensor number come pairs of field number and value: one byte for field 1, two bytes
  // for fields 2 to 4.
  EXPECT_EQ(Send(m, {{0x13, "01 01 01 02 04 E2 03 FD DA 04 00 00"}}).Ack, SimAckOk);
  EXPECT_EQ(m.Thermometer.Enabled, 1);
  EXPECT_EQ(m.Thermometer.LimitHigh, 1250);
  EXPECT_EQ(m.Thermometer.LimitLow, -550);
  EXPECT_EQ(Send(m, {{0x13, "01 04 00 05 02 00 FA"}}).Ack, SimAckOk);  // fields in any order, some left out
  const std::string d = Send(m, {{0x14, "01"}}).Data;
  ASSERT_GT(d.size(), 33u);
  // Positions of the field numbers in the reply, which do not depend on the order of writing.
  // Field 2 sits at 3 with its value at 4 and 5, and field 6 at 23. The size check above keeps
  // this indexing inside the string.
  const std::size_t offsets[] = {1, 3, 6, 9, 12, 23};
  for (std::size_t f = 0; f < 6; ++f) EXPECT_EQ(d[offsets[f]], static_cast<char>(f + 1)) << "field " << f + 1;
  EXPECT_EQ(d[2], 1);
  EXPECT_EQ(ToHex(d.substr(4, 2)), "00 FA");
  EXPECT_EQ(ToHex(d.substr(7, 2)), "FD DA");
  EXPECT_EQ(ToHex(d.substr(10, 2)), "00 05");
  // A refused write changes nothing.
  EXPECT_EQ(Send(m, {{0x13, "01 01 00 09 00"}}).Ack, SimAckBadValue);
  // Field 1 with value 0 came before the unknown field 9, so a write applied field by field would
  // have left 0 here.
  EXPECT_EQ(m.Thermometer.Enabled, 1);
}

TEST(SimRequest, UnitsChangeHowTheTemperatureIsSent) {
  TSimModel m;  // 21.5 C
  // 215 x 9 / 5 + 320 = 707 tenths, hex 02C3.
  EXPECT_EQ(ToHex(Send(m, {{0x1C, "00 01"}, {0x51, "01"}}).Data), "00 02 C3");  // 70.7 F
  // The conversion starts from the Celsius value again, not from the Fahrenheit one: 215 + 2731.5
  // = 2946.5, sent rounded up as 2947, hex 0B83.
  EXPECT_EQ(ToHex(Send(m, {{0x1C, "00 02"}, {0x51, "01"}}).Data), "00 0B 83");  // 294.7 K
}

std::string Request(std::uint8_t adr, std::uint8_t sig, std::uint8_t inst, std::string_view data = {}) {
  return BuildPacket97(adr, sig, inst, data);
}

TEST(SimRequest, PacketsAreAnsweredByAddress) {
  TSimModel m;
  TSimPacketResult r = HandlePacket(m, Request(0x31, 5, 0xF0), 0);
  EXPECT_EQ(r.Kind, TSimPacketResult::TKind::Answered);
  // After the two start bytes, 0007 counts what follows: address 31, the signature 05 taken from
  // the request, acknowledge 00, two data bytes, checksum FC and the closing 0D.
  EXPECT_EQ(ToHex(r.Reply), "2A 61 00 07 31 05 00 31 0A FC 0D");
  EXPECT_EQ(CheckPacket97(r.Reply), 0);
  r = HandlePacket(m, Request(0xFE, 6, 0xF0), 0);  // universal address: answered from the own one
  ASSERT_EQ(r.Kind, TSimPacketResult::TKind::Answered);
  EXPECT_EQ(r.Reply[4], 0x31);
  EXPECT_EQ(r.Reply[5], 6);
  EXPECT_EQ(HandlePacket(m, Request(0x32, 7, 0xF0), 0).Kind, TSimPacketResult::TKind::Ignored);
  EXPECT_EQ(HandlePacket(m, Request(0xFF, 7, 0xF0), 0).Kind, TSimPacketResult::TKind::Ignored);
  std::string bad = Request(0x31, 8, 0xF0);
  // The last byte but one is the checksum. A damaged packet is Invalid, whereas a sound one for
  // another address is Ignored.
  bad[bad.size() - 2] ^= 1;
  EXPECT_EQ(HandlePacket(m, bad, 0).Kind, TSimPacketResult::TKind::Invalid);
}

TEST(SimRequest, ReplyToAnAddressChangeComesFromTheOldAddress) {
  TSimModel m;
  // The permission given by E4 carries over from one packet to the next.
  HandlePacket(m, Request(0x31, 1, 0xE4), 0);
  const TSimPacketResult r = HandlePacket(m, Request(0x31, 2, 0xE0, HexBytes("40 0A")), 0);
  ASSERT_EQ(r.Kind, TSimPacketResult::TKind::Answered);
  // The new address is already in force for the next packet, but this reply still carries 31, the
  // address the request was sent to.
  EXPECT_EQ(r.Reply[4], 0x31);
  EXPECT_EQ(HandlePacket(m, Request(0x31, 3, 0xF0), 0).Kind, TSimPacketResult::TKind::Ignored);
  EXPECT_EQ(HandlePacket(m, Request(0x40, 4, 0xF0), 0).Kind, TSimPacketResult::TKind::Answered);
}

TEST(SimRequest, MismatchedSerialStaysSilentOnTheWire) {
  TSimModel m;
  // FE reaches the module and the packet is sound, but product 1, serial 2 is not its number. That
  // gives Silent, a result of its own next to Ignored.
  EXPECT_EQ(HandlePacket(m, Request(0xFE, 1, 0xEB, HexBytes("31 0001 0002")), 0).Kind,
            TSimPacketResult::TKind::Silent);
}

TEST(SimRequest, PacketHandlingEndsDuePulsesFirst) {
  TSimModel m;
  // Output 1 on for one unit of 100 ms, so the pulse is due to end at 1100.
  HandlePacket(m, Request(0x31, 1, 0x23, HexBytes("01 81")), 1000);
  EXPECT_EQ(HandlePacket(m, Request(0x31, 2, 0x30), 1099).Reply.substr(7, 1), "\x01");
  // AdvanceTime is not called here; HandlePacket ends the pulse itself before it reads the
  // outputs. Byte 7 is the first data byte, after start, length, address, signature and
  // acknowledge.
  EXPECT_EQ(HandlePacket(m, Request(0x31, 3, 0x30), 1100).Reply.substr(7, 1), std::string(1, '\0'));
}

TEST(SimRequest, TextIdentityQuery) {
  TSimModel m;
  EXPECT_EQ(HandleTextQuery(m, '$'), std::optional<std::string>("TARVO ETH 8/8; v0100.03.30; f97,66\r"));
  EXPECT_TRUE(HandleTextQuery(m, '1').has_value());  // address 49
  EXPECT_FALSE(HandleTextQuery(m, '2').has_value());
  // With protocol 2 selected even '$', which was answered above, gets no reply.
  m.Protocol = 2;
  EXPECT_FALSE(HandleTextQuery(m, '$').has_value());
}

TEST(SimRequest, IOBitsPutStateOneInTheLastByte) {
  EXPECT_EQ(ToHex(SimIOBits({true, false, true})), "05");
  std::vector<bool> ten(10, false);
  // Indexes 8 and 9 fall into a second byte as bits 0 and 1, and that byte is sent first.
  ten[8] = ten[9] = true;
  EXPECT_EQ(ToHex(SimIOBits(ten)), "03 00");
  EXPECT_EQ(SimIOBits({}), "");
}

}  // namespace
