/*
 * Answers binary requests on behalf of a simulated module, with the model as the only state kept
 * between them. HandlePacket checks the packet and its address, brings the model to the given time
 * and passes the instruction through HandleInstruction to a short-lived THandler. The handler
 * picks the action by instruction code, checks the data, reads or changes the model and returns an
 * acknowledge code with reply bytes, which HandlePacket wraps in a packet. HandleTextQuery is a
 * separate path that answers with identification text.
 */
#include "sim/uSimRequest.h"

#include <algorithm>

#include "protocol/uKorvel97.h"

namespace {

// The cast keeps bytes from 80 hex up positive where char is signed. There is no bounds check, so
// callers test the length first.
std::uint8_t At(std::string_view d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

TSimReply Ok(std::string data = {}) { return {true, SimAckOk, std::move(data)}; }
TSimReply Nak(std::uint8_t code) { return {true, code, {}}; }

void PutBe16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutBe32(std::string& out, std::uint32_t v) {
  PutBe16(out, static_cast<std::uint16_t>(v >> 16));
  PutBe16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Needs i + 1 inside d. Bytes 01 F4 give 1 * 256 + 244 = 500.
std::uint16_t Be16(std::string_view d, std::size_t i) {
  return static_cast<std::uint16_t>((At(d, i) << 8) | At(d, i + 1));
}

// Rounds up to whole bytes: 8 bits need 1, 9 need 2 and 0 need none.
std::size_t BitBytes(int count) { return static_cast<std::size_t>(count + 7) / 8; }

// Bit k-1 of the big-endian number in bits is state k.
bool BitOf(std::string_view bits, int index) {
  // The last byte holds the lowest states. With two bytes, index 9 gives fromEnd 1, which is the
  // first byte, and bit 1 of it; an index past the data reads as false.
  const std::size_t fromEnd = static_cast<std::size_t>(index) / 8;
  if (fromEnd >= bits.size()) return false;
  return (At(bits, bits.size() - 1 - fromEnd) >> (index % 8)) & 1;
}

// Lives for one request and holds a reference to the model, so the model must outlive it. The data
// is checked in full before anything is stored, so a refusal changes nothing but the configuration
// flag, which Handle has already cleared.
class THandler {
 public:
  THandler(TSimModel& model, std::uint64_t nowMs) : M(model), Now(nowMs) {}

  TSimReply Handle(std::uint8_t inst, std::string_view d) {
    // $E4 opens configuration changes for the one request that follows it.
    const bool enabled = M.ConfigurationEnabled;
    // Cleared before the dispatch, so a refused, unknown or unrelated instruction uses up the
    // permission too. The local copy in enabled is what the handlers go by.
    M.ConfigurationEnabled = false;
    switch (inst) {
      case SimInstIdentification: return NoData(d) ? Ok(M.IdentificationText()) : Nak(SimAckBadLength);
      case SimInstCommSettingsRead:
        return NoData(d) ? Ok({static_cast<char>(M.Address), static_cast<char>(M.BaudIndex)})
                         : Nak(SimAckBadLength);
      case SimInstCommSettingsWrite: return CommSettingsWrite(d, enabled);
      case SimInstEnableConfiguration:
        if (!NoData(d)) return Nak(SimAckBadLength);
        M.ConfigurationEnabled = true;
        return Ok();
      case SimInstCommandE3:
        if (!NoData(d)) return Nak(SimAckBadLength);
        ++M.CommandE3Count;
        return Ok();
      case SimInstParameterF1Read:
        return NoData(d) ? Ok(std::string(1, static_cast<char>(M.ParameterF1))) : Nak(SimAckBadLength);
      case SimInstParameterF1Write:
        if (d.size() != 1) return Nak(SimAckBadLength);
        M.ParameterF1 = At(d, 0);
        return Ok();
      case SimInstUserNameRead: return NoData(d) ? Ok(M.UserName) : Nak(SimAckBadLength);
      case SimInstUserNameWrite: return UserNameWrite(d);
      case SimInstParameterFERead:
        return NoData(d) ? Ok(std::string(1, M.ParameterFE ? 1 : 0)) : Nak(SimAckBadLength);
      case SimInstParameterFEWrite:
        if (d.size() != 1) return Nak(SimAckBadLength);
        if (At(d, 0) > 1) return Nak(SimAckBadValue);
        M.ParameterFE = At(d, 0) == 1;
        return Ok();
      case SimInstSerialNumber: return NoData(d) ? SerialNumber() : Nak(SimAckBadLength);
      case SimInstAddressBySerial: return AddressBySerial(d);
      case SimInstProtocolWrite:
        if (d.size() != 1) return Nak(SimAckBadLength);
        // The order of checks decides the code: a wrong length is reported before a missing
        // permission, and that before a bad value.
        if (!enabled) return Nak(SimAckNotEnabled);
        if (At(d, 0) != 1 && At(d, 0) != 2) return Nak(SimAckBadValue);
        M.Protocol = At(d, 0);
        return Ok();
      case SimInstInputsRead: return NoData(d) ? Ok(SimIOBits(M.Inputs)) : Nak(SimAckBadLength);
      case SimInstOutputsRead: return NoData(d) ? Ok(SimIOBits(M.Outputs)) : Nak(SimAckBadLength);
      case SimInstOutputsSet: return OutputsSet(d);
      case SimInstOutputTimed: return OutputTimed(d);
      case SimInstOutputsPulse: return OutputsPulse(d);
      case SimInstCountersRead: return CountersRead(d);
      case SimInstCounterWrite: return CounterWrite(d);
      case SimInstCounterModeWrite: return CounterModeWrite(d);
      case SimInstCounterModeRead: return CounterModeRead(d);
      case SimInstTemperatureRead: return TemperatureRead(d);
      case SimInstThermometerWrite: return ThermometerWrite(d);
      case SimInstThermometerRead: return ThermometerRead(d);
      case SimInstOutputModeWrite: return OutputModeWrite(d);
      case SimInstOutputModeRead:
        if (d.size() != 1) return Nak(SimAckBadLength);
        // Output numbers on the wire start at 1 and the vectors at 0, so this check must come
        // before the index is formed; number 0 would give -1.
        if (!ValidOutput(At(d, 0))) return Nak(SimAckBadValue);
        return Ok({static_cast<char>(M.OutputModeBytes[At(d, 0) - 1]),
                   static_cast<char>(M.OutputPulseLengths[At(d, 0) - 1])});
      case SimInstInputNameWrite: return NameWrite(d, M.InputNames);
      case SimInstOutputNameWrite: return NameWrite(d, M.OutputNames);
      case SimInstInputNameRead: return NameRead(d, M.InputNames);
      case SimInstOutputNameRead: return NameRead(d, M.OutputNames);
      case SimInstInputReportingWrite: return ReportingWrite(d);
      case SimInstInputReportingRead: return ReportingRead(d);
      default: break;
    }
    // What follows came with firmware 3.30.
    if (!M.ModernFirmware()) return Nak(SimAckUnknownInstruction);
    switch (inst) {
      case SimInstThermostatWrite:
        if (d.size() != SimThermostatSize) return Nak(SimAckBadLength);
        if (!ValidOutput(At(d, 0))) return Nak(SimAckBadValue);
        // The record is kept whole with its leading output number, so a later read returns the
        // same bytes that were written.
        M.Thermostats[At(d, 0) - 1] = std::string(d);
        return Ok();
      case SimInstThermostatRead:
        if (d.size() != 1) return Nak(SimAckBadLength);
        if (!ValidOutput(At(d, 0))) return Nak(SimAckBadValue);
        return Ok(M.Thermostats[At(d, 0) - 1]);
      case SimInstUnitsWrite:
        if (d.size() != 2) return Nak(SimAckBadLength);
        if (At(d, 0) != 0 || At(d, 1) > SimUnitKelvin) return Nak(SimAckBadValue);
        M.Thermometer.Units = At(d, 1);
        return Ok();
      case SimInstUnitsRead:
        return NoData(d) ? Ok({0, static_cast<char>(M.Thermometer.Units)}) : Nak(SimAckBadLength);
      case SimInstSamplingWrite:
        if (d.size() != 1) return Nak(SimAckBadLength);
        M.Sampling = At(d, 0);
        return Ok();
      case SimInstSamplingRead:
        return NoData(d) ? Ok(std::string(1, static_cast<char>(M.Sampling))) : Nak(SimAckBadLength);
      default: return Nak(SimAckUnknownInstruction);
    }
  }

 private:
  TSimModel& M;
  std::uint64_t Now;

  static bool NoData(std::string_view d) { return d.empty(); }
  bool ValidOutput(int n) const { return n >= 1 && n <= M.OutputCount(); }
  std::uint64_t Steps(std::uint8_t count) const { return std::uint64_t{count} * M.Config.PulseUnitMs; }

  TSimReply CommSettingsWrite(std::string_view d, bool enabled) {
    if (d.size() != 2) return Nak(SimAckBadLength);
    if (!enabled) return Nak(SimAckNotEnabled);
    if (At(d, 0) == KorvelAdrSpecial || At(d, 1) > SimBaudIndexMax) return Nak(SimAckBadValue);
    M.Address = At(d, 0);
    M.BaudIndex = At(d, 1);
    return Ok();
  }

  TSimReply UserNameWrite(std::string_view d) {
    // A selector byte 0, then the text (with its terminating zero when shorter).
    if (d.empty() || d.size() > 1 + SimUserNameSize) return Nak(SimAckBadLength);
    if (At(d, 0) != 0) return Nak(SimAckBadValue);
    // A lone selector byte gives an empty text, which clears the name to SimUserNameSize zeros.
    std::string name(d.substr(1));
    name.resize(SimUserNameSize, '\0');
    M.UserName = name;
    return Ok();
  }

  TSimReply SerialNumber() const {
    std::string out;
    PutBe16(out, M.Config.ProductNumber);
    PutBe16(out, M.Config.SerialNumber);
    PutBe32(out, M.Config.SerialExtra);
    return Ok(out);
  }

  // Takes the new address, then the product and serial numbers at offsets 1 and 3. Unlike
  // CommSettingsWrite it needs no enabling request, because the matching numbers already single
  // out one module.
  TSimReply AddressBySerial(std::string_view d) {
    if (d.size() != 5) return Nak(SimAckBadLength);
    // Only the module with this product and serial number takes the address; the
    // others on the line keep quiet so the broadcast gets one answer.
    if (Be16(d, 1) != M.Config.ProductNumber || Be16(d, 3) != M.Config.SerialNumber) return {false, 0, {}};
    if (At(d, 0) == KorvelAdrSpecial) return Nak(SimAckBadValue);
    M.Address = At(d, 0);
    return Ok();
  }

  TSimReply OutputsSet(std::string_view d) {
    if (d.empty()) return Nak(SimAckBadLength);
    for (char c : d)
      if (!ValidOutput(static_cast<std::uint8_t>(c) & 0x7F)) return Nak(SimAckBadValue);
    // A second pass, so one bad number leaves all outputs alone. Byte 83 hex switches output 3 on
    // and 03 switches it off; if an output is listed twice, the later byte is applied last.
    for (char c : d) {
      const auto b = static_cast<std::uint8_t>(c);
      M.SetOutput((b & 0x7F) - 1, (b & 0x80) != 0);
    }
    return Ok();
  }

  TSimReply OutputTimed(std::string_view d) {
    // Pairs of (time in pulse units, output number with the state in bit 7).
    if (d.empty() || d.size() % 2 != 0) return Nak(SimAckBadLength);
    for (std::size_t i = 0; i < d.size(); i += 2)
      if (!ValidOutput(At(d, i + 1) & 0x7F)) return Nak(SimAckBadValue);
    for (std::size_t i = 0; i < d.size(); i += 2) {
      // Bytes 05 82 put output 2 on for 5 pulse units and then off. Time 0 sets the level with no
      // return, so 00 82 just switches it on.
      const std::uint8_t timer = At(d, i);
      const int index = (At(d, i + 1) & 0x7F) - 1;
      const bool level = (At(d, i + 1) & 0x80) != 0;
      if (timer == 0)
        M.SetOutput(index, level);
      else
        M.StartPulse(index, level, !level, Steps(timer), Now);
    }
    return Ok();
  }

  TSimReply OutputsPulse(std::string_view d) {
    if (d.empty()) return Nak(SimAckBadLength);
    for (char c : d)
      if (!ValidOutput(static_cast<std::uint8_t>(c))) return Nak(SimAckBadValue);
    for (char c : d) {
      const int index = static_cast<std::uint8_t>(c) - 1;
      // Mode 3 rests on and pulses off, mode 2 rests off and pulses on. In modes 0 and 1 bit 1 is
      // clear, so bit 0 is not looked at.
      const std::uint8_t mode = M.OutputModeBytes[index];
      // In pulse mode bit 0 is the rest level and the pulse goes the other way; a
      // plain output pulses on.
      const bool rest = (mode & 0x02) ? (mode & 0x01) != 0 : false;
      M.StartPulse(index, !rest, rest, Steps(M.OutputPulseLengths[index]), Now);
    }
    return Ok();
  }

  TSimReply CountersRead(std::string_view d) {
    if (d.size() != 1) return Nak(SimAckBadLength);
    // Bit 7 asks for clearing, bits 0-5 pick a counter, with 0 for all, and bit 6 must be clear.
    // 82 hex gives index 2, so the loop runs for i = 1 alone, returns counter 2 and zeroes it.
    const std::uint8_t sel = At(d, 0);
    const bool clear = (sel & 0x80) != 0;
    const int index = sel & 0x3F;
    if ((sel & 0x40) || index > M.CounterCount()) return Nak(SimAckBadValue);
    const int first = index == 0 ? 0 : index - 1;
    const int last = index == 0 ? M.CounterCount() : index;
    std::string out(1, static_cast<char>(SimCounterBits));
    for (int i = first; i < last; ++i) {
      PutBe32(out, M.Counters[i]);
      if (clear) M.Counters[i] = 0;
    }
    return Ok(out);
  }

  // Number 0 writes to all counters, so data 00 01 F4 sets each of them to 500. The value sent has
  // 16 bits, although CountersRead returns 32.
  TSimReply CounterWrite(std::string_view d) {
    if (d.size() != 3) return Nak(SimAckBadLength);
    const int index = At(d, 0);
    if (index > M.CounterCount()) return Nak(SimAckBadValue);  // also catches bits 6-7
    const std::uint16_t value = Be16(d, 1);
    for (int i = 0; i < M.CounterCount(); ++i)
      if (index == 0 || i == index - 1) M.Counters[i] = value;
    return Ok();
  }

  // Bits 0-5 name the counter, with 0 for all, and bits 6-7 are the mode, stored without shifting.
  // With two or more counters, bytes 40 82 give them all mode 40 hex and then counter 2 mode 80
  // hex, because later bytes override earlier ones.
  TSimReply CounterModeWrite(std::string_view d) {
    if (d.empty()) return Nak(SimAckBadLength);
    for (char c : d)
      if ((static_cast<std::uint8_t>(c) & 0x3F) > M.CounterCount()) return Nak(SimAckBadValue);
    for (char c : d) {
      const auto b = static_cast<std::uint8_t>(c);
      const int index = b & 0x3F;
      for (int i = 0; i < M.CounterCount(); ++i)
        if (index == 0 || i == index - 1) M.CounterModes[i] = b & 0xC0;
    }
    return Ok();
  }

  // An entry joins number and mode in the byte layout that CounterModeWrite takes: counter 2 with
  // mode 80 hex is returned as 82. Number 0 lists all counters.
  TSimReply CounterModeRead(std::string_view d) {
    if (d.size() != 1) return Nak(SimAckBadLength);
    const int index = At(d, 0);
    if (index > M.CounterCount()) return Nak(SimAckBadValue);
    std::string out;
    for (int i = 0; i < M.CounterCount(); ++i)
      if (index == 0 || i == index - 1) out.push_back(static_cast<char>((i + 1) | M.CounterModes[i]));
    return Ok(out);
  }

  TSimReply TemperatureRead(std::string_view d) {
    if (d.size() != 1) return Nak(SimAckBadLength);
    if (At(d, 0) != 1) return Nak(SimAckBadValue);
    if (!M.Thermometer.Present || M.Thermometer.Fault) return Nak(SimAckUnavailable);
    std::string out(1, '\0');  // status byte: reading good
    PutBe16(out, static_cast<std::uint16_t>(M.ReportedTemperature()));
    return Ok(out);
  }

  TSimReply ThermometerWrite(std::string_view d) {
    // Sensor number 1, then numbered fields: 1 enabled (1 byte), 2 high limit,
    // 3 low limit, 4 sound (2 bytes each).
    if (!M.Thermometer.Present) return Nak(SimAckUnavailable);
    if (d.empty()) return Nak(SimAckBadLength);
    if (At(d, 0) != 1) return Nak(SimAckBadValue);
    // Fields are applied to a copy, so an error in a later field drops the earlier ones as well.
    // Data 01 02 01 F4 03 FF 9C moves i from 1 to 4 to 7 and sets the high limit to 500 and the
    // low limit to -100; fields left out keep their values.
    TSimThermometer t = M.Thermometer;
    for (std::size_t i = 1; i < d.size();) {
      const std::uint8_t field = At(d, i);
      const std::size_t size = field == 1 ? 1 : 2;
      if (field < 1 || field > 4) return Nak(SimAckBadValue);
      // Keeps the reads below inside the data when the last field is cut short.
      if (i + 1 + size > d.size()) return Nak(SimAckBadLength);
      const auto v = static_cast<std::int16_t>(size == 1 ? At(d, i + 1) : Be16(d, i + 1));
      switch (field) {
        case 1: t.Enabled = static_cast<std::uint8_t>(v); break;
        case 2: t.LimitHigh = v; break;
        case 3: t.LimitLow = v; break;
        default: t.Sound = v; break;
      }
      i += 1 + size;
    }
    M.Thermometer = t;
    return Ok();
  }

  TSimReply ThermometerRead(std::string_view d) {
    if (d.size() != 1) return Nak(SimAckBadLength);
    if (At(d, 0) != 1) return Nak(SimAckBadValue);
    if (!M.Thermometer.Present) return Nak(SimAckUnavailable);
    // Sensor number, then fields 1..6 at offsets 1, 3, 6, 9, 12 and 23: enabled, high
    // limit, low limit, sound, the sensor's code (10 bytes) and 10 reserved bytes.
    std::string out{1, 1, static_cast<char>(M.Thermometer.Enabled), 2};
    PutBe16(out, static_cast<std::uint16_t>(M.Thermometer.LimitHigh));
    out.push_back(3);
    PutBe16(out, static_cast<std::uint16_t>(M.Thermometer.LimitLow));
    out.push_back(4);
    PutBe16(out, static_cast<std::uint16_t>(M.Thermometer.Sound));
    out.push_back(5);
    std::string code{0x28};  // family byte of the sensor, then its number
    PutBe16(code, M.Config.ProductNumber);
    PutBe16(code, M.Config.SerialNumber);
    // Five bytes are filled so far; zeros bring the code to its fixed 10, so that field 6 lands at
    // offset 23.
    code.resize(10, '\0');
    out += code;
    out.push_back(6);
    out.append(10, '\0');
    return Ok(out);
  }

  TSimReply OutputModeWrite(std::string_view d) {
    if (d.size() != 3) return Nak(SimAckBadLength);
    if (!ValidOutput(At(d, 0)) || At(d, 1) > 3) return Nak(SimAckBadValue);
    M.OutputModeBytes[At(d, 0) - 1] = At(d, 1);
    M.OutputPulseLengths[At(d, 0) - 1] = At(d, 2);
    return Ok();
  }

  // Shared by inputs and outputs; Handle passes the list. The text must have exactly SimNameSize
  // bytes and is stored as sent, padding included, so NameRead returns it unchanged.
  static TSimReply NameWrite(std::string_view d, std::vector<std::string>& names) {
    if (d.size() != 1 + SimNameSize) return Nak(SimAckBadLength);
    const int n = At(d, 0);
    if (n < 1 || n > static_cast<int>(names.size())) return Nak(SimAckBadValue);
    names[n - 1] = std::string(d.substr(1));
    return Ok();
  }

  static TSimReply NameRead(std::string_view d, const std::vector<std::string>& names) {
    if (d.size() != 1) return Nak(SimAckBadLength);
    const int n = At(d, 0);
    if (n < 1 || n > static_cast<int>(names.size())) return Nak(SimAckBadValue);
    return Ok(names[n - 1]);
  }

  TSimReply ReportingWrite(std::string_view d) {
    // The flag alone, or (newer firmware) the flag and the per-input mask.
    const std::size_t maskSize = BitBytes(M.InputCount());
    if (d.empty()) return Nak(SimAckBadLength);
    if (d.size() != 1 && (!M.ModernFirmware() || d.size() != 1 + maskSize)) return Nak(SimAckBadLength);
    M.ReportEnabled = At(d, 0) != 0;
    if (d.size() > 1)
      for (int i = 0; i < M.InputCount(); ++i) M.ReportMask[i] = BitOf(d.substr(1), i);
    return Ok();
  }

  TSimReply ReportingRead(std::string_view d) const {
    if (!NoData(d)) return Nak(SimAckBadLength);
    std::string out(1, M.ReportEnabled ? SimReportEnabledChar : SimReportDisabledChar);
    if (M.ModernFirmware()) out += SimIOBits(M.ReportMask);
    return Ok(out);
  }
};

}  // namespace

// The reverse of BitOf. Ten states with the first and tenth set give 02 01: state 0 goes to bit 0
// of the last byte, state 9 to bit 1 of the byte before it. An empty list gives an empty string.
std::string SimIOBits(const std::vector<bool>& states) {
  const int n = static_cast<int>(states.size());
  std::string out(BitBytes(n), '\0');
  for (int i = 0; i < n; ++i)
    if (states[i]) out[out.size() - 1 - i / 8] = static_cast<char>(out[out.size() - 1 - i / 8] | (1 << (i % 8)));
  return out;
}

// Runs an instruction without checking an address or advancing the model's time; a caller other
// than HandlePacket must see to both.
TSimReply HandleInstruction(TSimModel& model, std::uint8_t inst, std::string_view data, std::uint64_t nowMs) {
  return THandler(model, nowMs).Handle(inst, data);
}

TSimPacketResult HandlePacket(TSimModel& model, std::string_view packet, std::uint64_t nowMs) {
  TSimPacketResult result;
  if (CheckPacket97(packet) != Korvel97Ok) return result;
  const TKorvelFormat97 request = ParsePacket97(packet);
  result.Inst = request.Inst;
  // Requests for other addresses leave before Handle runs, so they do not use up an open
  // configuration permission.
  if (request.Adr != model.Address && request.Adr != KorvelAdrUniversal) {
    result.Kind = TSimPacketResult::TKind::Ignored;
    return result;
  }
  const std::uint8_t replyAdr = model.Address;  // an address change answers from the old one
  // Comes before the instruction, which so meets the model as it stands at nowMs.
  model.AdvanceTime(nowMs);
  const TSimReply reply = HandleInstruction(model, request.Inst, request.Data, nowMs);
  if (!reply.Answer) {
    result.Kind = TSimPacketResult::TKind::Silent;
    return result;
  }
  result.Kind = TSimPacketResult::TKind::Answered;
  // The request's signature goes back in the reply, which lets the sender pair the two.
  result.Reply = BuildPacket97(replyAdr, request.Sig, reply.Ack, reply.Data);
  return result;
}

// Answers only while protocol 1 is selected. The character $ matches any address; other characters
// are compared as the raw address byte. The model is const, so a query can't use up a
// configuration permission.
std::optional<std::string> HandleTextQuery(const TSimModel& model, char addressChar) {
  if (model.Protocol != 1) return std::nullopt;
  if (addressChar != '$' && static_cast<std::uint8_t>(addressChar) != model.Address) return std::nullopt;
  return model.IdentificationText() + "\r";
}
