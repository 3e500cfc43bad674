/*
 * Checks how one module's picture becomes Modbus tables, commands and a CSV register list.
 * Module() builds the fixture, and the expected numbers further down are worked out from its
 * sizes, names, counters and limits, so a change there moves results in several tests. Reads and
 * writes are table driven and put each request twice, once with the module and once with a null
 * pointer, since the answer before a module was read matters too. The other tests cover the status
 * word, the filled mapping, temperature rounding, the held picture and the CSV rows.
 */
#include "modbus/uModbusMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

using namespace tarvo::modbus;
using tarvo::core::DM_TConfigurationData;

namespace {

// A module of 8 inputs (8 counters), 6 outputs and a thermometer, read without errors.
std::shared_ptr<TModulePicture> Module() {
  auto config = std::make_shared<DM_TConfigurationData>();
  config->Inputs.resize(8);
  config->Outputs.resize(6);
  // Lengths 10 to 15 differ per output, so a register showing a neighbour's length is noticed: the
  // mapping test expects 10 in register 0 and 15 in register 5.
  for (int i = 0; i < 6; ++i) config->Outputs[i].PulseLength = static_cast<std::uint8_t>(10 + i);
  config->Outputs[2].PulseMode = true;           // mode bit 0 set: rests on, pulses off
  config->Outputs[3].PulseMode = true;
  config->Outputs[3].PulseBit0Inverted = true;  // bit 0 clear: rests off, pulses on
  // The quotes and the comma force the CSV writer to quote and escape. The other inputs stay
  // unnamed, which lets the CSV test expect the numbered name "Input 2".
  config->Inputs[0].Name = "Door \"A\", hall";
  config->Thermometers.assign(1, {});
  config->Thermometers[0].Enabled = 1;
  // Limits are in tenths of a degree while Temperature below is in degrees: 300 and -100 mean 30.0
  // and -10.0, which the status cases probe at 30.0, 30.1 and -10.1.
  config->Thermometers[0].High = 300;
  config->Thermometers[0].Low = -100;
  config->Address = 0x31;
  config->Valid = true;
  auto p = std::make_shared<TModulePicture>();
  p->Valid = true;
  p->Configuration = config;
  p->Inputs = {true, false, true, false, false, false, false, true};
  p->Outputs = {false, true, false, false, false, true};
  // 70000 does not fit in 16 bits, 0x12345678 shows the word order, and the last value fills both
  // of its registers with ones.
  p->Counters = {70000, 0x12345678, 0, 0, 0, 0, 0, 0xFFFFFFFF};
  p->Temperature = -5.5;
  p->InputErrors = p->OutputErrors = p->CounterErrors = p->TemperatureErrors = 0;
  return p;
}

// Builds a request without going through the decoder, so Count and the value lists are taken as
// given and nothing here makes them agree. The read cases leave both lists empty.
TModbusRequest Request(std::uint8_t function, std::uint16_t address, std::uint16_t count,
                       std::vector<std::uint16_t> registers = {}, std::vector<bool> bits = {}) {
  TModbusRequest r;
  r.Function = function;
  r.Address = address;
  r.Count = count;
  r.Registers = std::move(registers);
  r.Bits = std::move(bits);
  return r;
}

struct ReadCase {
  std::uint8_t function;
  std::uint16_t address, count;
  TModbusException known;    // with the module read
  TModbusException unknown;  // before any module was read
};

// With the module, a range must fit as a whole: inputs 7 and 8 fail because there is no input 8.
// Without it, input registers up to 119 answer that the target failed, as a larger module could
// have them: 100 x20 ends at 119, but 119 x2 ends at 120 and is illegal either way. Holding
// registers outside the fixed one draw the target failure even at 65535. The fixed registers at
// 1000 and 1001 are readable with no module at all.
const ReadCase kReadCases[] = {
    {FcReadDiscreteInputs, 0, 8, ExNone, ExGatewayTargetFailed},
    {FcReadDiscreteInputs, 7, 2, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadDiscreteInputs, 8, 1, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadCoils, 0, 6, ExNone, ExGatewayTargetFailed},
    {FcReadCoils, 6, 1, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadInputRegisters, 0, 16, ExNone, ExGatewayTargetFailed},
    {FcReadInputRegisters, 15, 2, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadInputRegisters, 100, 20, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadInputRegisters, 119, 2, ExIllegalDataAddress, ExIllegalDataAddress},
    {FcReadInputRegisters, 500, 1, ExIllegalDataAddress, ExIllegalDataAddress},
    {FcReadInputRegisters, 999, 2, ExIllegalDataAddress, ExIllegalDataAddress},
    {FcReadInputRegisters, 1000, 2, ExNone, ExNone},
    {FcReadInputRegisters, 1001, 1, ExNone, ExNone},
    {FcReadInputRegisters, 1001, 2, ExIllegalDataAddress, ExIllegalDataAddress},
    {FcReadHoldingRegisters, 0, 6, ExNone, ExGatewayTargetFailed},
    {FcReadHoldingRegisters, 5, 2, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadHoldingRegisters, 1000, 1, ExNone, ExNone},
    {FcReadHoldingRegisters, 999, 2, ExIllegalDataAddress, ExGatewayTargetFailed},
    {FcReadHoldingRegisters, 65535, 1, ExIllegalDataAddress, ExGatewayTargetFailed},
};

TEST(ModbusMap, ReadsInsideTheModuleOnly) {
  const auto module = Module();
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " at " << c.address << " x" << c.count);
    const TModbusRequest r = Request(c.function, c.address, c.count);
    EXPECT_EQ(CheckModbusRead(r, module.get()), c.known);
    EXPECT_EQ(CheckModbusRead(r, nullptr), c.unknown);
  }
}

