// Built-in message texts.
#include "app/uMainTexts.h"

namespace tarvo::app {

// Picks message texts by a language letter: only 'e' gives English, and every other value, 0
// included, falls through to Czech. The functions share no state and build new strings on each
// call. The web port text leaves here with its %d still in place; FormatWebPortError puts the
// number in later, so it works equally on a replaced pattern.
TMainTexts BuiltInMainTexts(char language) {
  // Both returns fill TMainTexts by position: connection, module, web port. Reordering its fields
  // would still compile but swap the messages.
  if (language == 'e')
    // Worded as Languages/Language_e.xml words the window's labels.
    return {"Could not open the connection!", "Could not establish communication with the Tarvo module!",
            "Could not start the web server on port %d!"};
  return {"Nepodařilo se otevřít spojení!", "Nepodařilo se navázat spojení s Tarvem!",
          "Nepodařil se otevřít webový server na portu %d!"};
}

std::string ReconnectionNotice(char language) {
  return language == 'e' ? "Connection to the device lost! Trying to reconnect ..."
                         : "Chyba spojení se zařízením! Pokus o znovupřipojení ...";
}

std::string SetupPortSilentText(const std::string& host, bool refused, char language) {
  if (language == 'e')
    return refused ? "The module at " + host +
                         " refused the data connection and does not answer on its setup port 9999 either. Check the "
                         "module's address and that its data and setup ports are not switched off or blocked."
                   : "The Ethernet module at " + host +
                         " does not answer on its setup port 9999, without which it cannot be read. Check that the "
                         "module's setup port is not switched off or blocked by a firewall.";
  return refused ? "Modul na " + host +
                       " odmítl datové spojení a neodpovídá ani na nastavovacím portu 9999. Zkontrolujte adresu modulu "
                       "a že jeho datový a nastavovací port nejsou vypnuté ani blokované."
                 : "Ethernetový modul na " + host +
                       " neodpovídá na nastavovacím portu 9999, bez kterého jej nelze přečíst. Zkontrolujte, že "
                       "nastavovací port modulu není vypnutý ani blokovaný firewallem.";
}

std::string FormatWebPortError(const std::string& pattern, int port) {
  std::string text = pattern;
  // Plain search instead of printf formatting, so other percent signs in a replaced pattern are
  // just text. Only the first %d is filled: "port %d!" with 8080 becomes "port 8080!". A pattern
  // without one comes back unchanged.
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(port));
  return text;
}

}  // namespace tarvo::app
