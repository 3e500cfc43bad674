#pragma once
// A cheap look whether a lost module may be reachable again, without a word to it: a
// TCP connect to an Ethernet module's data port (closed at once, nothing sent), or for
// a serial line or an FTDI converter whether its device node or converter is there.
// The controller's reconnection watch looks at most every 2 s between its attempts and
// starts the next attempt as soon as the answer is yes.
//
// Usage:
//   TLinkProbe probe;
//   probe.Start(ProbeTargetOf(connectionString), [](bool reachable) { ...post it... });
//
// Thread rules: ProbeTargetOf and ProbeOnce are free of shared state (any thread).
// TLinkProbe: Start, Running and the destructor on one thread (the controller's); the
// look runs on a helper thread of its own, which calls Done there; the destructor
// breaks a TCP look off and waits for the helper.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tarvo::app {

enum class TProbeKind {
  None,       // nothing to look at (an unknown provider)
  Tcp,        // Host:Port accepts a connection
  Device,     // the serial device node exists
  Converter,  // an FTDI converter with SerialNumber is listed
};

struct TProbeTarget {
  TProbeKind Kind = TProbeKind::None;
  std::string Host;
  int Port = 0;
  int TimeoutMs = 1000;
  std::string Device;        // the node's path
  std::string SerialNumber;  // the converter's
  bool operator==(const TProbeTarget&) const = default;
};

// What to look at for a connection string (its provider, host and port, device or
// comport, serial_number). A TCP look waits at most 1 s (less when ConnectionTimeout
// is shorter).
TProbeTarget ProbeTargetOf(const std::string& connectionString);

// One look, on the calling thread, for at most the target's time-out. Abort, when
// given, is asked every few milliseconds during a TCP connect.
bool ProbeOnce(const TProbeTarget& target, const std::atomic<bool>* abort = nullptr);

class TLinkProbe {
 public:
  TLinkProbe() = default;
  ~TLinkProbe();
  TLinkProbe(const TLinkProbe&) = delete;
  TLinkProbe& operator=(const TLinkProbe&) = delete;

  // Starts one look unless one is under way (false then); Done gets its answer on the
  // helper thread.
  bool Start(const TProbeTarget& target, std::function<void(bool reachable)> done);
  bool Running() const;

 private:
  std::thread FThread;
  std::shared_ptr<std::atomic<bool>> FRunning = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> FAbort = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvo::app
