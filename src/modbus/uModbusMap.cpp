// The register map: address checks, values, write commands and the CSV document.
#include "modbus/uModbusMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvo::modbus {

namespace {

// The module's sizes; all 0 without a module.
struct TShape {
  int Inputs = 0;
  int Outputs = 0;
  // Counted in counters, not registers: each one takes two input registers.
  int Counters = 0;
};

// Takes the smaller of the configuration's and the picture's size, so an index below it is good in
// both lists. Counters are capped so that their register pairs stay within CounterRegisterCount.
TShape ShapeOf(const TModulePicture* module) {
  if (module == nullptr) return {};
  TShape s;
  s.Inputs = static_cast<int>(std::min(module->Configuration->Inputs.size(), module->Inputs.size()));
  s.Outputs = static_cast<int>(std::min(module->Configuration->Outputs.size(), module->Outputs.size()));
  s.Counters = static_cast<int>(std::min<std::size_t>(module->Counters.size(), CounterRegisterCount / 2));
  return s;
}

// [address, address + count) lies within [0, size).
bool Within(const TModbusRequest& r, int size) { return r.Address + r.Count <= size; }
// ... within [from, to].
bool Within(const TModbusRequest& r, int from, int to) { return r.Address >= from && r.Address + r.Count - 1 <= to; }

TXMLCommandParams Command(std::initializer_list<std::pair<const std::string, std::string>> items) {
  return TXMLCommandParams(items);
}

// Outputs are numbered from 1 in commands, while coil addresses start at 0; callers add the 1.
TXMLCommandParams Switch(int output, bool on) {
  return Command({{"type", on ? "s" : "r"}, {"id", std::to_string(output)}});
}

// A pulse goes away from the output's rest level and back: a pulse-mode output rests at
// its mode's bit 0 (PulseBit0Inverted: bit 0 clear, resting off), a plain output off.
TXMLCommandParams Pulse(const TModulePicture& module, int output, int length) {
  const auto& o = module.Configuration->Outputs[static_cast<std::size_t>(output - 1)];
  // A plain output and an inverted pulse-mode output rest off and are pulsed with pt 1; a
  // pulse-mode output that is not inverted rests on and gets pt 0.
  const bool level = !o.PulseMode || o.PulseBit0Inverted;
  return Command({{"type", "p"}, {"id", std::to_string(output)}, {"pt", level ? "1" : "0"},
                  {"len", std::to_string(length)}});
}

TModbusWritePlan Refused(TModbusException e) {
  TModbusWritePlan p;
  p.Exception = e;
  return p;
}

// Each field is quoted and inner quotes are doubled, so a name may hold commas, quotes or line
// breaks: Pump "A" becomes "Pump ""A""".
void CsvField(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void CsvRow(std::string& out, const char* table, int address, int referenceBase, const char* type,
            const char* access, const std::string& name, const std::string& description) {
  out += table;
  // The reference number counts from 1 above the table's base: address 0 with base 40000 gives
  // 40001.
  out += ',' + std::to_string(address) + ',' + std::to_string(referenceBase + address + 1) + ',' + type + ',' +
         access + ',';
  CsvField(out, name);
  out += ',';
  CsvField(out, description);
  out += "\r\n";
}

std::string Named(const std::string& name, const std::string& fallback) { return name.empty() ? fallback : name; }

const char* UnitName(std::uint8_t units) {
  switch (units) {
    case 1: return "F";
    case 2: return "K";
    default: return "C";
  }
}

}  // namespace

// A null or invalid picture does not replace the held one, so reads still find the last known
// module after the link is lost. The lock is needed because the loop threads and the map document
// all call this.
std::shared_ptr<const TModulePicture> TModbusHeldModule::Update(const std::shared_ptr<const TModulePicture>& now) {
  std::lock_guard<std::mutex> g(FMutex);
  if (now && now->Valid) FModule = now;
  return FModule;
}

// Without a thermometer, a current reading or the limit check (low byte of Enabled) there is no
// alarm.
bool ThermometerAlarm(const TModulePicture& p) {
  if (!p.HasThermometer() || !p.TemperatureCurrent()) return false;
  const auto& t = p.Configuration->Thermometers[0];
  if ((t.Enabled & 0xFF) == 0) return false;
  // Compared in whole tenths, as the limits are, and a value equal to a limit raises no alarm.
  // With High at 250, 25.04 rounds to 250 and is quiet, while 25.06 rounds to 251 and alarms.
  const int tenths = TemperatureTenths(p.Temperature);
  return tenths > t.High || tenths < t.Low;
}

// Rounds to the nearest tenth, so 21.37 gives 214, and holds values at the ends of the range,
// since converting a double that does not fit is undefined: 4000.0 would be 40000 and gives 32767.
std::int16_t TemperatureTenths(double value) {
  const double tenths = std::round(value * 10.0);
  // Written as a negation because every comparison with NaN is false; NaN therefore ends here and
  // not in the cast.
  if (!(tenths >= -32768.0)) return -32768;  // also NaN
  if (tenths > 32767.0) return 32767;
  return static_cast<std::int16_t>(tenths);
}

// Until the picture is valid the link bit is the one bit that can be set; the others need data
// from the module.
std::uint16_t ModbusStatusWord(const TModulePicture& now, bool online) {
  std::uint16_t status = online ? ModbusStatusLinkOnline : 0;
  if (!now.Valid) return status;
  if (online && now.InputsCurrent() && now.OutputsCurrent() && now.CountersCurrent())
    status |= ModbusStatusDataCurrent;
  if (!now.HasThermometer() || !now.TemperatureCurrent()) status |= ModbusStatusThermometerFault;
  if (ThermometerAlarm(now)) status |= ModbusStatusAlarm;
  return status;
}

// Decides by the module's real sizes whether a read may go to the mapping. The whole range must
// lie in one table: with 4 counters, registers 0 to 7 exist, so address 6 with count 2 passes and
// address 7 with count 2 is an illegal address.
TModbusException CheckModbusRead(const TModbusRequest& r, const TModulePicture* module) {
  const TShape s = ShapeOf(module);
  // The module's tables: missing ones are "no module yet" within their largest extent.
  auto table = [&](int size, int extent) {
    if (Within(r, size)) return ExNone;
    return module == nullptr && Within(r, extent) ? ExGatewayTargetFailed : ExIllegalDataAddress;
  };
  switch (r.Function) {
    case FcReadDiscreteInputs: return module == nullptr ? ExGatewayTargetFailed : table(s.Inputs, s.Inputs);
    case FcReadCoils: return module == nullptr ? ExGatewayTargetFailed : table(s.Outputs, s.Outputs);
    case FcReadInputRegisters:
      // Temperature and status can be read singly or together. They come before the counter check
      // because they lie beyond that table, and they are answered even without a module.
      if (Within(r, TemperatureRegister, StatusRegister)) return ExNone;
      return table(2 * s.Counters, CounterRegisterCount);
    case FcReadHoldingRegisters:
      // This register can be read without a module too; the mapping holds 0 there.
      if (Within(r, ClearCounterRegister, ClearCounterRegister)) return ExNone;
      return module == nullptr ? ExGatewayTargetFailed : table(s.Outputs, s.Outputs);
    default: return ExIllegalFunction;
  }
}

// Checks the whole request and turns it into commands without sending any, so a refused request
// has switched nothing.
TModbusWritePlan PlanModbusWrite(const TModbusRequest& r, const TModulePicture* module) {
  // Nothing is known of the outputs and counters before the module was read.
  if (module == nullptr) return Refused(ExGatewayTargetFailed);
  const TShape s = ShapeOf(module);
  TModbusWritePlan plan;
  switch (r.Function) {
    case FcWriteSingleCoil:
    case FcWriteMultipleCoils: {
      if (!Within(r, s.Outputs)) return Refused(ExIllegalDataAddress);
      // Having passed the range check, a count equal to the number of outputs means the write
      // starts at address 0.
      if (r.Count == s.Outputs && r.Count > 1) {
        // Every output in one command.
        std::string states;
        // The first character stands for output 1: on, off, on, on gives "1011".
        for (bool on : r.Bits) states += on ? '1' : '0';
        plan.Commands.push_back(Command({{"type", "A"}, {"sts", states}}));
      } else {
        // Otherwise one command per coil: address 2 with two bits switches outputs 3 and 4.
        for (std::size_t i = 0; i < r.Bits.size(); ++i)
          plan.Commands.push_back(Switch(r.Address + static_cast<int>(i) + 1, r.Bits[i]));
      }
      return plan;
    }
    case FcWriteSingleRegister:
    case FcWriteMultipleRegisters: {
      if (Within(r, ClearCounterRegister, ClearCounterRegister)) {
        // The value written is the counter's number, from 1: writing 3 clears counter 3, while 0
        // or a number above the module's count is an illegal value.
        const int counter = r.Registers[0];
        if (counter < 1 || counter > s.Counters) return Refused(ExIllegalDataValue);
        plan.Commands.push_back(Command({{"type", "c"}, {"id", std::to_string(counter)}}));
        return plan;
      }
      if (!Within(r, s.Outputs)) return Refused(ExIllegalDataAddress);
      // Every length is checked before the first pulse goes out.
      for (std::uint16_t length : r.Registers)
        if (length < 1 || length > MaxPulseLength) return Refused(ExIllegalDataValue);
      // One pulse command per register, and the register's value is the length: 20 written to
      // address 0 pulses output 1 with length 20.
      for (std::size_t i = 0; i < r.Registers.size(); ++i)
        plan.Commands.push_back(Pulse(*module, r.Address + static_cast<int>(i) + 1, r.Registers[i]));
      return plan;
    }
    default: return Refused(ExIllegalFunction);
  }
}

// The caller owns the mapping and frees it with modbus_mapping_free; libmodbus returns null when
// it cannot allocate. The sizes count from address 0, hence the + 1 after the last register.
modbus_mapping_t* NewModbusMapping() {
  // Coils and holding registers as many as outputs can be (127), discrete inputs as
  // inputs (64); registers up to the fixed ones at 1000 and 1001.
  return modbus_mapping_new_start_address(0, 128, 0, 64, 0, ClearCounterRegister + 1, 0, StatusRegister + 1);
}

void FillModbusMapping(modbus_mapping_t& m, const TModbusView& view) {
  // Everything is cleared first, so values of a larger module, or echoes of a write, do not
  // remain. The bit tables hold one byte per bit.
  std::memset(m.tab_bits, 0, static_cast<std::size_t>(m.nb_bits));
  std::memset(m.tab_input_bits, 0, static_cast<std::size_t>(m.nb_input_bits));
  std::fill_n(m.tab_registers, m.nb_registers, 0);
  std::fill_n(m.tab_input_registers, m.nb_input_registers, 0);
  if (const TModulePicture* p = view.Module.get()) {
    const TShape s = ShapeOf(p);
    for (int i = 0; i < std::min(s.Inputs, m.nb_input_bits); ++i) m.tab_input_bits[i] = p->Inputs[i] ? 1 : 0;
    for (int i = 0; i < std::min(s.Outputs, m.nb_bits); ++i) m.tab_bits[i] = p->Outputs[i] ? 1 : 0;
    for (int k = 0; k < s.Counters; ++k) {
      const std::uint32_t value = p->Counters[static_cast<std::size_t>(k)];
      // High word first: 70000 is stored as 1 and 4464, as 1 * 65536 + 4464.
      m.tab_input_registers[2 * k] = static_cast<std::uint16_t>(value >> 16);
      m.tab_input_registers[2 * k + 1] = static_cast<std::uint16_t>(value & 0xFFFF);
    }
    for (int i = 0; i < std::min(s.Outputs, m.nb_registers); ++i)
      m.tab_registers[i] = p->Configuration->Outputs[static_cast<std::size_t>(i)].PulseLength;
    // Negative values keep their two's complement bits: -5.0 degrees is -50 tenths and is stored
    // as 65486.
    m.tab_input_registers[TemperatureRegister] = static_cast<std::uint16_t>(TemperatureTenths(p->Temperature));
  }
  // Filled without a module as well, and from Now, not from the held module: the tables may show
  // the last valid picture while the status tells how things stand at present.
  m.tab_input_registers[StatusRegister] = ModbusStatusWord(*view.Now, view.Online);
}

// Without a module the tables that depend on its sizes have no rows, and what remains is the fixed
// registers.
std::string ModbusMapCsv(const TModulePicture* module, bool readOnly) {
  std::string out = "table,address,reference,type,access,name,description\r\n";
  const TShape s = ShapeOf(module);
  const char* write = readOnly ? "read" : "read-write";
  for (int i = 0; i < s.Inputs; ++i) {
    const std::string n = std::to_string(i + 1);
    CsvRow(out, "discrete_input", i, 10000, "bool", "read",
           Named(module->Configuration->Inputs[static_cast<std::size_t>(i)].Name, "Input " + n),
           "input " + n + ": 1 on, 0 off");
  }
  for (int i = 0; i < s.Outputs; ++i) {
    const std::string n = std::to_string(i + 1);
    CsvRow(out, "coil", i, 0, "bool", write,
           Named(module->Configuration->Outputs[static_cast<std::size_t>(i)].Name, "Output " + n),
           "output " + n + ": 1 on, 0 off" + (readOnly ? "" : "; a write switches it once the module confirmed"));
  }
  for (int k = 1; k <= s.Counters; ++k) {
    const std::string n = std::to_string(k);
    // Counter 3 takes addresses 4 and 5 and is listed once, under the address of its high word.
    CsvRow(out, "input_register", 2 * k - 2, 30000, "uint32", "read", "Counter " + n,
           "counter of input " + n + ", 32 bits in two registers: high word at " + std::to_string(2 * k - 2) +
               ", low word at " + std::to_string(2 * k - 1));
  }
  // The module is tested here because this row is written even when there is none.
  const std::string unit = module != nullptr ? UnitName(module->Configuration->TemperatureUnits) : "module's unit";
  CsvRow(out, "input_register", TemperatureRegister, 30000, "int16", "read", "Temperature",
         "temperature in tenths of a degree " + unit + ", signed; see status bit 2");
  CsvRow(out, "input_register", StatusRegister, 30000, "uint16", "read", "Status",
         "bit 0 link online; bit 1 data current (online, inputs, outputs and counters read without errors); "
         "bit 2 no temperature reading (no thermometer shown, or its readings failing); "
         "bit 3 temperature alarm (limit check on and the temperature above the upper or below the lower limit)");
  for (int i = 0; i < s.Outputs; ++i) {
    const std::string n = std::to_string(i + 1);
    CsvRow(out, "holding_register", i, 40000, "uint16", write, "Pulse " + n,
           "pulse length of output " + n + " in the module's pulse unit" +
               (readOnly ? "" : "; writing 1..255 pulses the output for that long"));
  }
  // Left out when read-only, as the register has no use but writing. The max keeps the range
  // readable as 1..1 when no counter is known.
  if (!readOnly)
    CsvRow(out, "holding_register", ClearCounterRegister, 40000, "uint16", "write", "Clear counter",
           "writing k clears counter k (1.." + std::to_string(std::max(s.Counters, 1)) + "); reads 0");
  return out;
}

}  // namespace tarvo::modbus
