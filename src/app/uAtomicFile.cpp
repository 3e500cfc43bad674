// Writing a file anew through a temporary file and a rename.
#include "app/uAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarvo::app {

// Any language letter other than 'e' gives Czech. Errors outside the switch differ by language:
// Czech names the number, as in "systémová chyba 11", while English takes the system's own text
// from strerror.
std::string FileErrorReason(int error, char language) {
  const bool cz = language != 'e';
  switch (error) {
    case ENOSPC: return cz ? "na disku není místo" : "the disk is full";
    case EDQUOT: return cz ? "vyčerpaná kvóta disku" : "the disk quota is used up";
    case EFBIG:
      return cz ? "brání tomu limit velikosti souborů (ulimit -f)" : "a file-size limit stops it (ulimit -f)";
    case EACCES:
    case EPERM: return cz ? "chybí oprávnění" : "no permission";
    case EROFS: return cz ? "disk je jen pro čtení" : "the disk is read-only";
    case ENOENT: return cz ? "cesta neexistuje" : "the path does not exist";
    case ENOTDIR: return cz ? "část cesty není složka" : "a part of the path is not a folder";
    case EIO: return cz ? "chyba vstupu/výstupu" : "an input/output error";
    default: break;
  }
  if (cz) return "systémová chyba " + std::to_string(error);
  return std::strerror(error);
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, TFileWriteError& error,
                         const TBeforeReplace& beforeReplace, bool ownerOnly) {
  namespace fs = std::filesystem;
  error = {};
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto fail = [&](TFileWriteError::TStep step, const std::string& where, int e) {
    error.Step = step;
    error.Path = where;
    error.Errno = e;
    return false;
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(TFileWriteError::Folder, folder.string(), ec.value());
  // The temporary file must lie in the target's own folder because rename cannot cross file
  // systems. For "/home/me/backup.xml" the pattern is "/home/me/.backup.xml.XXXXXX"; mkstemp
  // overwrites the six X in place, so tempName then holds the real name.
  std::string tempName = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tempName.data());
  if (fd < 0) return fail(TFileWriteError::Write, path, errno);
  bool ok = true;
  int writeErrno = 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    // A file-size limit answers EFBIG here (SIGXFSZ is ignored by the programs).
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      writeErrno = n < 0 ? errno : ENOSPC;
    } else {
      // One write may take only a part: if 4096 of 10000 bytes went out, the next call starts at
      // offset 4096 and asks for 5904.
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushing has to come before the rename, or a crash could leave the final name on data that
  // never reached the disk. The error number is saved at once because close and unlink may change
  // errno.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    writeErrno = errno;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(tempName.c_str());
    return fail(TFileWriteError::Write, path, writeErrno);
  }
  // Keep the old file's permissions (mkstemp makes 0600).
  struct stat st {};
  // The mask drops the file-type bits, so 0100644 becomes 0644; ownerOnly then reduces that to
  // 0600.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (ownerOnly) mode &= 0700;
  ::chmod(tempName.c_str(), mode);
  // A false answer returns without unlink, so the temporary file stays beside the untouched old
  // one, just as after a crash.
  if (beforeReplace && !beforeReplace(tempName)) return fail(TFileWriteError::Stopped, path, 0);
  if (::rename(tempName.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tempName.c_str());
    return fail(TFileWriteError::Replace, path, e);
  }
  // The rename itself must reach the disk too.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace tarvo::app
