#pragma once
// Writing a file anew so that a crash or a full disk never leaves it half written: the
// bytes go to a temporary file ".<name>.XXXXXX" in the same folder, which is flushed to
// disk and then renamed over the old file. The settings file and the settings backups
// are written so.
//
// Usage:
//   TFileWriteError why;
//   if (!WriteFileAtomically("/home/me/backup.xml", bytes, why)) report(why.Step, why.Path, why.Errno);
//
// Thread rules: a free function without shared state; any thread.

#include <functional>
#include <string>

namespace tarvo::app {

// Test seam: called after the new file is complete on disk, before it replaces the old
// one; false stops the write there (as a crash would).
using TBeforeReplace = std::function<bool(const std::string& tempPath)>;

// Why a write failed: the step, the file or folder, the system's error number.
struct TFileWriteError {
  enum TStep { None, Folder, Write, Replace, Stopped } Step = None;
  std::string Path;
  int Errno = 0;
};

// The system's reason for an error number in the language ('c' or 'e'): Czech knows the
// errors a write meets ("na disku není místo"), others are named by their number.
std::string FileErrorReason(int error, char language);

// Creates the folder when missing. The new file keeps the old one's permissions (a new
// file is its owner's only); ownerOnly takes every right of group and others away. On
// any failure (a full disk, a file-size limit, no permission) the temporary file is
// removed, the old file stays whole and error says what happened.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, TFileWriteError& error,
                         const TBeforeReplace& beforeReplace = {}, bool ownerOnly = false);

}  // namespace tarvo::app
