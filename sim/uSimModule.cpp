/*
 * Shares one simulated module between threads: requests from the links and changes from outside
 * both go to the model under FLock. A request is checked, logged, put through the planned faults
 * and then answered by the model; the caller gets the bytes, delay or hang-up to carry out. Input
 * changes build a report that is delivered to the attached peers under FPeersLock, taken after
 * FLock. Running pulses are followed by scheduler tasks, so whatever may start a pulse calls
 * WatchPulses before it releases FLock.
 */
#include "sim/uSimModule.h"

#include <algorithm>
#include <cmath>

#include "protocol/uKorvel97.h"
#include "sim/uSimReport.h"
#include "sim/uSimRequest.h"

namespace {

constexpr std::size_t MaxLogEntries = 4096;

}  // namespace

TSimModule::TSimModule(const TSimModelConfig& config) : TSimModule(config, TOptions{}) {}

TSimModule::TSimModule(const TSimModelConfig& config, TOptions options)
    : FModel(config), FClock(options.Clock ? options.Clock : std::make_shared<TSimSteadyClock>()) {
  FScheduler = std::make_unique<TSimScheduler>(FClock, options.TimerThread);
}

TSimModule::~TSimModule() {
  // Timer tasks reach into the module; end them before anything else goes. The
  // scheduler itself stays until the members go, since a task that is just running
  // may still schedule the next one.
  FScheduler->Stop();
}

std::uint64_t TSimModule::NowMs() const { return FClock->NowMs(); }

// An empty response means silence, which is what a malformed packet or one for another address
// gets; neither is logged. The log entry is made before the faults are looked at, so dropped and
// unanswered requests show up in it too.
TSimModule::TResponse TSimModule::HandlePacket(std::string_view packet) {
  TResponse response;
  if (CheckPacket97(packet) != Korvel97Ok) return response;
  const TKorvelFormat97 request = ParsePacket97(packet);
  std::lock_guard<std::mutex> lock(FLock);
  if (request.Adr != FModel.Address && request.Adr != KorvelAdrUniversal) return response;
  // Drops the older 2048 of 4096 entries at once, so that shifting the vector happens rarely
  // instead of on each request.
  if (FLog.size() >= MaxLogEntries) FLog.erase(FLog.begin(), FLog.begin() + MaxLogEntries / 2);
  FLog.push_back({request.Adr, request.Sig, request.Inst, request.Data});

  // Drop, Silent and Nak are settled before the model sees the request, so a request hit by one of
  // them changes no model state.
  const TSimFaultPlan plan = TakeReplyFaults(FFaults, request.Inst);
  if (plan.Drop) {
    response.Drop = true;
    return response;
  }
  if (plan.Silent) return response;
  std::string reply;
  if (plan.Nak) {
    reply = BuildPacket97(FModel.Address, request.Sig, *plan.Nak);
  } else {
    // The leading :: is needed because this member function hides the free function of the same
    // name.
    TSimPacketResult result = ::HandlePacket(FModel, packet, FClock->NowMs());
    // Comes before the check of the result, so that a pulse started by a request without an answer
    // is timed as well.
    WatchPulses();
    if (result.Kind != TSimPacketResult::TKind::Answered) return response;
    reply = std::move(result.Reply);
  }
  response.Bytes = ApplyReplyFaults(plan, reply, FFaults.GarbageSeed);
  response.DelayMs = plan.DelayMs;
  return response;
}

TSimModule::TResponse TSimModule::HandleTextQuery(char addressChar) {
  TResponse response;
  std::lock_guard<std::mutex> lock(FLock);
  const std::optional<std::string> text = ::HandleTextQuery(FModel, addressChar);
  if (!text) return response;
  // Faults are looked up only once there is a text to send. A text query has no instruction code,
  // hence nullopt, and is not logged.
  const TSimFaultPlan plan = TakeReplyFaults(FFaults, std::nullopt);
  if (plan.Drop) {
    response.Drop = true;
    return response;
  }
  if (plan.Silent) return response;
  response.Bytes = ApplyReplyFaults(plan, *text, FFaults.GarbageSeed);
  response.DelayMs = plan.DelayMs;
  return response;
}

void TSimModule::Attach(const std::shared_ptr<TSimPeer>& peer) {
  std::lock_guard<std::mutex> lock(FPeersLock);
  FPeers.push_back(peer);
}

void TSimModule::Detach(const std::shared_ptr<TSimPeer>& peer) {
  std::lock_guard<std::mutex> lock(FPeersLock);
  FPeers.erase(std::remove(FPeers.begin(), FPeers.end(), peer), FPeers.end());
}

std::size_t TSimModule::PeerCount() const {
  std::lock_guard<std::mutex> lock(FPeersLock);
  return FPeers.size();
}

void TSimModule::ScheduleIn(std::uint32_t delayMs, std::function<void()> task) {
  FScheduler->ScheduleAt(FClock->NowMs() + delayMs, std::move(task));
}

