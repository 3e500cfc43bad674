#pragma once
// The credentials proxy mode sends to an Ethernet module's own web server. The module
// checks the password itself, so the program must hold it, not a hash of it: it comes
// from the environment variable TARVOFX_MODULE_PASSWORD, else from the first line of
// the file the setting ModuleWebPasswordFile names, which must be the user's own and
// readable by nobody else (chmod 600). The user name is the setting ModuleWebUser.
//
// Usage:
//   TModuleCredentials module;
//   std::string why;
//   if (!ReadModuleCredentials(settings, language, module, why)) view.ShowMessage(why);
//
// Thread rules: a free function; reads the environment and the file.

#include <string>

#include "app/uAppSettings.h"

namespace tarvo::app {

inline constexpr const char* ModulePasswordVariable = "TARVOFX_MODULE_PASSWORD";

struct TModuleCredentials {
  bool Set = false;  // a user or a password was given: they go to the module
  std::string User;
  std::string Password;
};

// From the settings and the environment. False, with credentials of the user alone
// and why saying what to do (in language c or e), when the password file cannot be
// read or others could read it.
bool ReadModuleCredentials(const TAppSettings& settings, char language, TModuleCredentials& out, std::string& why);

}  // namespace tarvo::app
