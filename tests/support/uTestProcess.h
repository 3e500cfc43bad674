#pragma once
// A program of ours started as a separate process for a test, with pipes on its
// standard streams: wait for its readiness line, write commands, read what it says,
// signal it and collect its exit status. Killed when the test is done with it.
//
// Usage:
//   TTestProcess p(TARVOFX_SERVER_EXE, {"--demo"}, {"HOME=/tmp/x"});
//   std::string ready = p.ReadLine(20000);         // stdout, up to the first newline
//   p.Write("input 4 1\n");
//   EXPECT_EQ(p.Stop(SIGTERM), 0);
//   p.ReadAllErr();                                  // stderr after it ended
// Include as "tests/support/uTestProcess.h". Thread rules: one test thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class TTestProcess {
 public:
  // extraEnv entries ("NAME=value") are added to (or replace in) this process's environment.
  TTestProcess(const std::string& exe, std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& x : extraEnv)
        replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&Pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    In = in[1];
    Out = out[0];
    Err = err[0];
  }
  ~TTestProcess() {
    if (Pid > 0 && !Ended) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    for (int fd : {In, Out, Err})
      if (fd >= 0) ::close(fd);
  }
  TTestProcess(const TTestProcess&) = delete;
  TTestProcess& operator=(const TTestProcess&) = delete;

  // The next line of standard output (without its newline); empty when none came in time.
  std::string ReadLine(int timeoutMs = 20000) {
    if (!ReadUntil(Out, FOut, "\n", timeoutMs)) return {};
    const std::size_t eol = FOut.find('\n');
    std::string line = FOut.substr(0, eol);
    FOut.erase(0, eol + 1);
    return line;
  }
  // Standard output read so far plus whatever comes until `until` appears (or the time is up).
  std::string ReadOutUntil(const std::string& until, int timeoutMs = 10000) {
    ReadUntil(Out, FOut, until, timeoutMs);
    std::string all;
    all.swap(FOut);
    return all;
  }
  // Standard error read so far plus whatever comes until `until` appears (or the time is up).
  std::string ReadErrUntil(const std::string& until, int timeoutMs = 10000) {
    ReadUntil(Err, FErr, until, timeoutMs);
    return FErr;
  }
  // Everything on standard error until it closes (the process ended) or the time is up.
  std::string ReadAllErr(int timeoutMs = 5000) {
    ReadUntil(Err, FErr, std::string(1, '\0'), timeoutMs);
    return FErr;
  }
  void Write(const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(In, text.data(), text.size());
  }
  // Exit status after the signal (128 + signal when it died of one), -1 when it did not end in time.
  int Stop(int signal, int timeoutMs = 10000) {
    ::kill(Pid, signal);
    return Wait(timeoutMs);
  }
  int Wait(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  pid_t Pid = -1;
  int In = -1, Out = -1, Err = -1;  // our ends of its standard streams

 private:
  // Reads fd into buffer until it holds `until`, the stream ends, or the time is up.
  static bool ReadUntil(int fd, std::string& buffer, const std::string& until, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffer.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return buffer.find(until) != std::string::npos;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string FOut, FErr;
  bool Ended = false;
};
