#pragma once
// A temporary web folder of a test's own, removed with everything in it at the end.
// Thread rules: one test thread.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// A fresh folder under /tmp, removed with everything in it at the end.
class TTempWebFolder {
 public:
  TTempWebFolder() {
    char path[] = "/tmp/tarvo-web-XXXXXX";
    Path = ::mkdtemp(path);
    Root = Path + "/Web";
    std::filesystem::create_directory(Root);
  }
  ~TTempWebFolder() { std::filesystem::remove_all(Path); }
  TTempWebFolder(const TTempWebFolder&) = delete;
  TTempWebFolder& operator=(const TTempWebFolder&) = delete;

  // Writes a file below the web folder (or below the outer folder when outside).
  void Write(const std::string& relative, const std::string& content, bool outside = false) {
    std::filesystem::path p = std::filesystem::path(outside ? Path : Root) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Link(const std::string& relative, const std::string& target) {
    std::filesystem::create_symlink(target, std::filesystem::path(Root) / relative);
  }

  std::string Path;  // the outer folder
  std::string Root;  // the web folder inside it
};