// Expects FLock held through lock and may return with it released, so callers must not touch the
// model afterwards. The indexes in changed are 0-based.
void TSimModule::ChangedInputs(std::unique_lock<std::mutex>& lock, const std::vector<int>& changed) {
  std::optional<std::string> report = SimInputReport(FModel, changed);
  // A module that is switched off for good says nothing on its own either.
  if (!report || FFaults.SilentForGood()) return;
  // Hand over to the peer lock before letting the model go, so reports leave in the
  // order of the changes without holding the model while sockets are written.
  std::lock_guard<std::mutex> peersLock(FPeersLock);
  lock.unlock();
  for (const auto& peer : FPeers) peer->Deliver(*report);
}

bool TSimModule::SetInput(int number, bool value) {
  std::unique_lock<std::mutex> lock(FLock);
  if (number < 1 || number > FModel.InputCount()) return false;
  if (FModel.SetInput(number - 1, value)) ChangedInputs(lock, {number - 1});
  return true;
}

// The length is checked before anything changes, so a list that is too long has no partial effect.
// All changes go out in a single report.
bool TSimModule::SetInputs(const std::vector<bool>& states) {
  std::unique_lock<std::mutex> lock(FLock);
  if (static_cast<int>(states.size()) > FModel.InputCount()) return false;
  std::vector<int> changed;
  for (int i = 0; i < static_cast<int>(states.size()); ++i)
    if (FModel.SetInput(i, states[i])) changed.push_back(i);
  if (!changed.empty()) ChangedInputs(lock, changed);
  return true;
}

// SetInput takes FLock itself and the mutex is not recursive, so the range check must release it
// first. Starting off with count 2, the input goes on, off, on, off; with count 0 it is just
// switched off.
bool TSimModule::InputEdges(int number, int count) {
  if (number < 1 || count < 0) return false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (number > FModel.InputCount()) return false;
  }
  // Each edge goes through the ordinary path so that every change is reported.
  for (int i = 0; i < count; ++i) {
    SetInput(number, false);
    SetInput(number, true);
  }
  SetInput(number, false);
  return true;
}

bool TSimModule::SetCounter(int number, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(FLock);
  if (number < 1 || number > FModel.CounterCount()) return false;
  FModel.Counters[number - 1] = value;
  return true;
}

void TSimModule::SetTemperature(double celsius) {
  std::lock_guard<std::mutex> lock(FLock);
  FModel.Thermometer.TenthsC = static_cast<std::int16_t>(std::clamp(std::lround(celsius * 10.0), -32768L, 32767L));
}

void TSimModule::SetThermometerFault(bool failing) {
  std::lock_guard<std::mutex> lock(FLock);
  FModel.Thermometer.Fault = failing;
}

void TSimModule::SetAddress(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(FLock);
  FModel.Address = address;
}

TSimModel TSimModule::Snapshot() const {
  std::lock_guard<std::mutex> lock(FLock);
  TSimModel copy = FModel;
  copy.AdvanceTime(FClock->NowMs());  // show pulses that are over even if the timer is late
  return copy;
}

// The callback runs with FLock held and must not call back into the module, or it would deadlock.
void TSimModule::Modify(const std::function<void(TSimModel&)>& change) {
  std::lock_guard<std::mutex> lock(FLock);
  change(FModel);
  WatchPulses();
}

TSimFaults TSimModule::Faults() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFaults;
}

void TSimModule::SetFaults(const TSimFaults& faults) {
  std::lock_guard<std::mutex> lock(FLock);
  FFaults = faults;
}

// Reads and writes under one lock; Faults followed by SetFaults could overwrite a change made in
// between.
void TSimModule::ModifyFaults(const std::function<void(TSimFaults&)>& change) {
  std::lock_guard<std::mutex> lock(FLock);
  change(FFaults);
}

void TSimModule::DropConnections() {
  std::lock_guard<std::mutex> lock(FPeersLock);
  for (const auto& peer : FPeers) peer->RequestDrop();
}

void TSimModule::RunTimers() { FScheduler->RunDue(); }

std::vector<TSimRequestRecord> TSimModule::RequestLog() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FLog;
}

void TSimModule::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(FLock);
  FLog.clear();
}

// Ends due pulses and makes sure a check is scheduled no later than the next one. With a check set
// for 500, a pulse due at 800 adds nothing, as the check at 500 schedules the next; a pulse due at
// 300 gets its own, and the one at 500 still fires and merely looks again.
void TSimModule::WatchPulses() {
  const std::optional<std::uint64_t> next = FModel.AdvanceTime(FClock->NowMs());
  if (!next || (FPulseWakeMs != 0 && FPulseWakeMs <= *next)) return;
  FPulseWakeMs = *next;
  FScheduler->ScheduleAt(*next, [this] { PulseTick(); });
}

void TSimModule::PulseTick() {
  std::lock_guard<std::mutex> lock(FLock);
  // Must be cleared first: the old wake time is not later than any pulse still running, so
  // WatchPulses would take it for a pending check and schedule nothing.
  FPulseWakeMs = 0;
  WatchPulses();
}
