#pragma once
// Writing a file anew so that a crash or a full disk never leaves it half written: the
// bytes go to a temporary file in the same folder, which is flushed to disk and then
// renamed over the old file. The settings file and the settings backups are written so.
//
// Usage:
//   std::string why;
//   if (!WriteFileAtomically("/home/me/backup.xml", bytes, "the backup file", why)) report(why);
//
// Thread rules: a free function without shared state; any thread.

#include <functional>
#include <string>

namespace tarvo::app {

// Test seam: called after the new file is complete on disk, before it replaces the old
// one; false stops the write there (as a crash would).
using TBeforeReplace = std::function<bool(const std::string& tempPath)>;

// Creates the folder when missing and keeps the old file's permissions (a new file is
// private to its owner). On any failure the old file stays whole and error says what
// happened, naming the file as `what` ("the settings file").
bool WriteFileAtomically(const std::string& path, const std::string& bytes, const std::string& what,
                         std::string& error, const TBeforeReplace& beforeReplace = {});

}  // namespace tarvo::app
