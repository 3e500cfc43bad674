#pragma once
// tarvofx-server --backup FILE and --restore FILE: connect to the module as the server
// would, read its settings once, and write them into a settings backup file, or apply a
// backup file to the module box by box through the same save path as the web page's
// /save.xml, reporting each box and checking afterwards what the module holds.
//
// Usage:
//   TBackupCommand c{settings.ConnectionString, settings.Adr, settings.Language, "/tmp/hall.xml"};
//   return RunSettingsBackup(c, std::cout, std::cerr);   // or RunSettingsRestore
//
// Thread rules: runs on the calling thread; owns its own core (poll thread included)
// for the length of the call.

#include <ostream>
#include <string>

namespace tarvo::app {

// Exit statuses besides 0 (done) and 2 (a bad command line, see uServerCommandLine.h).
enum : int {
  BackupExitFailed = 1,     // no link, no answer, the settings not read, a file not read or written
  BackupExitRefused = 3,    // the file does not fit the module (or is none): nothing was applied
  BackupExitBoxFailed = 4,  // a box was not taken, or the module does not hold what was applied
};

struct TBackupCommand {
  std::string ConnectionString;
  int Address = 49;
  char Language = 'c';         // of the messages: 'c' or 'e'
  std::string File;
  bool RestoreLink = false;    // also the boxes that can cut the link
  int ReadTimeoutMs = 60000;   // for the module's settings to be read
  int DeviceTimeoutMs = 2000;  // the module's answer time-out
};

// Reads the module's settings and writes them into c.File (atomically). 0 or BackupExitFailed.
int RunSettingsBackup(const TBackupCommand& c, std::ostream& out, std::ostream& err);
// Applies c.File to the module: the results on out, failures on err.
int RunSettingsRestore(const TBackupCommand& c, std::ostream& out, std::ostream& err);

}  // namespace tarvo::app
