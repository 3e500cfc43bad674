// The module's web credentials: the password from the environment or from a file of
// the user's own.
#include "app/uModuleCredentials.h"

#include <cstdlib>

#include "foundation/uSecretFile.h"

namespace tarvo::app {

namespace {

// Every language but 'e' gets the Czech text, so an unknown letter still yields a message.
const char* Say(char language, const char* czech, const char* english) { return language == 'e' ? english : czech; }

// The first line of the file (without its line end). Empty why when it was read.
std::string ReadPasswordFile(const std::string& path, char language, std::string& why) {
  std::string text, detail;
  const std::string file = std::string(Say(language, "Soubor s heslem modulu ", "The module's password file ")) + path;
  const char* hint = Say(language,
                        ": uložte heslo na jeho první řádek (chmod 600), nebo je zadejte v proměnné TARVOFX_MODULE_PASSWORD.",
                        ": put the password on its first line (chmod 600), or give it in the variable "
                        "TARVOFX_MODULE_PASSWORD.");
  // Each problem fills why, and an empty why is what marks success at the end, so the caller must
  // pass it in empty.
  switch (ReadSecretFile(path, text, detail)) {
    case TSecretFileProblem::None: break;
    case TSecretFileProblem::Missing: why = file + Say(language, " neexistuje", " does not exist") + hint; break;
    case TSecretFileProblem::Unreadable: why = file + Say(language, " nelze přečíst", " cannot be read") + hint; break;
    case TSecretFileProblem::NotAFile:
      why = file + Say(language, " není obyčejný soubor: uložte heslo na první řádek souboru (chmod 600).",
                       " is not a plain file: put the password on the first line of a file (chmod 600).");
      break;
    case TSecretFileProblem::NotOwner:
    case TSecretFileProblem::OpenToOthers:
      why = file +
            Say(language, " není jen váš (vlastník nebo práva): heslo z něj nebude použito. Opravte to příkazem chmod 600 ",
                " is not yours alone (owner or permissions): its password is not used. Mend it with chmod 600 ") +
            path + ".";
      break;
  }
  // After a problem whatever text holds is dropped, so a caller that ignores why still gets no
  // password.
  return why.empty() ? text : std::string();
}

}  // namespace

bool ReadModuleCredentials(const TAppSettings& settings, char language, TModuleCredentials& out, std::string& why) {
  out = TModuleCredentials{};
  why.clear();
  out.User = settings.ModuleWebUser;
  const char* variable = std::getenv(ModulePasswordVariable);
  bool password = false;
  // A variable that is set but empty counts as not given and falls through to the file. When it
  // holds a password the file is not opened, so a missing file then gives no error.
  if (variable != nullptr && variable[0] != '\0') {
    out.Password = variable;
    password = true;
  } else if (!settings.ModuleWebPasswordFile.empty()) {
    out.Password = ReadPasswordFile(settings.ModuleWebPasswordFile, language, why);
    password = why.empty();
  }
  // A user alone is enough: user admin with an unreadable file gives Set true, an empty Password
  // and a false return. With no user and the same file Set stays false.
  out.Set = !out.User.empty() || password;
  return why.empty();
}

}  // namespace tarvo::app
