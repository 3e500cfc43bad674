#pragma once
// Korvel packet format 97: building, checking, parsing and cutting packets out of
// a byte buffer. Pure functions without state; depends on the standard library only,
// so the module simulator can link it on its own (target tarvo_korvel97).
// Thread rules: no shared state; safe from any thread on the caller's own buffers.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Wire constants and limits.
inline constexpr char Korvel97Prefix = '*';
inline constexpr char Korvel97Format = 'a';
inline constexpr char Korvel97Cr = '\x0D';
inline constexpr std::size_t Korvel97HeaderSize = 7;     // prefix, format, LEN (2), ADR, SIG, INST
inline constexpr std::size_t Korvel97MinLen = 5;         // LEN of a packet without data
inline constexpr std::size_t Korvel97MinPacketSize = 9;  // LEN + 4 with no data
inline constexpr std::size_t Korvel97MaxDataSize = 65530;
inline constexpr std::size_t Korvel97MaxPacketSize = 65539;

inline constexpr std::uint8_t KorvelAdrUniversal = 0xFE;  // device address not known yet
inline constexpr std::uint8_t KorvelAdrSpecial = 0xFF;    // never accepted in received packets
inline constexpr std::uint8_t KorvelAdrDefault = 0x31;    // the address a module saves by default

// Spontaneous device messages carry these codes in the INST position.
inline constexpr std::uint8_t Korvel97SpontaneousFirst = 0x0C;
inline constexpr std::uint8_t Korvel97SpontaneousLast = 0x0F;

// Results of CheckPacket97: 0 valid, else the first failing test.
enum : std::uint16_t {
  Korvel97Ok = 0,
  Korvel97TooShort = 1,     // 7 bytes or fewer
  Korvel97BadPrefix = 2,    // byte 0 is not '*'
  Korvel97BadFormat = 3,    // byte 1 is not 'a'
  Korvel97BadLength = 4,    // length is not LEN + 4 (or LEN is below 5)
  Korvel97BadChecksum = 5,  // byte before the last is not the checksum
  Korvel97BadCr = 6,        // last byte is not $0D
};

// The parsed form of one packet.
struct TKorvelFormat97 {
  std::uint8_t Prefix = 0;
  std::uint8_t Format = 0;
  std::uint16_t Len = 0;
  std::uint8_t Adr = 0;
  std::uint8_t Sig = 0;
  std::uint8_t Inst = 0;  // acknowledgement code in a reply
  std::string Data;
  std::uint8_t Sum = 0;
  std::uint8_t Cr = 0;

  bool operator==(const TKorvelFormat97&) const = default;
};

// Raised by ParsePacket97 and the StrBin decoders; the message is the user-facing text.
class EKorvel97Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* Korvel97ParseErrorText = "Incorrect PACKET (Korvel format 97)!";
inline constexpr const char* Korvel97StrBinErrorText = "StrBin must be 2 chars length";

// 255 - (sum of the bytes modulo 256).
std::uint8_t Checksum97(std::string_view bytes);

// The complete packet. Data longer than Korvel97MaxDataSize cannot be framed (LEN is
// 16 bits): the result is then empty rather than a packet with a wrapped length.
std::string BuildPacket97(std::uint8_t adr, std::uint8_t sig, std::uint8_t inst,
                          std::string_view data = {});

// 0 when valid, else the code of the first failing test (see the enum above).
std::uint16_t CheckPacket97(std::string_view packet);

// Fills the record without validating it; throws EKorvel97Error with
// Korvel97ParseErrorText when the packet is shorter than 9 bytes.
void ParsePacket97(std::string_view packet, TKorvelFormat97& out);
TKorvelFormat97 ParsePacket97(std::string_view packet);

// Total length (LEN + 4) of the packet that starts the buffer, or 0 when the buffer
// does not start with "*a" or is too short to hold the length field. The result may
// exceed the buffer's size: the packet is then not complete yet.
std::size_t PacketSize97(std::string_view buffer);

// The first complete packet at the very start of buffer (not checked), or empty.
// With remove, its bytes are cut from the buffer.
void ExtractPacket97(std::string& buffer, bool remove, std::string& packet);
std::string ExtractPacket97(std::string& buffer, bool remove);

// 16-bit values inside packet data.
std::string WordToStrBin(std::uint16_t value);
std::int16_t StrBinToWord(std::string_view s);  // throws EKorvel97Error unless 2 bytes
std::string WordToStrBinEx(std::uint16_t value, bool highFirst);
std::int16_t StrBinToWordEx(std::string_view s, bool highFirst);
