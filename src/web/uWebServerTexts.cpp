// The server's start-up failures in both languages.
#include "web/uWebServerTexts.h"

#include <cerrno>
#include <cstring>

#include "web/uWebSecurity.h"

namespace tarvo::web {

std::string ListenRefusedText(const std::string& address, char language) {
  const std::string variable = WebPasswordVariable;
  if (language == 'e')
    return "The web server may listen on " + (address.empty() ? std::string("all addresses") : address) +
           " only with a user and password set: it would open the module to the network. Set them in config.xml (a "
           "user and a password hash) or give the password in " +
           variable + ", or listen on 127.0.0.1.";
  return "Webový server smí naslouchat na " + (address.empty() ? std::string("všech adresách") : address) +
         " jen s nastaveným uživatelem a heslem: jinak by modul otevřel síti. Nastavte je v config.xml (uživatele a "
         "otisk hesla) nebo zadejte heslo v " +
         variable + ", anebo naslouchejte na 127.0.0.1.";
}

std::string BindErrorText(const std::string& address, int port, int error, char language) {
  const std::string where = address + ":" + std::to_string(port);
  const bool e = language == 'e';
  const std::string head =
      e ? "Could not open the web server on " + where : "Webový server nelze otevřít na " + where;
  switch (error) {
    case EACCES:
      return head + (e ? ": ports below 1024 need privileges on Linux. Choose a web port of 1024 or above (8080 is "
                         "the usual one)."
                       : ": porty pod 1024 vyžadují v Linuxu oprávnění. Zvolte port webu 1024 nebo vyšší (obvyklý je "
                         "8080).");
    case EADDRINUSE:
      return head + (e ? ": another program uses the port. Choose another web port or end that program."
                       : ": port používá jiný program. Zvolte jiný port webu nebo onen program ukončete.");
    case EADDRNOTAVAIL:
      return head + (e ? ": the address is not one of this computer's. Listen on 127.0.0.1 or on an address of this "
                         "computer."
                       : ": adresa nepatří tomuto počítači. Naslouchejte na 127.0.0.1 nebo na adrese tohoto počítače.");
    default:
      break;
  }
  if (e)
    return head + (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()) +
           ". Check the listen address and the web port.";
  return head + (error != 0 ? " (systémová chyba " + std::to_string(error) + ")" : std::string()) +
         ". Zkontrolujte adresu naslouchání a port webu.";
}

}  // namespace tarvo::web
