/*
 * Converts between milliseconds since 1970 and ISO 8601 text, with a broken-down std::tm as the
 * middle step in both directions. Parsing walks the text once from left to right: each helper
 * moves the shared position past what it accepted, and whatever is left after the date and time
 * decides the zone. A failed parse leaves the caller's ms untouched.
 */
#include "history/query/uHistoryTime.h"

#include <cstdio>
#include <ctime>

namespace tarvo::history {

namespace {

// Reads exactly n digits at pos.
bool Digits(std::string_view text, std::size_t& pos, std::size_t n, int& value) {
  // The length is checked before any character is read, and pos moves after the last digit is
  // accepted, so a failure leaves it where it was.
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Rounds down where plain division rounds toward zero: -1 / 1000 gives 0 with a remainder, so the
// result is -1. FormatLocalTime then gets 999 milliseconds of the second before 1970 instead of
// -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::string FormatLocalTime(std::int64_t ms) {
  const std::int64_t seconds = FloorDiv(ms, 1000);
  const int millis = static_cast<int>(ms - seconds * 1000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  const int offset = static_cast<int>(local.tm_gmtoff / 60);  // minutes east of UTC
  // The sign is printed separately, so both parts come from the absolute offset: -210 minutes
  // gives 3 and 30, printed as -03:30.
  const int hours = (offset < 0 ? -offset : offset) / 60 % 100;
  const int minutes = (offset < 0 ? -offset : offset) % 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                offset < 0 ? '-' : '+', hours, minutes);
  return text;
}

bool ParseTimeParam(std::string_view text, std::int64_t& ms) {
  if (text.empty() || text.size() > 40) return false;
  // Text of digits alone is milliseconds, so "2024" is 2024 ms after 1970 and not a year. An ISO
  // date cannot land here because of its dashes.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // The limit also keeps the sum below far inside 64 bits.
    if (text.size() > 15) return false;  // beyond the year 30000
    ms = 0;
    for (char c : text) ms = ms * 10 + (c - '0');
    return true;
  }
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day))
    return false;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) return false;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, second)) return false;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        // The first fraction digit is worth hundreds of milliseconds: ".5" gives 500 and ".125"
        // gives 125. From the fourth digit on the scale is 0, so further digits are accepted but
        // add nothing.
        int scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          millis += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return false;
      }
    }
  }
  // Second 60 passes for a leap second; mktime or timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t seconds = 0;
  if (pos == text.size()) {
    tm.tm_isdst = -1;  // local time: the zone decides whether summer time holds
    seconds = std::mktime(&tm);
  } else if (text[pos] == 'Z' && pos + 1 == text.size()) {
    seconds = timegm(&tm);
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh)) return false;
    // The colon is optional: "+0200" reads the same as "+02:00".
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!Digits(text, pos, 2, om) || pos != text.size() || oh > 23 || om > 59) return false;
    // The text shows UTC plus the offset, so the offset is taken off again: 14:03+02:00 becomes
    // 12:03 UTC.
    seconds = timegm(&tm) - sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (seconds == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return false;
  ms = static_cast<std::int64_t>(seconds) * 1000 + millis;
  return true;
}

}  // namespace tarvo::history
