// Data folder lookup.
#include "app/uDataFolders.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#ifndef TARVO_SOURCE_DIR
#define TARVO_SOURCE_DIR ""
#endif

namespace tarvo::app {

std::string FindWebFolder() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates{fs::current_path() / "Web"};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The two folders near the executable join the list only when its link could be read. For
  // /opt/bin/app they are /opt/bin/Web and /opt/share/tarvofx/Web.
  if (!ec) {
    candidates.push_back(exe.parent_path() / "Web");
    candidates.push_back(exe.parent_path().parent_path() / "share" / "tarvofx" / "Web");
  }
  if (std::string(TARVO_SOURCE_DIR).size() > 0) candidates.push_back(fs::path(TARVO_SOURCE_DIR) / "Web");
  // The error_code overload makes an absent or unreadable folder count as false instead of
  // throwing.
  for (const fs::path& c : candidates)
    if (fs::is_regular_file(c / "index.html", ec)) return fs::weakly_canonical(c, ec).string();
  return {};
}

}  // namespace tarvo::app
