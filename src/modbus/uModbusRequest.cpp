// Modbus TCP framing by the MBAP length field, and request decoding.
#include "modbus/uModbusRequest.h"

namespace tarvo::modbus {

namespace {

// Reads two bytes high byte first: bytes 0x01 0x02 give 0x0102, which is 258. There is no bounds
// check, so a caller must know that at + 1 lies inside the span.
std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

// Works from the front of the buffer without consuming anything, so after More the caller passes
// the same bytes again with new ones appended. length is written only when the result is Frame.
TFrameResult FindModbusFrame(std::span<const std::uint8_t> bytes, std::size_t& length) {
  // The protocol id is known after four bytes: garbage is told apart as early as possible.
  if (bytes.size() >= 3 && bytes[2] != 0) return TFrameResult::Garbage;
  if (bytes.size() >= 4 && bytes[3] != 0) return TFrameResult::Garbage;
  // The length field sits in bytes 4 and 5, so it can't be read from fewer than six bytes.
  if (bytes.size() < 6) return TFrameResult::More;
  // The length counts the unit id and the PDU, which holds at least a function code.
  const std::size_t follow = Word(bytes, 4);
  // At least 2 (unit id and function code), at most 254. Being bounded here, total never exceeds
  // MaxFrameLength: 6 + 254 = 260.
  if (follow < 2 || follow > 1 + MaxPduLength) return TFrameResult::Garbage;
  // The length field counts only what follows it, so the six bytes up to its end are added. A read
  // request has follow = 6 and a frame of 12 bytes.
  const std::size_t total = 6 + follow;
  if (bytes.size() < total) return TFrameResult::More;
  length = total;
  return TFrameResult::Frame;
}

TModbusRequest DecodeModbusRequest(std::span<const std::uint8_t> frame) {
  TModbusRequest r;
  // Eight bytes are the least that make the reads of frame[6] and frame[7] and the subspan below
  // valid. Every frame FindModbusFrame accepts has them.
  if (frame.size() < MbapHeaderLength + 1) {
    r.Exception = ExIllegalDataValue;
    return r;
  }
  r.Transaction = Word(frame, 0);
  r.Unit = frame[6];
  r.Function = frame[7];
  // The function's data after the function code.
  const std::span<const std::uint8_t> d = frame.subspan(MbapHeaderLength + 1);
  // Returns a copy of r as filled so far, so Transaction, Unit and Function are there for the
  // exception answer.
  auto malformed = [&r] {
    r.Exception = ExIllegalDataValue;
    return r;
  };
  switch (r.Function) {
    case FcReadCoils:
    case FcReadDiscreteInputs:
    case FcReadHoldingRegisters:
    case FcReadInputRegisters: {
      if (d.size() != 4) return malformed();
      r.Address = Word(d, 0);
      r.Count = Word(d, 2);
      const bool bits = r.Function == FcReadCoils || r.Function == FcReadDiscreteInputs;
      if (r.Count < 1 || r.Count > (bits ? MaxReadBits : MaxReadRegisters)) return malformed();
      return r;
    }
    case FcWriteSingleCoil:
    case FcWriteSingleRegister: {
      if (d.size() != 4) return malformed();
      r.Address = Word(d, 0);
      r.Count = 1;
      r.Registers.push_back(Word(d, 2));
      if (r.Function == FcWriteSingleCoil) {
        // A single coil has just two legal values, 0xFF00 for on and 0x0000 for off; the raw word
        // stays in Registers.
        if (r.Registers[0] != 0xFF00 && r.Registers[0] != 0x0000) return malformed();
        r.Bits.push_back(r.Registers[0] == 0xFF00);
      }
      return r;
    }
    case FcWriteMultipleCoils: {
      if (d.size() < 5) return malformed();
      r.Address = Word(d, 0);
      r.Count = Word(d, 2);
      const std::size_t bytes = d[4];
      // Bits are packed eight to a byte and rounded up: 10 coils need (10 + 7) / 8 = 2 bytes. The
      // count, the byte count and the real data size must all agree, which keeps the unpacking
      // below in bounds.
      if (r.Count < 1 || r.Count > MaxWriteBits || bytes != (r.Count + 7u) / 8u || d.size() != 5 + bytes)
        return malformed();
      r.Bits.reserve(r.Count);
      // The lowest bit of each byte comes first: coil i = 9 is bit 1 of d[6].
      for (std::size_t i = 0; i < r.Count; ++i) r.Bits.push_back(((d[5 + i / 8] >> (i % 8)) & 1) != 0);
      return r;
    }
    case FcWriteMultipleRegisters: {
      if (d.size() < 5) return malformed();
      r.Address = Word(d, 0);
      r.Count = Word(d, 2);
      const std::size_t bytes = d[4];
      if (r.Count < 1 || r.Count > MaxWriteRegisters || bytes != 2u * r.Count || d.size() != 5 + bytes)
        return malformed();
      r.Registers.reserve(r.Count);
      // Register i starts at d[5 + 2 * i], so the third one (i = 2) is at d[9] and d[10].
      for (std::size_t i = 0; i < r.Count; ++i) r.Registers.push_back(Word(d, 5 + 2 * i));
      return r;
    }
    default:
      r.Exception = ExIllegalFunction;
      return r;
  }
}

}  // namespace tarvo::modbus
