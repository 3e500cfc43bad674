#pragma once
// Misbehaviour on demand: which replies to withhold, delay or damage. Pure.
// Thread rules: none of its own; TSimModule keeps the faults under its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How often a fault applies: 0 off, SimFaultAlways for every reply until switched
// off, n > 0 for the next n replies.
inline constexpr int SimFaultAlways = -1;

struct TSimFaultCount {
  int Remaining = 0;
  std::optional<std::uint8_t> Inst;  // only replies to this instruction; none: every reply
  bool On() const { return Remaining != 0; }
  // Consumes one use when the fault applies to a reply to inst (none: a text reply,
  // which only unrestricted faults reach); true when it applies.
  bool Take(std::optional<std::uint8_t> inst);
};

struct TSimFaults {
  TSimFaultCount Silent;       // the request is not carried out and not answered
  TSimFaultCount Drop;         // the connection is dropped instead of answering
  TSimFaultCount Nak;          // the request is refused with NakCode
  std::uint8_t NakCode = 1;
  TSimFaultCount Late;         // the reply comes LateMs later
  std::uint32_t LateMs = 500;
  TSimFaultCount Garbage;      // GarbageBytes bytes without '*' come before the reply
  std::size_t GarbageBytes = 8;
  TSimFaultCount BadChecksum;  // the reply's checksum byte is wrong
  std::uint32_t GarbageSeed = 1;

  void Clear();
  // Silent for good and for every request: the module sends nothing on its own either.
  bool SilentForGood() const { return Silent.Remaining == SimFaultAlways && !Silent.Inst; }
  // One line such as "silent=off drop=off nak=on(4)@FA late=3x(500ms) ...".
  std::string Describe() const;
};

// What happens to one reply.
struct TSimFaultPlan {
  bool Drop = false;
  bool Silent = false;
  std::optional<std::uint8_t> Nak;
  std::uint32_t DelayMs = 0;
  std::size_t GarbageBytes = 0;
  bool BadChecksum = false;
};

// Takes the faults for the reply to a request with instruction inst (none: the text
// identity query), consuming counted ones. Drop wins over silence, silence over the
// rest; faults that do not apply are not consumed. Text replies have no
// acknowledgement or checksum to damage.
TSimFaultPlan TakeReplyFaults(TSimFaults& faults, std::optional<std::uint8_t> inst);

// The reply damaged as the plan says (garbage in front, checksum). The delay, the
// refusal and silence are the caller's business.
std::string ApplyReplyFaults(const TSimFaultPlan& plan, std::string_view reply, std::uint32_t& seed);
