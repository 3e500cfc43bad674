// Query parsing for /set.xml: each byte looked at once.
#include "web/uQueryParams.h"

namespace tarvo::web {

// Splits a query string into decoded name and value pairs, and writes such pairs back as plain
// lines without encoding them again. ParseQuery cuts at "&" and "=" before it decodes, so an
// encoded "%26" inside a value does not split it.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both hex digits must be present and valid, otherwise the "%" is kept as text: "%41" gives
    // "A", while "%4" and "%zz" stay as they are.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

tarvo::core::TXMLCommandParams ParseQuery(std::string_view query) {
  tarvo::core::TXMLCommandParams params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" separates: "a=1=2" gives name "a" and value "1=2". An item without one
    // becomes a name with an empty value.
    std::size_t eq = item.find('=');
    std::string name = PercentDecode(item.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1), true);
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

std::string ParamsText(const tarvo::core::TXMLCommandParams& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += "\n";
    text += name + "=" + value;
  }
  return text;
}

}  // namespace tarvo::web
