#pragma once
// Conversion between UTF-8 and the code pages of the module and the web pages
// (windows-1250, ISO-8859-2), through iconv.
//
// Usage:
//   std::string utf8  = Cp1250ToUtf8(bytesFromModule);
//   bool exact;
//   std::string bytes = Utf8ToCp1250(userText, &exact);   // exact == false: something was replaced
//   Iso88592ToUtf8(...), Utf8ToIso88592(...), or CodePageToUtf8/Utf8ToCodePage(text, TCodePage::...)
//
// Input that cannot be converted never truncates the text: each character without
// a counterpart in the target (for example '€' into ISO-8859-2, an undefined
// windows-1250 byte such as 0x81) becomes one '?', each byte of malformed UTF-8
// becomes one '?', and the optional flag is set to false.
//
// Thread rules: pure functions (each call opens its own converter); any thread.

#include <string>
#include <string_view>

enum class TCodePage { Windows1250, Iso8859_2 };

std::string CodePageToUtf8(std::string_view bytes, TCodePage codePage, bool* exact = nullptr);
std::string Utf8ToCodePage(std::string_view text, TCodePage codePage, bool* exact = nullptr);

inline std::string Cp1250ToUtf8(std::string_view bytes, bool* exact = nullptr) {
  return CodePageToUtf8(bytes, TCodePage::Windows1250, exact);
}
inline std::string Utf8ToCp1250(std::string_view text, bool* exact = nullptr) {
  return Utf8ToCodePage(text, TCodePage::Windows1250, exact);
}
inline std::string Iso88592ToUtf8(std::string_view bytes, bool* exact = nullptr) {
  return CodePageToUtf8(bytes, TCodePage::Iso8859_2, exact);
}
inline std::string Utf8ToIso88592(std::string_view text, bool* exact = nullptr) {
  return Utf8ToCodePage(text, TCodePage::Iso8859_2, exact);
}
