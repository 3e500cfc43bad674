// Writing a file anew through a temporary file and a rename.
#include "app/uAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarvo::app {

bool WriteFileAtomically(const std::string& path, const std::string& bytes, const std::string& what,
                         std::string& error, const TBeforeReplace& beforeReplace) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "cannot create the folder " + folder.string() + ": " + ec.message();
    return false;
  }
  std::string tempName = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tempName.data());
  if (fd < 0) {
    error = "cannot write " + what + " in " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tempName.c_str());
    error = "cannot write " + what + " " + path + ": " + std::strerror(savedErrno) + " (the old file is kept)";
    return false;
  }
  // Keep the old file's permissions when there is one (mkstemp makes 0600).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::chmod(tempName.c_str(), st.st_mode & 07777);
  else ::chmod(tempName.c_str(), 0600);
  if (beforeReplace && !beforeReplace(tempName)) {
    error = "writing " + what + " was stopped before replacing " + path;
    return false;
  }
  if (::rename(tempName.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tempName.c_str());
    error = "cannot replace " + what + " " + path + ": " + std::strerror(e) + " (the old file is kept)";
    return false;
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
