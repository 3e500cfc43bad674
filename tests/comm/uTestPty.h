#pragma once
// A pseudo-terminal pair for serial tests: the test plays the far end on the master,
// the code under test opens the slave path. A second descriptor on the slave lets the
// test read back the line settings the port applied.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarvo::comm::test {

class TTestPty {
 public:
  TTestPty() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    char name[128];
    if (::ptsname_r(FMaster, name, sizeof name) != 0) return;
    FSlavePath = name;
    FSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  }
  ~TTestPty() {
    CloseMaster();
    if (FSlave >= 0) ::close(FSlave);
  }
  TTestPty(const TTestPty&) = delete;
  TTestPty& operator=(const TTestPty&) = delete;

  bool Ok() const { return FMaster >= 0 && FSlave >= 0; }
  const std::string& SlavePath() const { return FSlavePath; }
  int Master() const { return FMaster; }
  int Slave() const { return FSlave; }

  void CloseMaster() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }

  bool WriteMaster(const std::string& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(FMaster, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads from the master until Count bytes arrived or TimeoutMs passed.
  std::string ReadMaster(std::size_t count, int timeoutMs = 2000) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(FMaster, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
};

}  // namespace tarvo::comm::test
