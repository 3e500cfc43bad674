#pragma once
// Runs a shell command for a test (Debian's openssl, curl) and returns what it printed,
// standard error included.
// Thread rules: any thread.

#include <array>
#include <cstdio>
#include <memory>
#include <string>

inline std::string Shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  std::array<char, 4096> buffer;
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}
