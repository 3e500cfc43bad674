/*
 * Strict readers: the number parsers accept a text only as a whole and leave the caller's value
 * untouched when they return false. The other two functions split a line into words and print
 * flags as digits.
 */
#include "sim/uSimText.h"

#include <charconv>
#include <cmath>

bool ParseSimNumber(std::string_view text, long long min, long long max, long long& value) {
  int base = 10;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Refuses an empty rest or a second sign, as in "-", "$" or "--5". "-$1F" passes and gives -31.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // A bare "0x" is too short for the prefix test, so it is read as decimal and fails at the x. The
  // cap on v keeps the cast and the negation from overflowing.
  if (ec != std::errc() || end != text.data() + text.size() || v > 0x7FFFFFFFFFFFFFFFull) return false;
  const long long signedValue = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (signedValue < min || signedValue > max) return false;
  value = signedValue;
  return true;
}

bool ParseSimDecimal(std::string_view text, double& value) {
  if (text.empty() || text[0] == '+') return false;
  double v = 0;
  // The fixed format takes no exponent, so "1e3" stops at the e and is refused. "inf" and "nan" do
  // parse and are caught by isfinite.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::vector<std::string> SplitSimWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '\n') ++j;
    // Trailing blanks leave j equal to i, so no empty word is added.
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string SimStatesText(const std::vector<bool>& states) {
  std::string out;
  for (bool s : states) out.push_back(s ? '1' : '0');
  return out;
}
