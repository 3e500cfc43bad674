// Reading a Range header: bytes=FIRST-LAST, bytes=FIRST- and bytes=-SUFFIX, one of them.
#include "web/http/uHttpRanges.h"

#include <cctype>
#include <limits>

#include "web/http/uHttpText.h"

namespace tarvo::web {

namespace {

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// Decimal digits only; a number too large for 64 bits reads as the largest value.
bool ReadNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kHuge - digit) / 10 ? kHuge : value * 10 + digit;
  }
  return true;
}

}  // namespace

TRangeVerdict EvaluateRange(std::string_view header, std::uint64_t size, TByteRange& range) {
  const std::string_view h = TrimSpaces(header);
  constexpr std::string_view unit = "bytes=";
  if (!StartsWithNoCase(h, unit)) return TRangeVerdict::Whole;
  const std::string_view ranges = TrimSpaces(h.substr(unit.size()));
  // More than one range is answered with the whole file: never several parts, never
  // overlapping copies of the same bytes.
  if (ranges.find(',') != std::string_view::npos) return TRangeVerdict::Whole;
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return TRangeVerdict::Whole;
  const std::string_view firstText = TrimSpaces(ranges.substr(0, dash));
  const std::string_view lastText = TrimSpaces(ranges.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {
    // The last N bytes.
    std::uint64_t suffix = 0;
    if (!ReadNumber(lastText, suffix)) return TRangeVerdict::Whole;
    if (suffix == 0 || size == 0) return TRangeVerdict::Unsatisfiable;
    range.First = suffix >= size ? 0 : size - suffix;
    range.Last = size - 1;
    return TRangeVerdict::Partial;
  }
  if (!ReadNumber(firstText, first)) return TRangeVerdict::Whole;
  if (lastText.empty()) {
    last = kHuge;
  } else {
    if (!ReadNumber(lastText, last)) return TRangeVerdict::Whole;
    if (last < first) return TRangeVerdict::Whole;  // invalid: ignored
  }
  if (first >= size) return TRangeVerdict::Unsatisfiable;
  range.First = first;
  range.Last = last >= size ? size - 1 : last;
  return TRangeVerdict::Partial;
}

std::string ContentRangeValue(const TByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) + "/" + std::to_string(size);
}

std::string UnsatisfiedRangeValue(std::uint64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace tarvo::web