// The commands as "id=3&type=s|..." (parameters in name order).
std::string Commands(const TModbusWritePlan& plan) {
  // Flattens a plan into one string, so that a single comparison covers the number of commands,
  // their order and their parameters. An empty plan gives an empty string.
  std::string text;
  for (const auto& params : plan.Commands) {
    if (!text.empty()) text += '|';
    std::string one;
    // The separator is chosen while the text is still without this parameter, so the first one
    // gets no "&".
    for (const auto& [name, value] : params) one += (one.empty() ? "" : "&") + name + "=" + value;
    text += one;
  }
  return text;
}

// For a refused request the expected commands are "", so the case also demands that the plan holds
// nothing to send.
struct WriteCase {
  TModbusRequest request;
  const char* commands;
  TModbusException exception;
};

TEST(ModbusMap, WritesBecomeCommandsOfTheCommandPath) {
  // Addresses count from 0 and command ids from 1, so coil 1 becomes id=2. A write of some coils
  // gives one command per coil, while all six go out as one "sts" string with output 1 first. For
  // pulses, output 1 has no mode bit and gets pt=1, output 3 has it and gets pt=0, and output 4
  // has it inverted and gets pt=1 again.
  const WriteCase cases[] = {
      {Request(FcWriteSingleCoil, 1, 1, {0xFF00}, {true}), "id=2&type=s", ExNone},
      {Request(FcWriteSingleCoil, 5, 1, {0}, {false}), "id=6&type=r", ExNone},
      {Request(FcWriteSingleCoil, 6, 1, {0xFF00}, {true}), "", ExIllegalDataAddress},
      {Request(FcWriteMultipleCoils, 2, 2, {}, {true, false}), "id=3&type=s|id=4&type=r", ExNone},
      // Every output at once is one command.
      {Request(FcWriteMultipleCoils, 0, 6, {}, {true, false, true, true, false, false}), "sts=101100&type=A",
       ExNone},
      {Request(FcWriteMultipleCoils, 4, 3, {}, {true, true, true}), "", ExIllegalDataAddress},
      // Pulses: the level is away from the output's rest level.
      {Request(FcWriteSingleRegister, 0, 1, {5}), "id=1&len=5&pt=1&type=p", ExNone},
      {Request(FcWriteSingleRegister, 2, 1, {255}), "id=3&len=255&pt=0&type=p", ExNone},
      {Request(FcWriteMultipleRegisters, 2, 2, {7, 8}), "id=3&len=7&pt=0&type=p|id=4&len=8&pt=1&type=p", ExNone},
      {Request(FcWriteSingleRegister, 0, 1, {0}), "", ExIllegalDataValue},
      {Request(FcWriteSingleRegister, 0, 1, {256}), "", ExIllegalDataValue},
      // No pulse goes out when one of the lengths is wrong.
      {Request(FcWriteMultipleRegisters, 0, 3, {5, 5, 300}), "", ExIllegalDataValue},
      {Request(FcWriteSingleRegister, 6, 1, {5}), "", ExIllegalDataAddress},
      {Request(FcWriteMultipleRegisters, 5, 2, {5, 5}), "", ExIllegalDataAddress},
      // Clearing counters.
      {Request(FcWriteSingleRegister, 1000, 1, {2}), "id=2&type=c", ExNone},
      {Request(FcWriteMultipleRegisters, 1000, 1, {8}), "id=8&type=c", ExNone},
      {Request(FcWriteSingleRegister, 1000, 1, {0}), "", ExIllegalDataValue},
      {Request(FcWriteSingleRegister, 1000, 1, {9}), "", ExIllegalDataValue},
      {Request(FcWriteMultipleRegisters, 1000, 2, {1, 1}), "", ExIllegalDataAddress},
      {Request(FcWriteSingleRegister, 999, 1, {1}), "", ExIllegalDataAddress},
  };
  const auto module = Module();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.request.Function) << " at " << c.request.Address);
    const TModbusWritePlan plan = PlanModbusWrite(c.request, module.get());
    EXPECT_EQ(plan.Exception, c.exception);
    // Compared for refused writes as well: lengths 5, 5, 300 must not leave the first two pulses
    // in the plan.
    EXPECT_EQ(Commands(plan), c.commands);
    // Before any module was read nothing can be written.
    EXPECT_EQ(PlanModbusWrite(c.request, nullptr).Exception, ExGatewayTargetFailed);
  }
}

