/*
 * Opens the file first, then puts its descriptor through a chain of checks in which the first
 * failure decides the result, and reads only if they pass. Both outputs are cleared up front, so
 * secret stays empty on failure.
 */
#include "foundation/uSecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t MaxSecretFile = 4096;

}  // namespace

TSecretFileProblem ReadSecretFile(const std::string& path, std::string& secret, std::string& detail) {
  secret.clear();
  detail.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    detail = std::strerror(errno);
    return errno == ENOENT ? TSecretFileProblem::Missing : TSecretFileProblem::Unreadable;
  }
  struct stat st {};
  TSecretFileProblem problem = TSecretFileProblem::None;
  // A failed fstat is reported as NotAFile too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = TSecretFileProblem::NotAFile;
  } else if (st.st_uid != ::geteuid()) {
    problem = TSecretFileProblem::NotOwner;
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    detail = mode;
    problem = TSecretFileProblem::OpenToOthers;
  } else {
    std::string text;
    char buffer[512];
    // A read may return fewer bytes than asked, so this loops until end of file or the limit,
    // retrying interrupted reads.
    while (text.size() < MaxSecretFile) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        detail = std::strerror(errno);
        problem = TSecretFileProblem::Unreadable;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (problem == TSecretFileProblem::None) {
      // Without a newline, find gives npos and substr keeps the whole text.
      text = text.substr(0, text.find('\n'));
      if (!text.empty() && text.back() == '\r') text.pop_back();
      secret = text;
    }
  }
  ::close(fd);
  return problem;
}
