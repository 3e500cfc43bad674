#pragma once
// The COM port scanner without a toolkit: eight threads probe COM 1 .. COM 255 by
// opening the device node that the COM table maps each number to, and report every
// state change through a handler. The desktop dialog wraps it and carries the
// reports to its own thread; the threads and their rules live here so they can be
// tested (and run under ThreadSanitizer) without a window.
//
// Usage:
//   TComPortScannerCore scanner([](int port, TComPortState s) { post(port, s); });
//   scanner.Rescan();                      // starts (or restarts) a scan from COM 1
//   ... scanner.AllProbed() ...            // all 255 ports finished
//   scanner.GetInfo(3).State               // cpsFree, cpsBusy, ...
//
// States: 0 not probed since the last rescan, 1 present and free, 2 present but
// could not be opened (busy, no permission, ...), 3 absent, 4 being probed.
// A result of an older scan (a rescan came in between) is dropped: the generation
// number tells them apart.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::app {

enum TComPortState : std::uint8_t {
  cpsNotProbed = 0,
  cpsFree = 1,
  cpsBusy = 2,
  cpsAbsent = 3,
  cpsProbing = 4,
};

inline constexpr int ComPortScanFirst = 1;
inline constexpr int ComPortScanLast = 255;
inline constexpr int ComPortScanThreads = 8;

// What one probe found. ErrorCode is the errno of a failed open (0 when it opened);
// Identity tells a person which device it is (see ComPortIdentity), for present ports.
struct TComPortProbe {
  TComPortState State = cpsAbsent;
  int ErrorCode = 0;
  std::string Identity;
};

// Opens the node of COM Number (read/write, not as controlling terminal, without
// waiting for a carrier) and closes it again. Absent when the number has no node in
// the table or the node is missing (ENOENT, ENODEV, ENXIO) or has no hardware behind
// it (EIO, as the kernel answers for ttyS nodes without a UART); free when it opens
// and nobody holds our exclusive lock on it; busy otherwise (EBUSY, EACCES, ...).
TComPortProbe ProbeComPort(int number);

// Who the node of COM Number is, for present ports: its name in serial/by-id of the
// device folder, made readable ("usb-FTDI_FT232R_USB_UART_A1B2-if00-port0" gives
// "FTDI FT232R USB UART A1B2"), else the USB product text from sysfs below SysRoot;
// empty when neither is known.
std::string ComPortIdentity(int number, const std::string& sysRoot = "/sys");

// The probe the scan threads run; tests put in their own.
using TComPortProber = std::function<TComPortProbe(int port)>;
// Told every state change, on the thread that made it, under the shared data's lock:
// it must not call back into the scanner.
using TComPortStateHandler = std::function<void(int port, TComPortState state)>;

// The ports and their states, shared by the scan threads.
// Thread rules: every member from any thread; one mutex guards all fields, the probe
// runs outside it; the handler is called with it held.
class TComPortThreadSharedData {
 public:
  explicit TComPortThreadSharedData(TComPortStateHandler onPortState);

  // Next port 1, nothing probed, a new generation, all states 0; with Notify the
  // handler hears (port, 0) for every port.
  void Reset(bool notify);
  // Takes the next port (state 4), probes it, stores the result unless a reset came
  // in between. False when no port was left.
  bool ScanNext(const TComPortProber& prober);
  bool AllProbed() const;
  TComPortState GetState(int port) const;  // 0 outside 1 .. 255
  void SetState(int port, TComPortState state);
  TComPortProbe GetInfo(int port) const;   // what the last probe of this scan found
  std::uint32_t Generation() const;
  // A port is left to probe in the current scan.
  bool HasWork() const;

 private:
  struct TPort {
    TComPortState State = cpsNotProbed;
    int ErrorCode = 0;
    std::string Identity;
  };
  void SetStateLocked(int port, TComPortState state);

  mutable std::mutex FLock;
  std::vector<TPort> FStates;  // index = port number; 0 unused
  int FNextPort = ComPortScanFirst;
  std::uint32_t FGeneration = 1;
  int FProbedCount = 0;
  TComPortStateHandler FOnPortState;
};

// Eight scan threads over one shared data. The threads are made at the first Rescan;
// when no port is left they wait without using the processor until the next Rescan.
// Thread rules: Rescan, Stop, the getters and the destructor from any thread, but not
// from inside the handler. Lock order: the control lock, then the shared data's lock.
class TComPortScannerCore {
 public:
  explicit TComPortScannerCore(TComPortStateHandler onPortState, TComPortProber prober = ProbeComPort);
  ~TComPortScannerCore();
  TComPortScannerCore(const TComPortScannerCore&) = delete;
  TComPortScannerCore& operator=(const TComPortScannerCore&) = delete;

  // Starts a new scan from COM 1; results of a scan still running are dropped.
  void Rescan();
  // Pauses every thread at its check point (between two probes) and returns when all
  // are there; a probe in progress is finished first. Rescan resumes.
  void Stop();
  TComPortState GetState(int port) const { return FData.GetState(port); }
  TComPortProbe GetInfo(int port) const { return FData.GetInfo(port); }
  bool AllProbed() const { return FData.AllProbed(); }
  // Processor time the scan threads have used, in nanoseconds (diagnostics, tests).
  std::int64_t ThreadCpuTimeNs() const;

 private:
  void Execute();

  TComPortThreadSharedData FData;
  TComPortProber FProber;
  mutable std::mutex FControl;
  std::condition_variable FWake;     // threads wait here at their check point
  std::condition_variable FParked;   // Stop waits here for the threads
  bool FTerminated = false;
  bool FPaused = false;
  std::uint64_t FScanRequest = 0;    // counts Rescan calls
  int FWaiting = 0;                  // threads waiting at their check point
  std::vector<std::thread> FThreads;
};

}  // namespace tarvo::app