// Bit 0x1 follows the link, 0x2 says the data is current, 0x4 that there is no usable temperature
// and 0x8 that the temperature is outside its limits. A lost link clears the whole word even
// though the picture itself is good. The error counts are judged differently: two input errors
// keep 0x2, whereas two temperature errors already set 0x4 and leave 0x2 alone.
TEST(ModbusMap, StatusBitsFollowTheLinkTheErrorsAndTheLimits) {
  struct Case {
    const char* what;
    bool online;
    // Edits a fresh picture and a copy of its configuration. A plain function pointer is enough
    // because the lambdas capture nothing.
    void (*change)(TModulePicture&, DM_TConfigurationData&);
    std::uint16_t status;
  };
  const Case cases[] = {
      {"read without errors, within limits", true, [](TModulePicture&, DM_TConfigurationData&) {}, 0x3},
      {"link lost", false, [](TModulePicture&, DM_TConfigurationData&) {}, 0x0},
      {"not valid", true, [](TModulePicture& p, DM_TConfigurationData&) { p.Valid = false; }, 0x1},
      {"inputs stale", true, [](TModulePicture& p, DM_TConfigurationData&) { p.InputErrors = 3; }, 0x1},
      {"two input errors are still current", true, [](TModulePicture& p, DM_TConfigurationData&) { p.InputErrors = 2; },
       0x3},
      {"counters never read", true,
       [](TModulePicture& p, DM_TConfigurationData&) { p.CounterErrors = tarvo::core::TDataErrorCount::Never; }, 0x1},
      {"thermometer failing", true, [](TModulePicture& p, DM_TConfigurationData&) { p.TemperatureErrors = 2; },
       0x3 | 0x4},
      {"no thermometer", true, [](TModulePicture&, DM_TConfigurationData& c) { c.Thermometers.clear(); }, 0x3 | 0x4},
      {"thermometer hidden", true, [](TModulePicture&, DM_TConfigurationData& c) { c.Thermometers[0].Shown = false; },
       0x3 | 0x4},
      {"above the upper limit", true, [](TModulePicture& p, DM_TConfigurationData&) { p.Temperature = 30.1; },
       0x3 | 0x8},
      {"at the upper limit", true, [](TModulePicture& p, DM_TConfigurationData&) { p.Temperature = 30.0; }, 0x3},
      {"below the lower limit", true, [](TModulePicture& p, DM_TConfigurationData&) { p.Temperature = -10.1; },
       0x3 | 0x8},
      {"limit check off", true,
       [](TModulePicture& p, DM_TConfigurationData& c) {
         // Far above the 30.0 limit, so a status of 0x3 can come from the disabled check alone.
         p.Temperature = 99;
         c.Thermometers[0].Enabled = 0;
       },
       0x3},
      {"outside the limits but failing", true,
       [](TModulePicture& p, DM_TConfigurationData&) {
         // A failing thermometer's last value is not judged against the limits: 0x4 is set, 0x8 is
         // not.
         p.Temperature = 99;
         p.TemperatureErrors = 5;
       },
       0x3 | 0x4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto picture = Module();
    // The change works on a copy of the configuration, which has to be put into the picture before
    // the status is computed; otherwise the cases that edit the thermometer would still see the
    // original settings.
    auto config = std::make_shared<DM_TConfigurationData>(*picture->Configuration);
    c.change(*picture, *config);
    picture->Configuration = config;
    EXPECT_EQ(ModbusStatusWord(*picture, c.online), c.status);
  }
}

TEST(ModbusMap, MappingHoldsTheModulesValues) {
  // The mapping is a raw libmodbus allocation, released by hand at the end. The checks after the
  // null test are EXPECT, which carry on after a failure, so the release is still reached.
  modbus_mapping_t* m = NewModbusMapping();
  ASSERT_NE(m, nullptr);
  TModbusView view;
  view.Module = Module();
  // Module supplies the table values and Now the state behind the status word. They start as the
  // same picture and are separated below.
  view.Now = view.Module;
  view.Online = true;
  FillModbusMapping(*m, view);
  EXPECT_EQ(m->tab_input_bits[0], 1);
  EXPECT_EQ(m->tab_input_bits[1], 0);
  EXPECT_EQ(m->tab_input_bits[7], 1);
  EXPECT_EQ(m->tab_bits[1], 1);
  EXPECT_EQ(m->tab_bits[5], 1);
  // Counters: high word first.
  EXPECT_EQ(m->tab_input_registers[0], 0x0001);
  // Counter n, from 0, occupies registers 2n and 2n+1. 70000 is 1 * 65536 + 4464, hence 0x0001
  // followed by 0x1170; counter 7 lands in registers 14 and 15.
  EXPECT_EQ(m->tab_input_registers[1], 0x1170);  // 70000
  EXPECT_EQ(m->tab_input_registers[2], 0x1234);
  EXPECT_EQ(m->tab_input_registers[3], 0x5678);
  EXPECT_EQ(m->tab_input_registers[14], 0xFFFF);
  EXPECT_EQ(m->tab_input_registers[15], 0xFFFF);
  // Registers are unsigned, so -5.5 degrees is stored as the 16-bit pattern of -55, which is
  // 0xFFC9, and has to be cast back before comparing.
  EXPECT_EQ(static_cast<std::int16_t>(m->tab_input_registers[TemperatureRegister]), -55);
  EXPECT_EQ(m->tab_input_registers[StatusRegister], 0x3);
  EXPECT_EQ(m->tab_registers[0], 10);
  EXPECT_EQ(m->tab_registers[5], 15);
  // The clear register acts on writing and holds no value, so it reads as 0.
  EXPECT_EQ(m->tab_registers[ClearCounterRegister], 0);

  // The link lost and the module being read again: the last values, marked not current.
  view.Now = std::make_shared<TModulePicture>();
  view.Online = false;
  FillModbusMapping(*m, view);
  EXPECT_EQ(m->tab_input_registers[3], 0x5678);
  EXPECT_EQ(m->tab_input_registers[StatusRegister], 0);
  // No module yet: nothing but the status.
  view.Module = nullptr;
  view.Online = true;
  FillModbusMapping(*m, view);
  // The same mapping is filled for the third time and this bit was 1 before, so the fill must
  // clear old values and not merely skip them when there is no module.
  EXPECT_EQ(m->tab_input_bits[0], 0);
  EXPECT_EQ(m->tab_input_registers[3], 0);
  EXPECT_EQ(m->tab_input_registers[StatusRegister], 0x1);
  modbus_mapping_free(m);
}

// Rounds to the nearest tenth, so 21.54 gives 215 and 21.55 gives 216, and -0.04 gives 0. Results
// beyond a signed 16-bit register stop at its ends: 5000.0 would be 50000 and becomes 32767
// instead of wrapping to a negative number.
TEST(ModbusMap, TemperatureTenthsAreRoundedAndHeldInSixteenBits) {
  EXPECT_EQ(TemperatureTenths(21.54), 215);
  EXPECT_EQ(TemperatureTenths(21.55), 216);
  EXPECT_EQ(TemperatureTenths(-0.04), 0);
  EXPECT_EQ(TemperatureTenths(-55.0), -550);
  EXPECT_EQ(TemperatureTenths(5000.0), 32767);
  EXPECT_EQ(TemperatureTenths(-5000.0), -32768);
}

// Update returns the picture to serve. A default picture counts as not valid: it yields null while
// nothing is held, and afterwards leaves the held one in place.
TEST(ModbusMap, HeldModuleIsTheLastValidPicture) {
  TModbusHeldModule held;
  EXPECT_EQ(held.Update(std::make_shared<TModulePicture>()), nullptr);
  const auto first = Module();
  EXPECT_EQ(held.Update(first), first);
  EXPECT_EQ(held.Update(std::make_shared<TModulePicture>()), first);
  // Same contents as the first but another object. Shared pointers compare by address, so the next
  // check proves that a newer valid picture really replaces the old one.
  const auto second = Module();
  EXPECT_EQ(held.Update(second), second);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline removes the "\n", so the "\r" left at the end shows that rows end in CRLF; it is cut
    // off before the row is stored. EXPECT is needed here because ASSERT works only in functions
    // returning void.
    EXPECT_EQ(line.back(), '\r');
    lines.push_back(line.substr(0, line.size() - 1));
  }
  return lines;
}

