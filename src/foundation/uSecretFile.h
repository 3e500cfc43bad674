#pragma once
// A secret kept in a file of the user's own (a password the program must hand on, so it
// cannot keep a hash): the file's first line, read only when the file is a regular file
// of this user that nobody else may read or write (chmod 600). The checks and the read
// are made on the one open file, so the file cannot be swapped in between. Callers say
// what went wrong in their own words.
//
// Usage:
//   std::string password, detail;
//   switch (ReadSecretFile(path, password, detail)) { case TSecretFileProblem::None: ... }
//
// Thread rules: a free function; any thread.

#include <string>

enum class TSecretFileProblem {
  None,          // read: the first line, without its line end (may be empty)
  Missing,       // no such file
  Unreadable,    // it could not be opened or read; detail: the system's reason
  NotAFile,      // a folder, a device, ...
  NotOwner,      // it belongs to another user
  OpenToOthers,  // group or others have rights on it; detail: the mode, e.g. "0644"
};

TSecretFileProblem ReadSecretFile(const std::string& path, std::string& secret, std::string& detail);
