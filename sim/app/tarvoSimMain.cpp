// tarvo-sim: a simulated Tarvo module for trying and testing the program without
// hardware. Serves the module over TCP and a pseudo-terminal until SIGTERM or SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/uSimControl.h"
#include "sim/uSimModule.h"
#include "sim/uSimOptions.h"
#include "sim/uSimServer.h"
#include "sim/uSimTcpListener.h"

namespace {

// Standard output is shared by the readiness line, pty notices and command replies.
std::mutex ConsoleLock;

void Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(ConsoleLock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void RequestStop() { ::kill(::getpid(), SIGTERM); }

// Commands typed on the terminal; "quit" there ends the simulator.
// Thread rules: runs on its own thread until Stop.
class TStdinCommands {
 public:
  explicit TStdinCommands(TSimControl& control) : FControl(control) {}
  ~TStdinCommands() { Stop(); }

  bool Start() {
    if (::pipe2(FWake, O_CLOEXEC) != 0) return false;
    FThread = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (FThread.joinable()) {
      const char c = 'x';
      while (::write(FWake[1], &c, 1) < 0 && errno == EINTR) {
      }
      FThread.join();
    }
    for (int& fd : FWake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "sim-stdin");
    std::string line;
    char buffer[1024];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of input (or a background job's EIO): keep serving
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          if (line.size() < 1024) line.push_back(buffer[i]);
          continue;
        }
        const TSimControlResult result = FControl.Execute(line);
        line.clear();
        Print(result.Text);
        if (result.EndSession) {
          RequestStop();
          return;
        }
      }
    }
  }

  TSimControl& FControl;
  int FWake[2] = {-1, -1};
  std::thread FThread;
};

}  // namespace

int main(int argc, char** argv) {
  TSimCommandLine options;
  std::string error;
  if (!ParseSimCommandLine(argc - 1, argv + 1, options, error)) {
    std::fprintf(stderr, "tarvo-sim: %s\nTry 'tarvo-sim --help'.\n", error.c_str());
    return 2;
  }
  if (options.Help) {
    Print(SimHelpText());
    return 0;
  }

  // Every thread inherits this mask; only the main thread takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);  // a background job reading the terminal gets EIO instead of stopping

  TSimServerOptions serve;
  serve.Host = options.TcpAddress;
  serve.Tcp = options.Tcp;
  serve.DataPort = options.TcpPort;
  serve.Pty = options.Pty;
  serve.SetupMenu = options.WantsSetupMenu();
  serve.SetupPort = options.SetupPort;
  serve.RefuseData = options.RefuseData;
  serve.SetupSettings.Mode = options.SetupMode();
  if (options.InternalWebPort) serve.SetupSettings.WebPort = *options.InternalWebPort;
  serve.Web = options.Web;
  serve.WebOptions.Port = options.WebPort;
  serve.WebOptions.Language = options.WebLanguage;
  serve.WebOptions.User = options.WebUser;
  serve.WebOptions.Password = options.WebPassword;
  serve.OnPtyReopen = [](const std::string& path) { Print("tarvo-sim pty=" + path + "\n"); };
  TSimServer server(options.Model, serve);
  TSimControl control(server.Module(), RequestStop);
  if (options.Control)
    server.AddListener(std::make_unique<TSimTcpListener>("control", options.ControlAddress, options.ControlPort,
                                                         SimControlFactory(control)));
  if (!server.Start(error)) {
    std::fprintf(stderr, "tarvo-sim: %s\n", error.c_str());
    return 1;
  }
  const std::string ready = "tarvo-sim ready " + server.Describe();

  TStdinCommands commands(control);
  if (options.Stdin && !commands.Start()) {
    std::fprintf(stderr, "tarvo-sim: cannot read commands from standard input\n");
    return 1;
  }
  Print(ready + "\n");

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }

  commands.Stop();
  server.Stop();
  return 0;
}
