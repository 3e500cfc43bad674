#pragma once
// Modbus TCP requests as bytes: finding one frame (MBAP header and PDU) at the front of
// a client's byte stream, and decoding a frame into a request with every length and
// count checked. No I/O: bytes in, a frame length or a verdict out, so the gateway's
// connections and the fuzz target share one decoder.
//
// Usage:
//   std::size_t length = 0;
//   switch (FindModbusFrame(buffer, length)) {
//     case TFrameResult::Frame: { TModbusRequest r = DecodeModbusRequest({buffer.data(), length}); ... }
//     case TFrameResult::More: read more bytes;
//     case TFrameResult::Garbage: close the connection (the stream cannot be Modbus TCP);
//   }
//
// Thread rules: pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::modbus {

// MBAP header: transaction (2), protocol 0 (2), length (2), unit id (1).
inline constexpr std::size_t MbapHeaderLength = 7;
// The longest PDU (function code and data) and so the longest frame.
inline constexpr std::size_t MaxPduLength = 253;
inline constexpr std::size_t MaxFrameLength = MbapHeaderLength + MaxPduLength;

// Function codes the gateway serves.
enum TModbusFunction : std::uint8_t {
  FcReadCoils = 0x01,
  FcReadDiscreteInputs = 0x02,
  FcReadHoldingRegisters = 0x03,
  FcReadInputRegisters = 0x04,
  FcWriteSingleCoil = 0x05,
  FcWriteSingleRegister = 0x06,
  FcWriteMultipleCoils = 0x0F,
  FcWriteMultipleRegisters = 0x10,
};

// Exception codes the gateway answers.
enum TModbusException : std::uint8_t {
  ExNone = 0,
  ExIllegalFunction = 0x01,
  ExIllegalDataAddress = 0x02,
  ExIllegalDataValue = 0x03,
  ExServerFailure = 0x04,
  ExGatewayPathUnavailable = 0x0A,
  ExGatewayTargetFailed = 0x0B,
};

// Quantities the protocol allows per request.
inline constexpr std::uint16_t MaxReadBits = 2000;
inline constexpr std::uint16_t MaxReadRegisters = 125;
inline constexpr std::uint16_t MaxWriteBits = 1968;
inline constexpr std::uint16_t MaxWriteRegisters = 123;

enum class TFrameResult {
  Frame,    // a whole frame of `length` bytes is at the front
  More,     // the frame is not complete yet
  Garbage,  // not a Modbus TCP frame (protocol id not 0, length out of range)
};

// Looks at the bytes at the front of a client's stream.
TFrameResult FindModbusFrame(std::span<const std::uint8_t> bytes, std::size_t& length);

// One decoded request. Exception is set when the request is well framed but malformed:
// an unknown function (ExIllegalFunction), or a quantity, byte count or PDU length that
// does not fit the function (ExIllegalDataValue); the other fields are then partial.
struct TModbusRequest {
  std::uint16_t Transaction = 0;
  std::uint8_t Unit = 0;
  std::uint8_t Function = 0;
  std::uint16_t Address = 0;
  std::uint16_t Count = 0;               // values read or written (1 for single writes)
  std::vector<bool> Bits;                // coils written
  std::vector<std::uint16_t> Registers;  // registers written; a single coil: its raw value
  TModbusException Exception = ExNone;

  bool IsWrite() const {
    return Function == FcWriteSingleCoil || Function == FcWriteSingleRegister || Function == FcWriteMultipleCoils ||
           Function == FcWriteMultipleRegisters;
  }
};

// Decodes a frame that FindModbusFrame found (its exact bytes).
TModbusRequest DecodeModbusRequest(std::span<const std::uint8_t> frame);

}  // namespace tarvo::modbus
