#pragma once
// Incremental assembly of format-97 packets from a byte stream, free of I/O: bytes
// go in, packet candidates come out. A candidate is the first "*a" start in the
// buffer whose complete length (LEN + 4) has arrived; starts that are still waiting
// for bytes are skipped when a later start is already complete (resynchronisation).
//
// Every appended byte is scanned once, candidate checks take constant time (running
// checksums) and consumed bytes are compacted lazily, so the work is linear in the
// length of the stream however it is split into deliveries.

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Thread rules: not thread-safe; its owner serialises all calls.
class TKorvel97Assembler {
 public:
  void Append(std::string_view bytes);
  void Clear();

  std::size_t Size() const { return FBuf.size() - FHead; }
  bool Empty() const { return Size() == 0; }
  // The buffered bytes, oldest first; valid until the next change.
  std::string_view View() const { return std::string_view(FBuf).substr(FHead); }
  std::string_view View(std::size_t offset, std::size_t size) const { return View().substr(offset, size); }

  // Drops the oldest n bytes (all of them when n exceeds the size).
  void Drop(std::size_t n);
  // When more than maxSize bytes are buffered, keeps only the newest keepSize.
  // Returns true when bytes were dropped.
  bool Limit(std::size_t maxSize, std::size_t keepSize);

  // The first complete candidate: offset from the oldest buffered byte and its size.
  // The candidate is not checked and nothing is dropped.
  bool FindCandidate(std::size_t& offset, std::size_t& size);
  // CheckPacket97 of the buffered bytes [offset, offset + size), in constant time.
  std::uint16_t Check(std::size_t offset, std::size_t size) const;
  // For a candidate of the given size at the very front that failed the check: how
  // many bytes to drop, up to the next '*' after its first byte or the whole candidate.
  std::size_t BadCandidateSkip(std::size_t size) const;

 private:
  using THit = std::pair<std::uint64_t, std::uint64_t>;  // (end, start) in stream positions

  std::uint64_t Start() const { return FBase + FHead; }
  std::uint64_t End() const { return FBase + FBuf.size(); }
  std::uint8_t ByteAtPos(std::uint64_t pos) const { return static_cast<std::uint8_t>(FBuf[pos - FBase]); }
  std::size_t PacketSizeAt(std::uint64_t pos) const;
  void AddHit(std::uint64_t pos);
  void Compact();

  std::string FBuf;                // bytes from stream position FBase on
  std::vector<std::uint8_t> FSum;  // FSum[i] = sum of FBuf[0..i) modulo 256
  std::size_t FHead = 0;           // index in FBuf of the oldest byte still buffered
  std::uint64_t FBase = 0;         // stream position of FBuf[0]
  std::uint64_t FScan = 0;         // next stream position to test for "*a"
  std::vector<std::uint64_t> FAwaitLen;  // starts whose length field has not arrived
  std::priority_queue<THit, std::vector<THit>, std::greater<>> FPending;  // by end
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> FReady;  // by start
};
