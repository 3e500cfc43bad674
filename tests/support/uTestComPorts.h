#pragma once
// A fake device folder for COM port tests: a temporary folder that TARVO_DEV_DIR
// points at while the object lives, where COM n can be made a pseudo-terminal that
// opens (free) or one that this process holds open with the serial port's exclusive
// lock (busy), optionally with a serial/by-id link naming it. Numbers left alone are
// absent. Include as "tests/support/uTestComPorts.h".
// Thread rules: one test thread makes and changes it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/transports/uComPortTable.h"
#include "comm/transports/uSerialTty.h"

class TTestComPorts {
 public:
  TTestComPorts() {
    char pattern[] = "/tmp/tarvo-com-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) FDir = pattern;
    const char* old = std::getenv(tarvo::comm::ComPortDevDirVariable);
    FHadOld = old != nullptr;
    if (old) FOld = old;
    ::setenv(tarvo::comm::ComPortDevDirVariable, FDir.c_str(), 1);
  }
  ~TTestComPorts() {
    for (int fd : FHeld) tarvo::comm::SerialCloseTty(fd);
    for (int fd : FMasters) ::close(fd);
    if (FHadOld)
      ::setenv(tarvo::comm::ComPortDevDirVariable, FOld.c_str(), 1);
    else
      ::unsetenv(tarvo::comm::ComPortDevDirVariable);
    std::error_code ec;
    if (!FDir.empty()) std::filesystem::remove_all(FDir, ec);
  }
  TTestComPorts(const TTestComPorts&) = delete;
  TTestComPorts& operator=(const TTestComPorts&) = delete;

  bool Ok() const { return !FDir.empty() && FOk; }
  const std::string& Dir() const { return FDir; }

  // COM Number becomes a pseudo-terminal nobody holds.
  void AddFree(int number, const std::string& byIdName = {}) { Add(number, false, byIdName); }
  // COM Number becomes a pseudo-terminal held open exclusively by this process.
  void AddBusy(int number, const std::string& byIdName = {}) { Add(number, true, byIdName); }

 private:
  void Add(int number, bool hold, const std::string& byIdName) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
      FOk = false;
      if (master >= 0) ::close(master);
      return;
    }
    FMasters.push_back(master);
    std::error_code ec;
    const std::string node = tarvo::comm::ComPortDevicePath(number);
    std::filesystem::create_symlink(name, node, ec);
    if (ec) FOk = false;
    if (!byIdName.empty()) {
      std::filesystem::path byId = std::filesystem::path(FDir) / "serial" / "by-id";
      std::filesystem::create_directories(byId, ec);
      std::filesystem::create_symlink(node, byId / byIdName, ec);
      if (ec) FOk = false;
    }
    if (hold) {
      tarvo::comm::TSerialError error;
      int fd = tarvo::comm::SerialOpenTty(node, error);
      if (fd < 0) FOk = false;
      else FHeld.push_back(fd);
    }
  }

  std::string FDir;
  std::string FOld;
  bool FHadOld = false;
  bool FOk = true;
  std::vector<int> FMasters;
  std::vector<int> FHeld;
};
