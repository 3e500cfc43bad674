#pragma once
// The simulated module as the links and the outside world share it: the model and
// its faults behind one lock, the connections it sends spontaneous reports to, and
// the timers that end pulses and deliver late replies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/uSimClock.h"
#include "sim/uSimFaults.h"
#include "sim/uSimModel.h"
#include "sim/uSimPeer.h"
#include "sim/uSimScheduler.h"

// One request as the module received it (kept for tests that check what was sent).
struct TSimRequestRecord {
  std::uint8_t Adr = 0;
  std::uint8_t Sig = 0;
  std::uint8_t Inst = 0;
  std::string Data;
};

// Thread rules: every member from any thread. Lock order: the module's lock, then the
// peer list's lock, then a peer's lock; handlers of peers must not call the module.
class TSimModule {
 public:
  struct TOptions {
    std::shared_ptr<ISimClock> Clock;  // none: the steady clock
    bool TimerThread = true;           // false: timers run only from RunTimers
  };

  // What a connection sends back for one request.
  struct TResponse {
    std::string Bytes;         // empty: nothing to send
    std::uint32_t DelayMs = 0; // send the bytes this much later
    bool Drop = false;         // hang the connection up instead
  };

  explicit TSimModule(const TSimModelConfig& config = {});
  TSimModule(const TSimModelConfig& config, TOptions options);
  ~TSimModule();
  TSimModule(const TSimModule&) = delete;
  TSimModule& operator=(const TSimModule&) = delete;

  // Link side.
  TResponse HandlePacket(std::string_view packet);
  TResponse HandleTextQuery(char addressChar);
  void Attach(const std::shared_ptr<TSimPeer>& peer);
  void Detach(const std::shared_ptr<TSimPeer>& peer);
  void ScheduleIn(std::uint32_t delayMs, std::function<void()> task);
  std::uint64_t NowMs() const;

  // The outside world. Numbers are 1-based; false for a number out of range.
  bool SetInput(int number, bool value);
  bool SetInputs(const std::vector<bool>& states);   // element 0 is input 1; shorter: the rest stay
  bool InputEdges(int number, int count);             // count rising edges, the input ends off
  bool SetCounter(int number, std::uint32_t value);
  void SetTemperature(double celsius);
  void SetThermometerFault(bool failing);
  void SetAddress(std::uint8_t address);

  // Everything at once, for inspection.
  TSimModel Snapshot() const;
  // Changes the model directly (names, modes, ...); spontaneous reports are not sent.
  void Modify(const std::function<void(TSimModel&)>& change);

  TSimFaults Faults() const;
  void SetFaults(const TSimFaults& faults);
  void ModifyFaults(const std::function<void(TSimFaults&)>& change);
  // Hangs up every connection now.
  void DropConnections();

  // Runs the timers that are due by the clock (for a hand-driven clock).
  void RunTimers();

  std::vector<TSimRequestRecord> RequestLog() const;
  void ClearRequestLog();
  std::size_t PeerCount() const;

 private:
  void ChangedInputs(std::unique_lock<std::mutex>& lock, const std::vector<int>& changed);
  void WatchPulses();  // with FLock held
  void PulseTick();

  mutable std::mutex FLock;
  TSimModel FModel;
  TSimFaults FFaults;
  std::vector<TSimRequestRecord> FLog;
  std::uint64_t FPulseWakeMs = 0;  // earliest pulse check already scheduled; 0 none

  mutable std::mutex FPeersLock;
  std::vector<std::shared_ptr<TSimPeer>> FPeers;

  std::shared_ptr<ISimClock> FClock;
  std::unique_ptr<TSimScheduler> FScheduler;  // its thread is stopped first in the destructor
};
