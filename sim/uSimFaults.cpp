/*
 * Chooses the misbehaviour for a reply and applies its damage in two steps. TakeReplyFaults uses
 * up counted faults and returns a plan, and ApplyReplyFaults then changes only bytes, carrying the
 * seed on to the next reply. The order of the Take calls matters, since a successful one may use
 * up a count.
 */
#include "sim/uSimFaults.h"

#include <cstdio>

bool TSimFaultCount::Take(std::optional<std::uint8_t> inst) {
  // An absent inst differs from any set Inst, so restricted faults skip text replies.
  if (Remaining == 0 || (Inst && inst != Inst)) return false;
  if (Remaining > 0) --Remaining;
  return true;
}

void TSimFaults::Clear() {
  // The seed survives, so the noise sequence continues instead of restarting.
  const std::uint32_t seed = GarbageSeed;
  *this = {};
  GarbageSeed = seed;
}

namespace {

std::string CountText(const TSimFaultCount& c) {
  if (c.Remaining == 0) return "off";
  std::string text = c.Remaining < 0 ? "on" : std::to_string(c.Remaining) + "x";
  if (c.Inst) {
    char inst[8];
    std::snprintf(inst, sizeof inst, "@%02X", *c.Inst);
    text += inst;
  }
  return text;
}

}  // namespace

std::string TSimFaults::Describe() const {
  return "silent=" + CountText(Silent) + " drop=" + CountText(Drop) + " nak=" + CountText(Nak) + "(" +
         std::to_string(NakCode) + ") late=" + CountText(Late) + "(" + std::to_string(LateMs) +
         "ms) garbage=" + CountText(Garbage) + "(" + std::to_string(GarbageBytes) +
         ") checksum=" + CountText(BadChecksum);
}

TSimFaultPlan TakeReplyFaults(TSimFaults& faults, std::optional<std::uint8_t> inst) {
  TSimFaultPlan plan;
  const bool packetReply = inst.has_value();
  // Returning early leaves the counts of the later faults untouched.
  if (faults.Drop.Take(inst)) {
    plan.Drop = true;
    return plan;
  }
  if (faults.Silent.Take(inst)) {
    plan.Silent = true;
    return plan;
  }
  if (packetReply && faults.Nak.Take(inst)) plan.Nak = faults.NakCode;
  if (faults.Late.Take(inst)) plan.DelayMs = faults.LateMs;
  if (faults.Garbage.Take(inst)) plan.GarbageBytes = faults.GarbageBytes;
  if (packetReply && faults.BadChecksum.Take(inst)) plan.BadChecksum = true;
  return plan;
}

std::string ApplyReplyFaults(const TSimFaultPlan& plan, std::string_view reply, std::uint32_t& seed) {
  std::string out;
  out.reserve(plan.GarbageBytes + reply.size());
  for (std::size_t i = 0; i < plan.GarbageBytes; ++i) {
    // Line noise that never looks like a packet start, so the damage stays predictable.
    seed = seed * 1103515245u + 12345u;
    char c = static_cast<char>(seed >> 16);
    if (c == '*') c = '+';
    out.push_back(c);
  }
  out.append(reply);
  if (plan.BadChecksum && reply.size() >= 2) {
    // The checksum is the second-to-last byte; XOR with a nonzero value always changes it.
    char& sum = out[out.size() - 2];
    sum = static_cast<char>(sum ^ 0x5A);
  }
  return out;
}
