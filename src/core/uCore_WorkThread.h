#pragma once
// The poll thread: keeps the data manager current. While a link is connected it reads
// the module's identification once, its configuration once, and then inputs, outputs,
// counters and temperature every cycle, pausing 100 ms between cycles. While no link
// is connected it empties the data manager.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/uCore_ModulePicture.h"
#include "protocol/ussTarvo.h"

namespace tarvo::core {

class TDataManager;
class TModuleFeed;
class TTarvoManager;
class TXMLDocumentStore;

// A change of the inputs that the module reports on its own ($0D, with change
// reporting on) reaches the data manager at once: the device's change notice (on the
// link's delivery thread, where no data manager lock may be taken) wakes
// the poll thread, which stores the device's inputs during its pause; the next
// poll confirms them.
// After every store that changed the picture of the module, the poll thread renders
// the documents of the new picture and publishes it on the module feed (when set); it
// publishes one too just before a long identification or configuration read, so the
// documents stop showing what is being read anew.
// Thread rules: Resume, Terminate, WaitFor and the observers from the owning thread;
// CycleCount and WaitForCycle from any thread. The poll thread takes the data
// manager's lock only while it stores, except during a configuration read, and never
// takes the device manager's lock (IsConnected answers without it).
class TWorkThread {
 public:
  static constexpr int PauseMs = 100;

  // Created suspended. Throws std::invalid_argument("TWorkThread.Create") for a null
  // collaborator.
  TWorkThread(TDataManager* dataManager, TTarvoManager* tarvoManager);
  // Terminates and waits when still running.
  ~TWorkThread();
  TWorkThread(const TWorkThread&) = delete;
  TWorkThread& operator=(const TWorkThread&) = delete;

  void Resume();
  // Sets the terminate flag and cuts the pause short; the cycle under way completes.
  void Terminate();
  void WaitFor();
  bool Terminated() const { return FTerminated.load(); }

  // Wait time of the Ethernet setup dialogues (1000 ms; tests make it shorter).
  void SetEthernetWaitMs(int ms) { FEthernetWaitMs = ms; }
  // Called on the poll thread after each live-value read with its length in
  // microseconds. Set before Resume.
  void SetFreshDataObserver(std::function<void(std::uint32_t micros)> observer) {
    FFreshObserver = std::move(observer);
  }

  // The feed that gets a picture after every store that changed something. Set before
  // Resume; it must outlive the thread.
  void SetFeed(TModuleFeed* feed) { FFeed = feed; }
  // The documents rendered from every new picture, before the feed gets it. Set before
  // Resume; they must outlive the thread.
  void SetDocuments(TXMLDocumentStore* documents) { FDocuments = documents; }

  // The poll thread's id once it runs (any thread).
  std::thread::id ThreadId() const { return FPollThreadId.load(); }
  // Cycles completed so far (a cycle ends before its pause).
  std::uint64_t CycleCount() const;
  // Waits until more than `count` cycles have completed; false on time-out.
  bool WaitForCycle(std::uint64_t count, int timeoutMs) const;

 private:
  void Execute();
  void Cycle();
  void UpdateInfo();
  void UpdateConfiguration();
  bool ReadConfiguration(bool modern);
  void UpdateFreshData();
  // The "host" of the link's configuration text; false when there is no link or key.
  bool EthernetHost(std::string& host);
  // The device's multi-change notice of the inputs (any thread).
  void InputsChanged(ITarvo* device, const TIOsChngRec& changes);
  // The pause between cycles, cut short only by Terminate; stores reported inputs.
  void Pause();
  void StoreReportedInputs();
  // Takes a picture and publishes it when it differs from the last one (poll thread).
  void PublishPicture(TPictureCause cause);

  TDataManager* FDataManager;
  TTarvoManager* FTarvoManager;
  std::atomic<bool> FTerminated{false};
  std::atomic<int> FEthernetWaitMs{1000};
  std::function<void(std::uint32_t)> FFreshObserver;
  TModuleFeed* FFeed = nullptr;
  TXMLDocumentStore* FDocuments = nullptr;
  // Poll thread only: the last picture published, and whether the identification or
  // configuration was stored since (then the next picture copies it anew).
  std::shared_ptr<const TModulePicture> FLastPicture;
  bool FConfigurationStored = true;

  mutable std::mutex FMutex;
  mutable std::condition_variable FChanged;
  std::uint64_t FCycles = 0;
  bool FInputsReported = false;  // guarded by FMutex
  std::atomic<std::thread::id> FPollThreadId{};
  std::thread FThread;
};

}  // namespace tarvo::core
