#pragma once
// A message for a person in both languages of the program. The bridge says what
// happened in Czech and English; the program shows the one of its current language.
// Thread rules: plain values.

#include <string>

namespace tarvo::mqtt {

// How much a message matters to the person: news, a passing trouble the bridge works
// around (it retries), or something the person must fix (settings, credentials, TLS).
enum class TMqttSeverity { Info, Warning, Error };

struct TMqttText {
  std::string Czech;
  std::string English;

  // 'e' English, anything else Czech (the program's built-in language).
  const std::string& In(char language) const { return language == 'e' ? English : Czech; }
  bool Empty() const { return Czech.empty() && English.empty(); }
  bool operator==(const TMqttText&) const = default;
};

}  // namespace tarvo::mqtt
