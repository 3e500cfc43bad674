/*
 * Checks the two steps that turn received bytes into a request. FindModbusFrame first tells from
 * the header whether a whole frame is there, more bytes are needed or the stream is not Modbus;
 * DecodeModbusRequest then takes exactly one such frame and yields the fields or an exception
 * code. Both tests run over tables of frames written as hex text, which HexBytes turns into bytes.
 */
#include "modbus/uModbusRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/uTestBytes.h"

using namespace tarvo::modbus;

namespace {

// A view without a copy, so the string must outlive the span; the callers below keep theirs in a
// named variable.
std::span<const std::uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

struct FrameCase {
  const char* bytes;
  TFrameResult result;
  std::size_t length;  // of the frame found
};

// The header is transaction, protocol and length, two bytes each, and the length counts what
// follows it. A length of 6 therefore makes a frame of 6 + 6 = 12 bytes. The upper bound is 0xFE =
// 254, one unit byte and a PDU of 253, so 0xFE waits for more and 0xFF is refused as soon as it is
// read.
const FrameCase kFrameCases[] = {
    {"", TFrameResult::More, 0},
    {"00 01 00", TFrameResult::More, 0},
    {"00 01 00 00 00", TFrameResult::More, 0},
    {"00 01 00 00 00 06 01 04 00 00", TFrameResult::More, 0},
    {"00 01 00 00 00 06 01 04 00 00 00 02", TFrameResult::Frame, 12},
    // The next request's first bytes behind the frame stay for later.
    {"00 01 00 00 00 06 01 04 00 00 00 02 00 02 00", TFrameResult::Frame, 12},
    // Protocol id not 0: told at its first byte.
    {"00 01 01", TFrameResult::Garbage, 0},
    {"12 34 00 07", TFrameResult::Garbage, 0},
    // A length without a function code, and one beyond the longest PDU.
    {"00 01 00 00 00 01 01", TFrameResult::Garbage, 0},
    {"00 01 00 00 00 00", TFrameResult::Garbage, 0},
    {"00 01 00 00 00 FF", TFrameResult::Garbage, 0},
    {"00 01 00 00 00 FE", TFrameResult::More, 0},
};

TEST(ModbusRequest, FramesByTheHeaderLength) {
  for (const auto& c : kFrameCases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = HexBytes(c.bytes);
    std::size_t length = 0;
    EXPECT_EQ(FindModbusFrame(Span(bytes), length), c.result);
    if (c.result == TFrameResult::Frame) {
      EXPECT_EQ(length, c.length);
    }
  }
  // Another protocol on the port.
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t length = 0;
  // "GE" passes as a transaction number, but the "T" stands where the protocol id must be 0.
  EXPECT_EQ(FindModbusFrame(Span(http), length), TFrameResult::Garbage);
}

// When an exception is expected, address, count and values are not compared, so those columns
// carry no weight in such rows.
struct DecodeCase {
  const char* frame;
  std::uint8_t function;
  std::uint16_t address, count;
  const char* values;  // bits as 0/1 characters, or registers as hex words
  TModbusException exception;
};

// Each frame has transaction 7, unit 0x11 and a header length that matches its bytes, so a refusal
// comes from decoding and not from framing. Write frames must agree three ways: ten coils need a
// byte count of 2 and two bytes present. CD 01 is read from the low bit up, CD giving 10110011 and
// 01 giving the last two, 10. A single coil takes just FF 00 or 00 00.
const DecodeCase kDecodeCases[] = {
    {"00 07 00 00 00 06 11 02 00 03 00 05", FcReadDiscreteInputs, 3, 5, "", ExNone},
    {"00 07 00 00 00 06 11 01 00 00 07 D0", FcReadCoils, 0, 2000, "", ExNone},
    {"00 07 00 00 00 06 11 01 00 00 07 D1", FcReadCoils, 0, 2001, "", ExIllegalDataValue},
    {"00 07 00 00 00 06 11 04 03 E8 00 02", FcReadInputRegisters, 1000, 2, "", ExNone},
    {"00 07 00 00 00 06 11 03 00 00 00 7E", FcReadHoldingRegisters, 0, 126, "", ExIllegalDataValue},
    {"00 07 00 00 00 06 11 04 00 00 00 00", FcReadInputRegisters, 0, 0, "", ExIllegalDataValue},
    // A read with a byte too many or too few.
    {"00 07 00 00 00 07 11 04 00 00 00 01 00", FcReadInputRegisters, 0, 0, "", ExIllegalDataValue},
    {"00 07 00 00 00 05 11 04 00 00 00", FcReadInputRegisters, 0, 0, "", ExIllegalDataValue},
    {"00 07 00 00 00 06 11 05 00 02 FF 00", FcWriteSingleCoil, 2, 1, "1", ExNone},
    {"00 07 00 00 00 06 11 05 00 02 00 00", FcWriteSingleCoil, 2, 1, "0", ExNone},
    {"00 07 00 00 00 06 11 05 00 02 00 01", FcWriteSingleCoil, 2, 1, "", ExIllegalDataValue},
    {"00 07 00 00 00 06 11 06 03 E8 00 02", FcWriteSingleRegister, 1000, 1, "0002", ExNone},
    // Ten coils in two bytes, low bit first.
    {"00 07 00 00 00 09 11 0F 00 01 00 0A 02 CD 01", FcWriteMultipleCoils, 1, 10, "1011001110", ExNone},
    {"00 07 00 00 00 09 11 0F 00 01 00 0A 01 CD 01", FcWriteMultipleCoils, 1, 10, "", ExIllegalDataValue},
    {"00 07 00 00 00 08 11 0F 00 01 00 0A 02 CD", FcWriteMultipleCoils, 1, 10, "", ExIllegalDataValue},
    {"00 07 00 00 00 0B 11 10 00 00 00 02 04 00 05 01 00", FcWriteMultipleRegisters, 0, 2, "0005 0100", ExNone},
    {"00 07 00 00 00 0B 11 10 00 00 00 02 03 00 05 01 00", FcWriteMultipleRegisters, 0, 2, "", ExIllegalDataValue},
    {"00 07 00 00 00 09 11 10 00 00 00 02 04 00 05", FcWriteMultipleRegisters, 0, 2, "", ExIllegalDataValue},
    {"00 07 00 00 00 0B 11 10 00 00 00 00 00 00 05 01 00", FcWriteMultipleRegisters, 0, 0, "", ExIllegalDataValue},
    // Functions the gateway does not serve.
    {"00 07 00 00 00 02 11 07", 0x07, 0, 0, "", ExIllegalFunction},
    {"00 07 00 00 00 05 11 2B 0E 01 00", 0x2B, 0, 0, "", ExIllegalFunction},
    {"00 07 00 00 00 0D 11 17 00 00 00 01 00 00 00 01 02 00 01", 0x17, 0, 0, "", ExIllegalFunction},
};

TEST(ModbusRequest, DecodesOrNamesTheException) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.frame);
    const std::string frame = HexBytes(c.frame);
    std::size_t length = 0;
    ASSERT_EQ(FindModbusFrame(Span(frame), length), TFrameResult::Frame);
    // Guards the table itself: a row whose header length disagrees with its bytes stops here
    // instead of testing something else.
    ASSERT_EQ(length, frame.size());
    const TModbusRequest r = DecodeModbusRequest(Span(frame));
    // Checked for refused requests too, because a Modbus exception reply repeats the transaction,
    // unit and function of its request.
    EXPECT_EQ(r.Transaction, 7);
    EXPECT_EQ(r.Unit, 0x11);
    EXPECT_EQ(r.Function, c.function);
    EXPECT_EQ(r.Exception, c.exception);
    if (c.exception != ExNone) continue;
    EXPECT_EQ(r.Address, c.address);
    EXPECT_EQ(r.Count, c.count);
    const std::string values = c.values;
    if (r.Function == FcWriteSingleCoil || r.Function == FcWriteMultipleCoils) {
      std::string bits;
      // Bits are listed from the first coil on, so the text reads in address order.
      for (bool b : r.Bits) bits += b ? '1' : '0';
      EXPECT_EQ(bits, values);
    } else if (r.IsWrite()) {
      const std::string bytes = HexBytes(values);
      std::vector<std::uint16_t> words;
      // Joins bytes high first, so "0005 0100" becomes 0x0005 and 0x0100. The casts to uint8_t
      // keep a byte of 0x80 or more from being sign-extended where char is signed, and i + 1 <
      // size() holds for an empty string without underflow.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[i]) << 8) |
                                                   static_cast<std::uint8_t>(bytes[i + 1])));
      EXPECT_EQ(r.Registers, words);
    } else {
      // A read carries no values, so both lists must stay empty.
      EXPECT_TRUE(r.Bits.empty() && r.Registers.empty());
    }
  }
}

}  // namespace
