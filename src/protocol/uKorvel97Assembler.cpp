/*
 * Finds packets in a byte stream that arrives in pieces. Append records each "*a" by its stream
 * position; the position waits in FAwaitLen for the length field, then in FPending for the
 * packet's end, and reaches FReady once all bytes are there. FindCandidate offers the first ready
 * start, Check validates it, and Drop consumes bytes. Positions stay usable across drops because
 * FBase grows by whatever is removed from the buffer, and those below Start() are discarded as
 * stale.
 */
#include "protocol/uKorvel97Assembler.h"

#include <algorithm>
#include <cstring>

#include "protocol/uKorvel97.h"

namespace {
// Consumed bytes are compacted away once they are this many and outnumber the rest.
constexpr std::size_t kCompactThreshold = 16 * 1024;
}  // namespace

void TKorvel97Assembler::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  FBuf.append(bytes);
  // FSum has one entry more than FBuf: entry i is the running sum, modulo 256, of the bytes before
  // index i.
  if (FSum.empty()) FSum.push_back(0);
  FSum.reserve(FBuf.size() + 1);
  std::uint8_t sum = FSum.back();
  for (char c : bytes) {
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    FSum.push_back(sum);
  }

  // Find new "*a" starts; a '*' in the last byte is decided by the next delivery.
  const std::uint64_t end = End();
  // A drop may have moved the start past the last scanned position.
  FScan = std::max(FScan, Start());
  while (FScan + 1 < end) {
    const char* from = FBuf.data() + (FScan - FBase);
    // The search leaves out the last byte, so the byte after a found '*' can be read.
    const void* star = std::memchr(from, Korvel97Prefix, static_cast<std::size_t>(end - 1 - FScan));
    if (!star) {
      FScan = end - 1;
      break;
    }
    const std::uint64_t pos = FBase + static_cast<std::uint64_t>(static_cast<const char*>(star) - FBuf.data());
    if (FBuf[pos + 1 - FBase] == Korvel97Format) FAwaitLen.push_back(pos);
    FScan = pos + 1;
  }

  // Starts whose length field is now complete learn their end.
  auto waiting = FAwaitLen.begin();
  // Starts still waiting are moved to the front in place, keeping their order.
  for (auto it = FAwaitLen.begin(); it != FAwaitLen.end(); ++it) {
    if (*it < Start()) continue;  // dropped meanwhile
    if (*it + 4 <= end)
      AddHit(*it);
    else
      *waiting++ = *it;
  }
  FAwaitLen.erase(waiting, FAwaitLen.end());

  while (!FPending.empty() && FPending.top().first <= end) {
    if (FPending.top().second >= Start()) FReady.push(FPending.top().second);
    FPending.pop();
  }
}

void TKorvel97Assembler::AddHit(std::uint64_t pos) {
  // A start at 100 with LEN 8 ends at 112, so it is ready once End() reaches 112.
  const std::uint64_t hitEnd = pos + PacketSizeAt(pos);
  if (hitEnd <= End())
    FReady.push(pos);
  else
    FPending.emplace(hitEnd, pos);
}

std::size_t TKorvel97Assembler::PacketSizeAt(std::uint64_t pos) const {
  return ((static_cast<std::size_t>(ByteAtPos(pos + 2)) << 8) | ByteAtPos(pos + 3)) + 4;
}

void TKorvel97Assembler::Clear() { *this = TKorvel97Assembler(); }

void TKorvel97Assembler::Drop(std::size_t n) {
  FHead += std::min(n, Size());
  if (FHead == FBuf.size()) {
    // Nothing left: restart the buffer but keep stream positions growing, so hits
    // remembered before stay recognisably stale.
    FBase += FBuf.size();
    FBuf.clear();
    FSum.assign(1, 0);
    FHead = 0;
  } else if (FHead >= kCompactThreshold && FHead * 2 > FBuf.size()) {
    // Moving the rest only when it is smaller than the consumed part keeps the copying in
    // proportion to the bytes consumed.
    Compact();
  }
}

void TKorvel97Assembler::Compact() {
  FBuf.erase(0, FHead);
  // Both lose the same count, so FSum stays one longer. Its first entry need not be 0, as Check
  // uses differences only.
  FSum.erase(FSum.begin(), FSum.begin() + static_cast<std::ptrdiff_t>(FHead));
  FBase += FHead;
  FHead = 0;
}

// Keeps the newest keepSize bytes: with 150 buffered, limits of 100 and 20 drop 130. keepSize must
// not exceed maxSize, or the subtraction could wrap.
bool TKorvel97Assembler::Limit(std::size_t maxSize, std::size_t keepSize) {
  if (Size() <= maxSize) return false;
  Drop(Size() - keepSize);
  return true;
}

bool TKorvel97Assembler::FindCandidate(std::size_t& offset, std::size_t& size) {
  while (!FReady.empty() && FReady.top() < Start()) FReady.pop();
  if (FReady.empty()) return false;
  // The start stays queued, so repeated calls return the same candidate until Drop moves past it.
  const std::uint64_t pos = FReady.top();
  offset = static_cast<std::size_t>(pos - Start());
  size = PacketSizeAt(pos);
  return true;
}

std::uint16_t TKorvel97Assembler::Check(std::size_t offset, std::size_t size) const {
  if (offset > Size() || size > Size() - offset) return Korvel97BadLength;  // not buffered
  const std::size_t at = FHead + offset;
  if (size <= 7) return Korvel97TooShort;
  if (FBuf[at] != Korvel97Prefix) return Korvel97BadPrefix;
  if (FBuf[at + 1] != Korvel97Format) return Korvel97BadFormat;
  const std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(FBuf[at + 2])) << 8) |
                          static_cast<std::uint8_t>(FBuf[at + 3]);
  if (len < Korvel97MinLen || size != len + 4) return Korvel97BadLength;
  // The difference of two running sums gives the packet's sum without a loop; the cast handles
  // wrapping, as 0x10 - 0xF0 becomes 0x20.
  const auto sum = static_cast<std::uint8_t>(FSum[at + size - 2] - FSum[at]);
  if (static_cast<std::uint8_t>(FBuf[at + size - 2]) != static_cast<std::uint8_t>(~sum))
    return Korvel97BadChecksum;
  if (FBuf[at + size - 1] != Korvel97Cr) return Korvel97BadCr;
  return Korvel97Ok;
}

// Tells how far to skip past a rejected candidate: to the next '*' inside it, since a wrong length
// may have swallowed a real packet, else its whole length. The result is at least 1, so the caller
// always advances.
std::size_t TKorvel97Assembler::BadCandidateSkip(std::size_t size) const {
  const std::string_view candidate = View(0, size);
  const std::size_t star = candidate.find(Korvel97Prefix, 1);
  return star == std::string_view::npos ? std::max<std::size_t>(candidate.size(), 1) : star;
}
