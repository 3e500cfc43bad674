/*
 * Extracts single values from semicolon-separated settings text in two ways. GetConnectionValue
 * searches an upper-cased copy for the name and '=', then takes the text up to the next semicolon.
 * GetStringValue instead walks item by item with TScanner, through FindKey, and respects
 * parentheses and backslashes; the integer and boolean readers build on it. Both ways convert
 * numbers with TryParseInt32, and failure shows as a false result or the caller's default.
 */
#include "comm/uCI_ConnectionString.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tarvo::comm {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 may have.
char UpperAscii(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string UpperCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), UpperAscii);
  return s;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Cursor over a configuration string. Positions are 0-based; "before the last
// character" means pos + 1 < size.
struct TScanner {
  // Held by reference, so the text must outlive the scanner.
  const std::string& text;
  size_t pos = 0;

  // Written as an addition because size() - 1 would wrap around for an empty text.
  bool BeforeLast() const { return pos + 1 < text.size(); }
  void SkipBlanks() {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
  }
  void StepOne() {
    if (pos < text.size()) ++pos;
  }
  std::string ReadKey() {
    const size_t start = pos;
    while (pos < text.size() && IsKeyChar(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }
  // Skips a value up to (not including) the first ';' outside parentheses. Returns the
  // nesting depth left at the end: non-zero means unbalanced.
  int SkipValue() {
    // In "a(b;c);d" the semicolon at 3 is inside depth 1 and is passed; the scan stops at the one
    // at 6.
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '\\') {
        // A backslash as the last character pushes pos one past the end; the clamp after the loop
        // brings it back.
        pos += 2;  // the escaped character is ordinary
        continue;
      }
      // A stray ')' makes depth negative, and the semicolon still ends the value, so the damage
      // stays within one item.
      if (c == ';' && depth <= 0) break;
      if (c == '(') ++depth;
      if (c == ')') --depth;
      ++pos;
    }
    if (pos > text.size()) pos = text.size();
    return depth;
  }
};

// Start position of Key, or npos. An item without a separator swallows the next one,
// and a key whose separator is the last character counts as missing.
size_t FindKey(const std::string& text, const std::string& key, size_t& keyEnd) {
  TScanner s{text};
  s.SkipBlanks();
  size_t start = s.pos;
  std::string read = s.ReadKey();
  // Each round passes the separator, the value and the ';', then reads the next key. Looking for
  // baud in "port=3;baud=9", the first key ends at 4, the value at 6, and the second key starts at
  // 7 with keyEnd 11.
  while (s.BeforeLast() && read != key) {
    s.SkipBlanks();
    s.StepOne();
    s.SkipValue();
    s.StepOne();
    s.SkipBlanks();
    start = s.pos;
    read = s.ReadKey();
  }
  // The loop also ends when the text runs out, so the key is compared again.
  if (read == key && s.BeforeLast()) {
    keyEnd = s.pos;
    return start;
  }
  return std::string::npos;
}

std::string Unescape(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      // The character after a backslash is kept as it is, so "a\;b" gives "a;b"; a lone backslash
      // at the end is dropped.
      if (++i >= raw.size()) break;
    }
    out += raw[i];
  }
  return out;
}

}  // namespace

// Writes value only on success. Blanks are skipped at the front only, so a trailing blank makes
// the text unreadable.
bool TryParseInt32(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or a hex prefix with no digits after it is refused.
  if (i >= text.size()) return false;
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    acc = acc * base + digit;
    // Checked after each digit, so acc stays within 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow.
    if (acc > int64_t{std::numeric_limits<uint32_t>::max()}) return false;
  }
  if (base == 10) {
    // Negated before the range test, because -2147483648 fits while 2147483648 does not.
    if (negative) acc = -acc;
    if (acc < std::numeric_limits<int32_t>::min() || acc > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(acc);
  } else {
    // Hex literals cover the full 32-bit pattern ($FFFFFFFF = -1).
    uint32_t bits = static_cast<uint32_t>(acc);
    // Unsigned negation wraps instead of overflowing: "-$1" becomes $FFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
  }
  return true;
}

void GetConnectionValue(const std::string& connectionString, const std::string& name,
                        const std::string& defaultValue, std::string& value) {
  const std::string pattern = UpperCase(name) + "=";
  // Upper-casing keeps the length, so a position found in the copy is valid in the original, from
  // which the value is cut with its letter case intact.
  const size_t at = UpperCase(connectionString).find(pattern);
  if (at == std::string::npos) {
    value = defaultValue;
    return;
  }
  const size_t from = at + pattern.size();
  const size_t to = connectionString.find(';', from);
  // A field that is present but empty, as in "port=;", gives an empty value, not the default.
  value = connectionString.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string GetConnectionValue(const std::string& connectionString, const std::string& name,
                               const std::string& defaultValue) {
  std::string value;
  GetConnectionValue(connectionString, name, defaultValue, value);
  return value;
}

int32_t GetConnectionIntValue(const std::string& connectionString, const std::string& name,
                              int32_t defaultValue) {
  int32_t value = 0;
  return TryParseInt32(GetConnectionValue(connectionString, name, {}), value) ? value : defaultValue;
}

bool GetStringValue(const std::string& text, const std::string& key, std::string& value) {
  value.clear();
  size_t keyEnd = 0;
  if (FindKey(text, key, keyEnd) == std::string::npos) return false;
  TScanner s{text, keyEnd};
  // Blanks are skipped before the separator only; those after it belong to the value, so "a = (x)"
  // is not treated as parenthesized.
  s.SkipBlanks();
  s.StepOne();
  const size_t from = std::min(s.pos, text.size());
  s.pos = from;
  // For "a=(x;y);b=1" the scan runs from 2 to 7, raw is "(x;y)" and the result "x;y".
  if (s.SkipValue() != 0) return false;
  const std::string raw = text.substr(from, s.pos - from);
  if (!raw.empty() && raw.front() == '(') {
    // Balanced is not enough: "(x)y" is refused because the value must also end with the
    // parenthesis.
    if (raw.size() < 2 || raw.back() != ')') return false;
    value = raw.substr(1, raw.size() - 2);
    return true;
  }
  value = Unescape(raw);
  return true;
}

bool GetIntegerValue(const std::string& text, const std::string& key, int32_t& value) {
  std::string s;
  int32_t parsed = 0;
  // Parsed into a local first, so the caller's value survives a failure.
  if (!GetStringValue(text, key, s) || !TryParseInt32(s, parsed)) return false;
  value = parsed;
  return true;
}

bool GetBooleanValue(const std::string& text, const std::string& key, bool& value) {
  std::string s;
  if (!GetStringValue(text, key, s)) return false;
  int32_t number = 0;
  // Numbers are tried before words, so "2" and "$1" both read as true.
  if (TryParseInt32(s, number)) {
    value = number != 0;
    return true;
  }
  if (EqualsNoCase(s, "true")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(s, "false")) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace tarvo::comm
