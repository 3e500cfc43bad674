// The server's start-up failures in both languages.
#include "web/uWebServerTexts.h"

#include <cerrno>
#include <cstring>

#include "web/uWebSecurity.h"

namespace tarvo::web {

// Builds the start-up failures as whole sentences: 'e' gives English and any other letter Czech.
// ListenRefusalText chooses between the two refusal texts, a hash that cannot be checked coming
// before missing credentials; the certificate and bind texts stand alone. The functions keep no
// state of their own, so the same failure can be told again in the other language from the same
// arguments. In the refusal for missing credentials an empty address reads as "all addresses".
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

std::string HashUnusableText(bool notAHash, char language) {
  if (language == 'e')
    return notAHash ? "WebPasswordHash is not a password hash (it must look like $y$... or $6$...); make one with "
                      "tarvofx-server --hash-password"
                    : "WebPasswordHash is damaged or of a kind this system cannot check; make a new one with "
                      "tarvofx-server --hash-password";
  return notAHash ? "WebPasswordHash není otisk hesla (musí vypadat jako $y$... nebo $6$...); vytvořte jej pomocí "
                    "tarvofx-server --hash-password"
                  : "WebPasswordHash je poškozený nebo druhu, který tento systém neumí ověřit; vytvořte nový pomocí "
                    "tarvofx-server --hash-password";
}

std::string ListenRefusalText(const std::string& address, const TWebCredentials& credentials, char language) {
  std::string why;
  // An empty hash falls through to the missing credentials. The kind of bad hash is told from the
  // English words in why, so this phrase must match the one PasswordHashUsable writes; without a
  // match the hash is called damaged.
  if (!credentials.PasswordHash.empty() && !PasswordHashUsable(credentials.PasswordHash, why))
    return HashUnusableText(why.find("is not a password hash") != std::string::npos, language);
  return ListenRefusedText(address, language);
}

std::string CertificateFailedText(const std::string& detail, char language) {
  return (language == 'e' ? "The web server's HTTPS certificate could not be used: "
                          : "HTTPS certifikát webového serveru nelze použít: ") +
         detail;
}

std::string BindErrorText(const std::string& address, int port, int error, char language) {
  const std::string where = address + ":" + std::to_string(port);
  const bool e = language == 'e';
  const std::string head =
      e ? "Could not open the web server on " + where : "Webový server nelze otevřít na " + where;
  // These three errno values get advice of their own; any other, 0 included, goes on to the
  // general text below.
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
  // Czech gives the number, as the words of strerror do not follow language: error 24 adds "
  // (systémová chyba 24)", error 0 nothing.
  return head + (error != 0 ? " (systémová chyba " + std::to_string(error) + ")" : std::string()) +
         ". Zkontrolujte adresu naslouchání a port webu.";
}

}  // namespace tarvo::web
