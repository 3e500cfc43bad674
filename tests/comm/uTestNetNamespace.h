#pragma once
// A network namespace of a test's own, for link faults that loopback alone cannot
// show. Run starts a thread that unshares its network namespace (the sockets and
// threads it creates belong to that namespace; the rest of the process is untouched),
// brings lo up there and runs the test's body. Inside, DropAddress makes one loopback
// address vanish without a trace (nftables drops its packets: no reset, no answer, as
// with a pulled cable), and SetSysctl changes the namespace's own network settings.
// Needs the right to make a namespace (root) and the nft program; without them the
// reason is handed back, and the test skips itself with it.
//
// Usage:
//   std::string why = TTestNetNamespace::Run([&]() -> std::string {
//     if (auto e = TTestNetNamespace::DropAddress("127.0.0.2"); !e.empty()) return e;
//     ...                        // record figures; assert after Run
//     return {};
//   });
//   if (!why.empty()) GTEST_SKIP() << why;

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

namespace tarvo::comm::test {

class TTestNetNamespace {
 public:
  // The body's result (a reason to skip, or empty), or why no namespace could be made.
  static std::string Run(const std::function<std::string()>& body) {
    std::string why;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a network namespace of the test's own (unshare: ") +
              std::strerror(errno) + ")";
        return;
      }
      if (!LoopbackUp()) {
        why = std::string("cannot bring lo up in the test's network namespace: ") + std::strerror(errno);
        return;
      }
      why = body();
    });
    t.join();
    return why;
  }

  // Drops every packet from or to ip in the calling thread's namespace.
  static std::string DropAddress(const std::string& ip) {
    return Nft("add table ip tarvo_test; "
               "add chain ip tarvo_test input { type filter hook input priority 0; }; "
               "add rule ip tarvo_test input ip saddr " + ip + " drop; "
               "add rule ip tarvo_test input ip daddr " + ip + " drop");
  }

  // name as under /proc/sys, e.g. "net/ipv4/tcp_keepalive_probes".
  static std::string SetSysctl(const std::string& name, const std::string& value) {
    std::ofstream f("/proc/sys/" + name);
    f << value << '\n';
    f.flush();
    return f ? std::string() : "cannot set " + name + " in the test's network namespace";
  }

 private:
  static bool LoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
    if (ok) {
      r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
      ok = ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
    }
    ::close(s);
    return ok;
  }

  // The child of a spawn starts in the calling thread's namespace.
  static std::string Nft(const std::string& commands) {
    std::string program = "nft";
    char* argv[] = {program.data(), const_cast<char*>(commands.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "nft", nullptr, nullptr, argv, environ);
    if (rc != 0) return std::string("nftables (nft) cannot be run: ") + std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "nftables (nft) refused to drop an address in the test's network namespace";
    return {};
  }
};

}  // namespace tarvo::comm::test
