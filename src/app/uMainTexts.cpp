// Built-in message texts.
#include "app/uMainTexts.h"

namespace tarvo::app {

TMainTexts BuiltInMainTexts(char language) {
  if (language == 'e')
    return {"The connection could not be opened!", "No connection to the Tarvo module could be established!",
            "The web server could not be opened on port %d!"};
  return {"Nepodařilo se otevřít spojení!", "Nepodařilo se navázat spojení s Tarvem!",
          "Nepodařil se otevřít webový server na portu %d!"};
}

std::string FormatWebPortError(const std::string& pattern, int port) {
  std::string text = pattern;
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(port));
  return text;
}

}  // namespace tarvo::app
