#pragma once
// tarvofx-server as a separate process for the web tests that attack or measure the
// running program: started with a simulated module (--demo) and a settings folder of
// its own, its ready line read, its memory read from /proc. TARVO_SERVER in the
// environment runs another build instead (an older one, to show what it did).
//
// Usage:
//   TServerProgram server({"--listen", addr}, {"TARVOFX_WEB_PASSWORD=pw"});
//   ASSERT_TRUE(server.Ready()) << server.Output();
//   server.Port; server.Url; server.Fingerprint;  server.RssKb();
// Thread rules: one test thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"
#include "uRawHttp.h"

#ifndef TARVOFX_SERVER_EXE
#define TARVOFX_SERVER_EXE ""
#endif

inline std::string ServerProgramPath() {
  const char* other = std::getenv("TARVO_SERVER");
  return other != nullptr && *other != '\0' ? other : TARVOFX_SERVER_EXE;
}

// A value of /proc/PID/status in kB ("VmRSS", "VmHWM").
inline long ProcStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Lets this process hold many sockets (the soft limit up to the hard one); the number
// it may open now.
inline long RaiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<long>(r.rlim_cur);
}

class TServerProgram {
 public:
  // Config: a folder (kept by the caller to start again with the same settings), or a
  // new one removed at the end.
  TServerProgram(std::vector<std::string> args, std::vector<std::string> env = {}, std::string config = {})
      : Folder(config.empty() ? MakeFolder() : config), FOwnFolder(config.empty()) {
    args.insert(args.begin(), {"--demo", "--web-port", "0", "--config", Folder + "/config.xml"});
    // The caller's variables, else none of the person's running these tests.
    for (const std::string& fallback : {"HOME=" + Folder, std::string("XDG_CONFIG_HOME="),
                                        std::string("TARVOFX_LISTEN_AS_LAN="), std::string("TARVOFX_WEB_PASSWORD=")}) {
      const std::string name = fallback.substr(0, fallback.find('=') + 1);
      bool given = false;
      for (const std::string& e : env) given = given || e.rfind(name, 0) == 0;
      if (!given) env.push_back(fallback);
    }
    FProcess = std::make_unique<TTestProcess>(ServerProgramPath(), args, env);
    const std::string ready = FProcess->ReadLine(30000);
    FOutput = ready;
    const std::string prefix = "tarvofx-server ready ";
    if (ready.rfind(prefix, 0) != 0) return;
    Url = ready.substr(prefix.size());
    const std::size_t scheme = Url.find("://");
    const std::size_t colon = Url.rfind(':');
    if (scheme == std::string::npos || colon == std::string::npos) return;
    Host = Url.substr(scheme + 3, colon - scheme - 3);
    Port = std::atoi(Url.c_str() + colon + 1);
    if (Url.rfind("https://", 0) == 0) {
      const std::string line = FProcess->ReadLine(5000);
      FOutput += "\n" + line;
      const std::string certificate = "tarvofx-server certificate SHA256 ";
      if (line.rfind(certificate, 0) == 0) Fingerprint = line.substr(certificate.size());
    }
  }
  ~TServerProgram() {
    if (FProcess) Stop();
    if (FOwnFolder) std::filesystem::remove_all(Folder);
  }

  static std::string MakeFolder() {
    char path[] = "/tmp/tarvofx-web-program-XXXXXX";
    return ::mkdtemp(path);
  }

  bool Ready() const { return Port > 0; }
  pid_t Pid() const { return FProcess->Pid; }
  std::string Output() { return FOutput + "\n" + FProcess->ReadOutUntil("\n", 10); }
  long RssKb() const { return ProcStatusKb(FProcess->Pid, "VmRSS"); }
  long PeakKb() const { return ProcStatusKb(FProcess->Pid, "VmHWM"); }

  // Waits until the plain server answers /fresh.xml with the module's data.
  bool WaitForModule() {
    return WaitUntil([&] {
      return RawStatus(RawExchange(Port, "GET /fresh.xml HTTP/1.1\r\nHost: " + Host + "\r\nConnection: close\r\n\r\n",
                                   Host)) == 200;
    }, 20000);
  }

  // The exit code after SIGTERM (0: ended cleanly), and what it wrote on stderr.
  int Stop() {
    const int code = FProcess->Stop(SIGTERM, 15000);
    FErrors = FProcess->ReadAllErr(2000);
    FProcess.reset();
    return code;
  }
  const std::string& Errors() const { return FErrors; }

  const std::string Folder;
  std::string Url;
  std::string Host;
  int Port = 0;
  std::string Fingerprint;

 private:
  bool FOwnFolder;
  std::unique_ptr<TTestProcess> FProcess;
  std::string FOutput;
  std::string FErrors;
};
