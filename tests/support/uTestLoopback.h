#pragma once
// A loopback address of the test process's own, for servers on fixed ports (the setup
// menu's 9999, a refused data port 10001): tests running at the same time, also other
// runs of the suite from other build folders, never meet on one address.
//
// Usage:
//   TSimSetupMenu menu;  menu.Start(OwnLoopback(1), 9999);
// Include as "tests/support/uTestLoopback.h". Thread rules: a pure function.

#include <unistd.h>

#include <string>

// 127.a.b.n with a.b taken from the process id; n: 1..254 tells a test's servers apart.
inline std::string OwnLoopback(int n) {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + (pid >> 8) % 254) + "." + std::to_string(pid & 0xFF) + "." + std::to_string(n);
}
