/*
 * Builds, checks, splits and cuts out packets made of '*', 'a', a two-byte LEN with the high byte
 * first, ADR, SIG, INST, data, checksum and CR. LEN counts everything from ADR to CR, which is why
 * the whole packet is LEN + 4 bytes. ExtractPacket97 cuts by LEN alone and ParsePacket97 splits
 * without judging, so a caller that needs a valid packet runs CheckPacket97 as well.
 */
#include "protocol/uKorvel97.h"

namespace {

std::uint8_t ByteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::size_t LenField(std::string_view s) {
  return (static_cast<std::size_t>(ByteAt(s, 2)) << 8) | ByteAt(s, 3);
}

}  // namespace

// Complements the low byte of the sum: for 0x2A 0x61 the sum is 0x8B and the result 0x74.
std::uint8_t Checksum97(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<std::uint8_t>(c);
  return static_cast<std::uint8_t>(~sum);
}

std::string BuildPacket97(std::uint8_t adr, std::uint8_t sig, std::uint8_t inst, std::string_view data) {
  // At the limit LEN is 65530 + 5 = 65535, the largest value its two bytes can hold.
  if (data.size() > Korvel97MaxDataSize) return {};
  const std::size_t len = data.size() + Korvel97MinLen;
  std::string out;
  out.reserve(len + 4);
  out.push_back(Korvel97Prefix);
  out.push_back(Korvel97Format);
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(adr));
  out.push_back(static_cast<char>(sig));
  out.push_back(static_cast<char>(inst));
  out.append(data);
  // The sum covers everything from the prefix to the last data byte, so it must be taken before
  // the CR is added.
  out.push_back(static_cast<char>(Checksum97(out)));
  out.push_back(Korvel97Cr);
  return out;
}

std::uint16_t CheckPacket97(std::string_view packet) {
  if (packet.size() <= 7) return Korvel97TooShort;
  if (packet[0] != Korvel97Prefix) return Korvel97BadPrefix;
  if (packet[1] != Korvel97Format) return Korvel97BadFormat;
  // A LEN below 5 cannot hold ADR, SIG and INST; such a packet is never valid, even
  // when its length and checksum happen to agree (the 8-byte case).
  const std::size_t len = LenField(packet);
  // With 3 data bytes LEN is 8 and the packet must be exactly 12 bytes; trailing bytes make it
  // invalid too.
  if (len < Korvel97MinLen || packet.size() != len + 4) return Korvel97BadLength;
  if (ByteAt(packet, packet.size() - 2) != Checksum97(packet.substr(0, packet.size() - 2)))
    return Korvel97BadChecksum;
  if (packet.back() != Korvel97Cr) return Korvel97BadCr;
  return Korvel97Ok;
}

void ParsePacket97(std::string_view packet, TKorvelFormat97& out) {
  // Nine bytes guarantee that the header reads below stay inside the packet, whatever LEN claims.
  if (packet.size() < Korvel97MinPacketSize) throw EKorvel97Error(Korvel97ParseErrorText);
  out.Prefix = ByteAt(packet, 0);
  out.Format = ByteAt(packet, 1);
  out.Len = static_cast<std::uint16_t>(LenField(packet));
  out.Adr = ByteAt(packet, 4);
  out.Sig = ByteAt(packet, 5);
  out.Inst = ByteAt(packet, 6);
  // Data ends where LEN says or where the given bytes end, whichever comes first.
  const std::size_t dataLen = out.Len >= Korvel97MinLen ? out.Len - Korvel97MinLen : 0;
  out.Data.assign(packet.substr(Korvel97HeaderSize, dataLen));
  // The checksum is the last but one of LEN + 4 bytes: for LEN 5 it is at index 7 and the CR at 8.
  // Where LEN points past the given bytes, both read as 0.
  const std::size_t sumAt = std::size_t{out.Len} + 2;
  out.Sum = sumAt < packet.size() ? ByteAt(packet, sumAt) : 0;
  out.Cr = sumAt + 1 < packet.size() ? ByteAt(packet, sumAt + 1) : 0;
}

TKorvelFormat97 ParsePacket97(std::string_view packet) {
  TKorvelFormat97 r;
  ParsePacket97(packet, r);
  return r;
}

std::size_t PacketSize97(std::string_view buffer) {
  if (buffer.size() <= 3 || buffer[0] != Korvel97Prefix || buffer[1] != Korvel97Format) return 0;
  return LenField(buffer) + 4;
}

void ExtractPacket97(std::string& buffer, bool remove, std::string& packet) {
  packet.clear();
  const std::size_t size = PacketSize97(buffer);
  // An incomplete packet leaves the buffer untouched, so the caller can append more bytes and try
  // again.
  if (size == 0 || size > buffer.size()) return;
  packet.assign(buffer, 0, size);
  if (remove) buffer.erase(0, size);
}

std::string ExtractPacket97(std::string& buffer, bool remove) {
  std::string packet;
  ExtractPacket97(buffer, remove, packet);
  return packet;
}

std::string WordToStrBin(std::uint16_t value) { return WordToStrBinEx(value, true); }

std::int16_t StrBinToWord(std::string_view s) { return StrBinToWordEx(s, true); }

std::string WordToStrBinEx(std::uint16_t value, bool highFirst) {
  const char hi = static_cast<char>(value >> 8);
  const char lo = static_cast<char>(value & 0xFF);
  return highFirst ? std::string{hi, lo} : std::string{lo, hi};
}

std::int16_t StrBinToWordEx(std::string_view s, bool highFirst) {
  if (s.size() != 2) throw EKorvel97Error(Korvel97StrBinErrorText);
  const std::uint8_t a = ByteAt(s, 0);
  const std::uint8_t b = ByteAt(s, 1);
  const std::uint16_t v = highFirst ? static_cast<std::uint16_t>((a << 8) | b)
                                    : static_cast<std::uint16_t>((b << 8) | a);
  // The 16 bits are reinterpreted as signed: the bytes FF FE, high first, give -2.
  return static_cast<std::int16_t>(v);
}
