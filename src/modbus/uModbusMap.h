#pragma once
// The gateway's register map over a picture of the module: which addresses exist, the
// values a read answers, the /set.xml commands a write becomes, and the map as a CSV
// document for SCADA engineers.
//
//   discrete inputs   0..N-1   inputs 1..N
//   coils             0..M-1   outputs 1..M (written: switched through the command path)
//   input registers   0..119   counter k as 32 bits: high word at 2k-2, low word at 2k-1
//                     1000     temperature in tenths of the module's unit, signed
//                     1001     status bits (ModbusStatus*)
//   holding registers 0..M-1   pulse length of outputs 1..M in the module's unit;
//                              writing a length pulses that output for that long
//                     1000     writing k clears counter k; reads 0
//
// Tables follow the module's last valid picture ("the module"), so a module being
// re-read or a lost link keeps its addresses and last values while the status register
// says they are not current. Before any module was read the tables do not exist yet.
//
// Thread rules: pure functions over immutable pictures, any thread.

#include <modbus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/uCore_ModulePicture.h"
#include "core/uCore_XMLDataControler.h"
#include "modbus/uModbusRequest.h"

namespace tarvo::modbus {

using tarvo::core::TModulePicture;
using tarvo::core::TXMLCommandParams;

inline constexpr std::uint16_t CounterRegisterCount = 120;  // 60 counters of two registers
inline constexpr std::uint16_t TemperatureRegister = 1000;
inline constexpr std::uint16_t StatusRegister = 1001;
inline constexpr std::uint16_t ClearCounterRegister = 1000;
inline constexpr int MaxPulseLength = 255;  // the module's timer is one byte

// Bits of the status register.
enum TModbusStatusBit : std::uint16_t {
  ModbusStatusLinkOnline = 1u << 0,      // the link to the module is online
  ModbusStatusDataCurrent = 1u << 1,     // online, and inputs, outputs and counters read without errors
  ModbusStatusThermometerFault = 1u << 2,  // no temperature reading: no thermometer shown, or readings failing
  ModbusStatusAlarm = 1u << 3,           // the thermometer's limit check is on and the temperature is outside
};

// The module the tables follow: the newest picture while it is valid, else the last
// valid one. Shared by the gateway and its map document.
// Thread rules: any thread.
class TModbusHeldModule {
 public:
  // After seeing `now`: the picture the tables follow (null before the first valid one).
  std::shared_ptr<const TModulePicture> Update(const std::shared_ptr<const TModulePicture>& now);

 private:
  std::mutex FMutex;
  std::shared_ptr<const TModulePicture> FModule;
};

// What requests are answered from.
struct TModbusView {
  std::shared_ptr<const TModulePicture> Module;  // the last valid picture; null before the first
  std::shared_ptr<const TModulePicture> Now;     // the newest picture (never null)
  bool Online = false;                           // the link state is "online"
};

// The status register for the newest picture and link state.
std::uint16_t ModbusStatusWord(const TModulePicture& now, bool online);
// The thermometer's limit check is on and the current temperature is above its upper or
// below its lower limit (as the web page shows the alarm).
bool ThermometerAlarm(const TModulePicture& picture);
// The temperature register: tenths of the module's unit, rounded, held within 16 bits.
std::int16_t TemperatureTenths(double value);

// The check of a read against the map: ExNone, ExIllegalDataAddress outside it, or
// ExGatewayTargetFailed for the module's tables before any module was read.
TModbusException CheckModbusRead(const TModbusRequest& request, const TModulePicture* module);

// A write as commands of the command path, sent in order; or the exception it gets
// before anything is sent (address 02, value 03, no module read yet 0B).
struct TModbusWritePlan {
  std::vector<TXMLCommandParams> Commands;
  TModbusException Exception = ExNone;
};
TModbusWritePlan PlanModbusWrite(const TModbusRequest& request, const TModulePicture* module);

// A libmodbus mapping large enough for every address of the map (it is filled, never
// resized); free with modbus_mapping_free.
modbus_mapping_t* NewModbusMapping();
// Writes the view's values into the mapping; addresses outside the module read 0.
void FillModbusMapping(modbus_mapping_t& mapping, const TModbusView& view);

// The map as CSV (UTF-8, one header line, a row per value): the tables of `module`
// (null: only the fixed registers), with the module's names.
std::string ModbusMapCsv(const TModulePicture* module, bool readOnly);

}  // namespace tarvo::modbus