// Rows are picked by position: the header is 0, inputs start at 1, coils at 9, counters at 15,
// then temperature 23, status 24, pulses from 25 and the clear register at 31. The size is
// asserted first because the indexing relies on it.
TEST(ModbusMapCsv, OneRowPerValueWithTheModulesNames) {
  const auto module = Module();
  const std::vector<std::string> lines = Lines(ModbusMapCsv(module.get(), false));
  // Header, 8 inputs, 6 coils, 8 counters, temperature, status, 6 pulses, clear.
  ASSERT_EQ(lines.size(), 1u + 8 + 6 + 8 + 2 + 6 + 1);
  EXPECT_EQ(lines[0], "table,address,reference,type,access,name,description");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // description free. The reference is the table's base plus the address plus 1, here 10000 + 0 +
  // 1, and quotes inside the name are doubled.
  EXPECT_EQ(lines[1].rfind("discrete_input,0,10001,bool,read,\"Door \"\"A\"\", hall\",", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("discrete_input,1,10002,bool,read,\"Input 2\",", 0), 0u) << lines[2];
  EXPECT_EQ(lines[9].rfind("coil,0,1,bool,read-write,\"Output 1\",", 0), 0u) << lines[9];
  // The second counter has address 2, not 1, because each uint32 takes two registers.
  EXPECT_EQ(lines[16].rfind("input_register,2,30003,uint32,read,\"Counter 2\",", 0), 0u) << lines[16];
  EXPECT_EQ(lines[23].rfind("input_register,1000,31001,int16,read,\"Temperature\",", 0), 0u) << lines[23];
  EXPECT_NE(lines[23].find("tenths of a degree C"), std::string::npos);
  EXPECT_EQ(lines[24].rfind("input_register,1001,31002,uint16,read,\"Status\",", 0), 0u) << lines[24];
  EXPECT_EQ(lines[25].rfind("holding_register,0,40001,uint16,read-write,\"Pulse 1\",", 0), 0u) << lines[25];
  EXPECT_EQ(lines[31].rfind("holding_register,1000,41001,uint16,write,\"Clear counter\",", 0), 0u) << lines[31];
  EXPECT_NE(lines[31].find("(1..8)"), std::string::npos);

  // The read-only list is one row shorter and its coils are marked "read" instead of "read-write";
  // the rows before the first coil keep their places.
  const std::vector<std::string> readOnly = Lines(ModbusMapCsv(module.get(), true));
  EXPECT_EQ(readOnly.size(), lines.size() - 1);
  EXPECT_EQ(readOnly[9].rfind("coil,0,1,bool,read,", 0), 0u) << readOnly[9];

  // Before a module was read: the fixed registers.
  const std::vector<std::string> none = Lines(ModbusMapCsv(nullptr, false));
  // The header plus three fixed registers, starting with the input register at 1000.
  ASSERT_EQ(none.size(), 4u);
  EXPECT_EQ(none[1].rfind("input_register,1000,", 0), 0u);
}

}  // namespace
