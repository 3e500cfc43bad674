// The module's web credentials: the password from the environment or from a file of
// the user's own.
#include "app/uModuleCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvo::app {

namespace {

constexpr std::size_t kMaxPasswordFile = 4096;

const char* Say(char language, const char* czech, const char* english) { return language == 'e' ? english : czech; }

// The first line of the file (without its line end). Empty why when it was read.
std::string ReadPasswordFile(const std::string& path, char language, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::string(Say(language, "Soubor s heslem modulu ", "The module's password file ")) + path +
          (errno == ENOENT ? Say(language, " neexistuje", " does not exist")
                           : Say(language, " nelze přečíst", " cannot be read")) +
          Say(language,
              ": uložte heslo na jeho první řádek (chmod 600), nebo je zadejte v proměnné TARVOFX_MODULE_PASSWORD.",
              ": put the password on its first line (chmod 600), or give it in the variable "
              "TARVOFX_MODULE_PASSWORD.");
    return {};
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = std::string(Say(language, "Soubor s heslem modulu ", "The module's password file ")) + path +
          Say(language, " není obyčejný soubor: uložte heslo na první řádek souboru (chmod 600).",
              " is not a plain file: put the password on the first line of a file (chmod 600).");
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    why = std::string(Say(language, "Soubor s heslem modulu ", "The module's password file ")) + path +
          Say(language, " není jen váš (vlastník nebo práva): heslo z něj nebude použito. Opravte to příkazem chmod 600 ",
              " is not yours alone (owner or permissions): its password is not used. Mend it with chmod 600 ") +
          path + ".";
  } else {
    char buffer[kMaxPasswordFile];
    ssize_t n;
    while (text.size() < kMaxPasswordFile && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string(Say(language, "Soubor s heslem modulu ", "The module's password file ")) + path +
              Say(language, " nelze přečíst.", " cannot be read.");
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) return {};
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

bool ReadModuleCredentials(const TAppSettings& settings, char language, TModuleCredentials& out, std::string& why) {
  out = TModuleCredentials{};
  why.clear();
  out.User = settings.ModuleWebUser;
  const char* variable = std::getenv(ModulePasswordVariable);
  bool password = false;
  if (variable != nullptr && variable[0] != '\0') {
    out.Password = variable;
    password = true;
  } else if (!settings.ModuleWebPasswordFile.empty()) {
    out.Password = ReadPasswordFile(settings.ModuleWebPasswordFile, language, why);
    password = why.empty();
  }
  out.Set = !out.User.empty() || password;
  return why.empty();
}

}  // namespace tarvo::app
