#pragma once
// Request handling of the simulated module: one request packet in, the reply packet
// out, with its effect on the model. Pure: no locks, no I/O; time comes in as an
// argument so pulse timers can be tested without waiting.
// Thread rules: none of its own; the caller serialises access to the model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/uSimModel.h"

// Acknowledgement codes the simulated module answers with. They stay below 6
// because the device side takes only such packets for replies.
enum : std::uint8_t {
  SimAckOk = 0,
  SimAckUnknownInstruction = 1,  // instruction not known (or not on this firmware)
  SimAckBadLength = 2,           // data too short, too long or of the wrong shape
  SimAckBadValue = 3,            // an index, number or setting out of range
  SimAckUnavailable = 4,         // no thermometer, or its reading failed
  SimAckNotEnabled = 5,          // configuration change without a preceding $E4
};

// Instruction codes.
enum : std::uint8_t {
  SimInstInputReportingWrite = 0x10,
  SimInstInputReportingRead = 0x11,
  SimInstThermometerWrite = 0x13,
  SimInstThermometerRead = 0x14,
  SimInstThermostatWrite = 0x1A,
  SimInstThermostatRead = 0x1B,
  SimInstUnitsWrite = 0x1C,
  SimInstUnitsRead = 0x1D,
  SimInstOutputsSet = 0x20,
  SimInstOutputTimed = 0x23,
  SimInstOutputsPulse = 0x25,
  SimInstOutputModeWrite = 0x26,
  SimInstOutputNameWrite = 0x2A,
  SimInstInputNameWrite = 0x2B,
  SimInstOutputsRead = 0x30,
  SimInstInputsRead = 0x31,
  SimInstOutputModeRead = 0x36,
  SimInstOutputNameRead = 0x3A,
  SimInstInputNameRead = 0x3B,
  SimInstTemperatureRead = 0x51,
  SimInstCountersRead = 0x60,
  SimInstCounterWrite = 0x61,
  SimInstSamplingWrite = 0x62,
  SimInstSamplingRead = 0x63,
  SimInstCounterModeWrite = 0x6A,
  SimInstCounterModeRead = 0x6B,
  SimInstCommSettingsWrite = 0xE0,
  SimInstParameterF1Write = 0xE1,
  SimInstUserNameWrite = 0xE2,
  SimInstCommandE3 = 0xE3,
  SimInstEnableConfiguration = 0xE4,
  SimInstAddressBySerial = 0xEB,
  SimInstProtocolWrite = 0xED,
  SimInstParameterFEWrite = 0xEE,
  SimInstCommSettingsRead = 0xF0,
  SimInstParameterF1Read = 0xF1,
  SimInstUserNameRead = 0xF2,
  SimInstIdentification = 0xF3,
  SimInstSerialNumber = 0xFA,
  SimInstParameterFERead = 0xFE,
};

inline constexpr std::uint8_t SimInputReportInst = 0x0D;  // spontaneous input report
inline constexpr std::uint8_t SimCounterBits = 32;        // width of one counter value
inline constexpr std::size_t SimMaxRequestData = 255;     // longer requests are not accepted
inline constexpr char SimReportEnabledChar = 'a';
inline constexpr char SimReportDisabledChar = 'n';

// The module's answer to one instruction.
struct TSimReply {
  bool Answer = true;  // false: the module stays silent (a serial-number mismatch)
  std::uint8_t Ack = SimAckOk;
  std::string Data;
};

// Carries out one instruction on the model.
TSimReply HandleInstruction(TSimModel& model, std::uint8_t inst, std::string_view data, std::uint64_t nowMs);

struct TSimPacketResult {
  enum class TKind {
    Invalid,   // failed the packet check: dropped
    Ignored,   // addressed to another module
    Silent,    // handled, but the module does not answer
    Answered,  // Reply holds the reply packet
  };
  TKind Kind = TKind::Invalid;
  std::uint8_t Inst = 0;  // the request's instruction, when it was valid
  std::string Reply;
};

// One request packet: checked, filtered by address, handled, answered from the
// module's address as it was when the request arrived.
TSimPacketResult HandlePacket(TSimModel& model, std::string_view packet, std::uint64_t nowMs);

// The text identity query "*B" + address character + "?" CR; addressChar is '$' for
// any module or the character whose code is the address. The identification text and
// CR when this module answers it.
std::optional<std::string> HandleTextQuery(const TSimModel& model, char addressChar);

// States as an I/O bit string: the last byte holds states 1..8, state 1 in bit 0.
std::string SimIOBits(const std::vector<bool>& states);
