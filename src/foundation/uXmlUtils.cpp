/*
 * Converts between attribute text and typed values. The numeric and boolean readers fetch an
 * attribute through a helper that tolerates empty nodes, pass its text to a TryParse function and
 * fall back to the default when that fails. The parsers write their output only on success. A
 * process-wide decimal separator shapes float parsing and formatting, so changing it affects later
 * calls on other threads too.
 */
#include "foundation/uXmlUtils.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace {
std::atomic<char> gDecimalSeparator{'.'};

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An empty node or null name gives an empty handle, which tests false in the readers.
pugi::xml_attribute Attr(const pugi::xml_node& node, const char* name) {
  if (!node || !name) return pugi::xml_attribute();
  return node.attribute(name);
}
}  // namespace

void SetDecimalSeparator(char separator) { gDecimalSeparator.store(separator); }
char GetDecimalSeparator() { return gDecimalSeparator.load(); }

// Replaces every such character, not just a decimal one: with '.', "1,234.5" becomes "1.234.5",
// which TryParseFloat then refuses.
std::string FixDecimalSeparator(std::string_view text) {
  std::string s(text);
  const char sep = GetDecimalSeparator();
  if (sep == ',') {
    for (char& c : s)
      if (c == '.') c = ',';
  } else if (sep == '.') {
    for (char& c : s)
      if (c == ',') c = '.';
  }
  return s;
}

// Skips leading spaces only, so " 5" gives 5 but "5 " fails. The sign comes before the base
// prefix: "-$1F" gives -31.
bool TryParseInt32(std::string_view text, std::int32_t& out) {
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole rest must be digits of the base, so "12a" fails instead of giving 12.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  const std::int64_t sv = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  // The test on v comes first because a huge value can change sign in the cast: $FFFFFFFFFFFFFFFF
  // becomes -1 and would pass the range test. 0x80000000 itself must get through, as "-2147483648"
  // is valid; without the minus, the upper limit refuses it.
  if (v > 0x80000000ull || sv < std::numeric_limits<std::int32_t>::min() ||
      sv > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(sv);
  return true;
}

bool TryParseFloat(std::string_view text, double& out) {
  // Copied into s because Trim returns a view of a temporary that dies with this statement.
  std::string s(Trim(FixDecimalSeparator(text)));
  const char sep = GetDecimalSeparator();
  // std::from_chars expects '.', whatever the separator is: with ',' set, "1.5" first becomes
  // "1,5" and is turned back here.
  for (char& c : s)
    if (c == sep) c = '.';
  std::string_view v = s;
  // std::from_chars does not accept a leading plus.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The isfinite test is needed because std::from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool TryParseBool(std::string_view text, bool& out) {
  const std::string_view s = Trim(text);
  if (IEquals(s, "true")) {
    out = true;
    return true;
  }
  if (IEquals(s, "false")) {
    out = false;
    return true;
  }
  // Integers are tried before floats so that "$1F" also counts as true; "0,5" then falls through
  // to the float parser and is true as well.
  std::int32_t i = 0;
  if (TryParseInt32(s, i)) {
    out = i != 0;
    return true;
  }
  double d = 0;
  if (TryParseFloat(s, d)) {
    out = d != 0.0;
    return true;
  }
  return false;
}

std::string VariantToString(const TAttrVariant& v) {
  struct TVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(TVariantNull) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, ec == std::errc() ? p : buf);
      // std::to_chars writes '.', so the separator is put in afterwards: with ',' set, 1.5 gives
      // "1,5".
      for (char& c : s)
        if (c == '.') c = GetDecimalSeparator();
      return s;
    }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
  };
  return std::visit(TVisitor{}, v);
}

std::int32_t VariantToInteger(const TAttrVariant& v, std::int32_t def) {
  // Text has to be an integer as written: "2.0" gives def, although the double 2.0 gives 2.
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int32_t i = 0;
    return TryParseInt32(*s, i) ? i : def;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) return def;
    return static_cast<std::int32_t>(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // Written as a negated equality so that NaN, which equals nothing, gives def. The range is
    // checked before the cast, which is undefined for values that do not fit.
    if (!(std::trunc(*d) == *d) || *d < std::numeric_limits<std::int32_t>::min() ||
        *d > std::numeric_limits<std::int32_t>::max())
      return def;
    return static_cast<std::int32_t>(*d);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return def;
}

TAttrVariant ReadAttrVariant(const pugi::xml_node& node, const char* name, const TAttrVariant& defaultValue,
                             bool fixDecimalSeparator) {
  TAttrVariant result = defaultValue;
  // A present attribute replaces the default before the checks below, so a null or empty default
  // throws only when the attribute is missing.
  if (pugi::xml_attribute a = Attr(node, name)) result = std::string(a.value());
  if (std::holds_alternative<TVariantNull>(result)) throw EXmlVariantError("Variant is Null !!!! ***");
  if (std::holds_alternative<std::monostate>(result)) throw EXmlVariantError("Variant is Empty !!!! ***");
  // The result is a string from here on, whatever type the default had: a default of true comes
  // back as "True".
  if (fixDecimalSeparator) result = FixDecimalSeparator(VariantToString(result));
  return result;
}

std::int32_t ReadAttrInteger(const pugi::xml_node& node, const char* name, std::int32_t def) {
  const pugi::xml_attribute a = Attr(node, name);
  std::int32_t v = 0;
  return a && TryParseInt32(a.value(), v) ? v : def;
}

double ReadAttrFloat(const pugi::xml_node& node, const char* name, double def) {
  const pugi::xml_attribute a = Attr(node, name);
  double v = 0;
  return a && TryParseFloat(a.value(), v) ? v : def;
}

bool ReadAttrBool(const pugi::xml_node& node, const char* name, bool def) {
  const pugi::xml_attribute a = Attr(node, name);
  bool v = false;
  return a && TryParseBool(a.value(), v) ? v : def;
}

char ReadAttrChar(const pugi::xml_node& node, const char* name, char def) {
  const pugi::xml_attribute a = Attr(node, name);
  if (!a) return def;
  const std::string_view s = a.value();
  // Counts bytes, so a character that takes several in UTF-8 gives def, as does an empty value.
  return s.size() == 1 ? s[0] : def;
}

// A present but empty attribute returns true with an empty out; a missing one leaves out
// untouched.
bool ReadAttrString(const pugi::xml_node& node, const char* name, std::string& out) {
  const pugi::xml_attribute a = Attr(node, name);
  if (!a) return false;
  out = a.value();
  return true;
}

// Does nothing on an empty node or null name, so callers need not check first.
void WriteAttrString(pugi::xml_node& node, const char* name, const std::string& value) {
  if (!node || !name) return;
  pugi::xml_attribute a = node.attribute(name);
  if (!a) a = node.append_attribute(name);
  a.set_value(value.c_str());
}
