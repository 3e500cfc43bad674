// Fuzz target for the Modbus gateway's request path: a client's byte stream cut into
// frames, each decoded and checked against the register map of a fixed module, as the
// gateway does before anything is answered or sent to the module.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "modbus/uModbusMap.h"
#include "modbus/uModbusRequest.h"

using namespace tarvo::modbus;

static void Require(bool ok) {
  if (!ok) std::abort();
}

// 8 inputs, 6 outputs (one in pulse mode), 8 counters.
static std::shared_ptr<const TModulePicture> Module() {
  auto config = std::make_shared<tarvo::core::DM_TConfigurationData>();
  config->Inputs.resize(8);
  config->Outputs.resize(6);
  config->Outputs[1].PulseMode = true;
  config->Valid = true;
  auto p = std::make_shared<TModulePicture>();
  p->Valid = true;
  p->Configuration = config;
  p->Inputs.assign(8, false);
  p->Outputs.assign(6, false);
  p->Counters.assign(8, 0);
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const TModulePicture> module = Module();
  std::span<const std::uint8_t> stream(data, size);
  while (!stream.empty()) {
    std::size_t length = 0;
    const TFrameResult found = FindModbusFrame(stream, length);
    if (found != TFrameResult::Frame) break;
    // A frame is whole, bounded and taken from the front only.
    Require(length >= MbapHeaderLength + 1 && length <= MaxFrameLength && length <= stream.size());
    const TModbusRequest r = DecodeModbusRequest(stream.first(length));
    if (r.Exception == ExNone) {
      Require(r.Count >= 1);
      if (r.Function == FcWriteMultipleCoils || r.Function == FcWriteSingleCoil) Require(r.Bits.size() == r.Count);
      if (r.Function == FcWriteMultipleRegisters || r.Function == FcWriteSingleRegister)
        Require(r.Registers.size() == r.Count);
      if (r.IsWrite()) {
        const TModbusWritePlan plan = PlanModbusWrite(r, module.get());
        // Nothing is sent for a refused write, and never more commands than values.
        Require(plan.Exception == ExNone ? !plan.Commands.empty() && plan.Commands.size() <= r.Count
                                         : plan.Commands.empty());
      } else {
        const TModbusException e = CheckModbusRead(r, module.get());
        Require(e == ExNone || e == ExIllegalDataAddress);
        // What is read lies in the mapping the gateway answers from.
        if (e == ExNone) Require(r.Address + r.Count <= 1002);
      }
    }
    stream = stream.subspan(length);
  }
  return 0;
}
