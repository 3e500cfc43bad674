/*
 * Polls the module on a thread of its own and keeps the data manager up to date. A cycle on an
 * open link identifies the module, reads its configuration, then its inputs, outputs, counters and
 * temperature; the first two steps are skipped while their Valid flags hold, and a later step
 * reads nothing until the earlier one has succeeded. A changed state goes out as a picture to the
 * documents and the feed. The pause between cycles also stores input changes that other threads
 * reported.
 */
#include "core/uCore_WorkThread.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "comm/uCI_ConnectionString.h"
#include "core/uCore_DataManager.h"
#include "core/uCore_DeviceCalls.h"
#include "core/uCore_EthernetConfiguration.h"
#include "core/uCore_ModuleFeed.h"
#include "core/uCore_XMLDocuments.h"
#include "foundation/uCodePage.h"
#include "core/uCore_TarvoManager.h"
#include "foundation/uLog.h"
#include "foundation/uThreadName.h"

namespace tarvo::core {

namespace {

// The module's blank name placeholder of old firmware.
const std::string OldBlankName = "---               ";

// Evens out a name record of old firmware: the placeholder, matched whole with its trailing
// spaces, becomes an empty name, and picture number 32 becomes 3 for on and 4 for off.
void OldFirmwareName(std::string& name, std::uint8_t& onPicture, std::uint8_t& offPicture) {
  if (name == OldBlankName) name.clear();
  if (onPicture == 32) onPicture = 3;
  if (offPicture == 32) offPicture = 4;
}

bool IsBlank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

TWorkThread::TWorkThread(TDataManager* dataManager, TTarvoManager* tarvoManager)
    : FDataManager(dataManager), FTarvoManager(tarvoManager) {
  if (dataManager == nullptr || tarvoManager == nullptr) throw std::invalid_argument("TWorkThread.Create");
  FTarvoManager->Tarvo->InputsChangedEventer().Add(this, &TWorkThread::InputsChanged);
}

TWorkThread::~TWorkThread() {
  FTarvoManager->Tarvo->InputsChangedEventer().Remove(this, &TWorkThread::InputsChanged);
  Terminate();
  // Joined before the pointers are cleared, because a running cycle still uses them.
  WaitFor();
  FDataManager = nullptr;
  FTarvoManager = nullptr;
}

// Starts the thread once; a call while it runs, or after Terminate, does nothing, so a terminated
// object never polls again.
void TWorkThread::Resume() {
  if (!FThread.joinable() && !FTerminated) FThread = std::thread([this] { Execute(); });
}

void TWorkThread::Terminate() {
  {
    // Set under the mutex, though the flag is atomic: a waiter that has just tested its condition
    // cannot then fall asleep past the notification.
    std::lock_guard<std::mutex> g(FMutex);
    FTerminated = true;
  }
  FChanged.notify_all();
}

void TWorkThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

std::uint64_t TWorkThread::CycleCount() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FCycles;
}

// False on time-out. With `count` 5 it returns at 6, which may be the end of a cycle already under
// way when the 5 was read. A failed cycle counts too, since Pause follows it.
bool TWorkThread::WaitForCycle(std::uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> l(FMutex);
  return FChanged.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return FCycles > count; });
}

void TWorkThread::Execute() {
  SetCurrentThreadName("TarvoFX TWorkThread");
  // Before the first cycle, so InputsChanged can tell this thread's own reads from reports.
  FPollThreadId = std::this_thread::get_id();
  while (!FTerminated) {
    try {
      Cycle();
    } catch (const std::exception& e) {
      // The next cycle starts over; the data manager's validity decides what is shown.
      LogError("TWorkThread", std::string("poll cycle failed: ") + e.what());
    }
    Pause();
  }
}

void TWorkThread::Pause() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PauseMs);
  std::unique_lock<std::mutex> l(FMutex);
  ++FCycles;
  FChanged.notify_all();
  // The full pause: a reported change is stored, not a reason to poll sooner.
  while (!FTerminated) {
    // False only when the deadline passed with neither flag set; a report that came in during the
    // cycle is therefore stored at once.
    if (!FChanged.wait_until(l, end, [this] { return FTerminated.load() || FInputsReported; })) break;
    if (!FInputsReported) continue;
    FInputsReported = false;
    // Unlocked while storing: InputsChanged and CycleCount need FMutex, and storing waits for the
    // data manager's lock.
    l.unlock();
    try {
      StoreReportedInputs();
    } catch (const std::exception& e) {
      LogError("TWorkThread", std::string("storing reported inputs failed: ") + e.what());
    }
    l.lock();
  }
}

// Only sets a flag and wakes Pause. Several reports before the poll thread gets to them become
// one, as it reads the device's cache and not the change record.
void TWorkThread::InputsChanged(ITarvo* /*device*/, const TIOsChngRec& /*changes*/) {
  // The poll thread's own reads store their results themselves.
  if (std::this_thread::get_id() == FPollThreadId.load()) return;
  {
    std::lock_guard<std::mutex> g(FMutex);
    FInputsReported = true;
  }
  FChanged.notify_all();
}

void TWorkThread::StoreReportedInputs() {
  // The device's cache as it is now: a poll read after the report may be newer still.
  TTarvoIOArray states;
  if (FTarvoManager->Tarvo->GetInputs(states) <= 0) return;  // not every input known yet
  TDataManager& dm = *FDataManager;
  {
    TWriteGuard<TDataManager> g(dm);
    // Checked under the write lock: without a valid configuration or a link the states no longer
    // belong to what is shown, and are dropped.
    if (!dm.Configuration.Valid || !FTarvoManager->IsConnected()) return;
    dm.Fresh->SetInputs(states, true);
  }
  PublishPicture(TPictureCause::Reported);
}

void TWorkThread::Cycle() {
  if (FTarvoManager->IsConnected()) {
    FTarvoManager->Quality().PollCycle();
    UpdateInfo();
    UpdateConfiguration();
    UpdateFreshData();
    PublishPicture(FConfigurationStored ? TPictureCause::Configuration : TPictureCause::Polled);
  } else {
    FDataManager->Invalidate();
    PublishPicture(TPictureCause::Configuration);
  }
}

// Sequence rises by one per changed state: 1 for the first picture, then 2, 3. FLastPicture and
// FConfigurationStored are used without a lock, as the callers here all run on the poll thread.
void TWorkThread::PublishPicture(TPictureCause cause) {
  if (FFeed == nullptr && FDocuments == nullptr) return;
  auto picture = std::make_shared<TModulePicture>(
      TakePicture(*FDataManager, FConfigurationStored || !FLastPicture ? nullptr : FLastPicture->Configuration));
  FConfigurationStored = false;
  if (FLastPicture && SameState(*picture, *FLastPicture)) return;
  picture->Sequence = FLastPicture ? FLastPicture->Sequence + 1 : 1;
  picture->Cause = cause;
  FLastPicture = picture;
  if (FDocuments != nullptr) FDocuments->Publish(FLastPicture);
  if (FFeed != nullptr) FFeed->PublishPicture(FLastPicture);
}

bool TWorkThread::EthernetHost(std::string& host) {
  TRef<IKorvelStack> stack = FTarvoManager->Tarvo->GetStack();
  if (!stack) return false;
  TRef<tarvo::comm::ICommunicationInterface> link = stack->GetCommunicationInterface();
  if (!link) return false;
  return tarvo::comm::GetStringValue(link->GetConfiguration(), "host", host);
}

// Identifies the module while Info is not valid. Nothing is stored in Info until every needed
// answer is in, so an early return leaves it invalid and the next cycle tries again.
void TWorkThread::UpdateInfo() {
  TDataManager& dm = *FDataManager;
  {
    TWriteGuard<TDataManager> g(dm);
    if (dm.Info.Valid) return;
    if (dm.Configuration.Valid) dm.ValidityLost();
    dm.Configuration.Valid = false;  // a new identification always means a new configuration
  }
  // The documents say so before the identification's device traffic begins.
  PublishPicture(TPictureCause::Configuration);
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  if (!TwoTries([&] { return tarvo.ReadInfo(); })) return;
  std::string raw;
  if (!TwoTries([&] { return tarvo.ReadIdentificationString(raw); })) return;
  TTarvoInfo info;
  if (!TryDeviceCall([&] { return tarvo.GetInfo(info); })) return;
  std::int32_t v2 = 0, v3 = 0;
  if (!tarvo::comm::TryParseInt32(info.KorvelInfo.Version3, v3) ||
      !tarvo::comm::TryParseInt32(info.KorvelInfo.Version2, v2))
    return;
  std::int16_t product = 0, serial = 0;
  std::int32_t extra = 0;
  if (!TwoTries([&] { return tarvo.ReadSerialNumber(product, serial, extra); })) product = serial = 0;

  std::string device = info.KorvelInfo.Name;
  // "RS" is looked for first, so a name with both counts as kind 0; a name with neither is kind 1.
  std::uint8_t kind = device.find("RS") != std::string::npos ? 0 : device.find("ETH") != std::string::npos ? 2 : 1;
  std::string mac;
  std::string host;
  if (kind == 2 && EthernetHost(host)) {
    TEthernetConfiguration ethernet;
    int wait = FEthernetWaitMs;
    // Only the MAC is kept from this read; ReadConfiguration reads the settings again into the
    // configuration.
    const bool read = TwoTries([&] { return ReadEthernetConfiguration(host, ethernet, mac, wait); });
    dm.SetupPortSilent = !read;  // the window says why the module never comes online
    if (!read) return;
  }

  TWriteGuard<TDataManager> g(dm);
  FConfigurationStored = true;
  dm.Info.Valid = true;
  // Version2 is the whole part and Version3 the hundredths: "3" and "25" give 3.25, "3" and "5"
  // give 3.05.
  dm.Info.Version = v2 + v3 / 100.0;
  dm.Info.Info = Cp1250ToUtf8(raw);
  dm.Info.ProductNumber = static_cast<std::uint16_t>(product);
  dm.Info.SerialNumber = static_cast<std::uint16_t>(serial);
  dm.Info.Kind = kind;
  dm.Info.Device = Cp1250ToUtf8(device);
  dm.Info.Mac = mac;
}

void TWorkThread::UpdateConfiguration() {
  TDataManager& dm = *FDataManager;
  {
    TWriteGuard<TDataManager> g(dm);
    if (dm.Configuration.Valid) return;
    dm.Fresh->Clear();
    if (!dm.Info.Valid) return;
  }
  // The documents stop showing the old configuration before the read, which may take
  // seconds with a module that does not answer. Only this thread sets Valid again.
  PublishPicture(TPictureCause::Configuration);
  TWriteGuard<TDataManager> g(dm);
  // Asked again, because the lock was free while the picture went out and another thread may have
  // invalidated the data.
  if (dm.Configuration.Valid || !dm.Info.Valid) return;
  FConfigurationStored = true;
  bool ok = ReadConfiguration(IsModernFirmware(dm.Info.Version));
  dm.Configuration.Valid = ok;
  if (ok) dm.Fresh->SetSize(dm.InputCount(), dm.OutputCount(), 60);
}

// Runs with the data manager's write lock held, device traffic included.
bool TWorkThread::ReadConfiguration(bool modern) {
  // Fills dm.Configuration in place, so after a false the lists may be half filled;
  // UpdateConfiguration then leaves Valid false and the next cycle reads everything again.
  TDataManager& dm = *FDataManager;
  DM_TConfigurationData& c = dm.Configuration;
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;

  // Inputs.
  int n = tarvo.InputCount();
  if (n <= 0) {
    c.Inputs.clear();
  } else {
    TTarvoIOArray bit7s, bit6s, mask;
    bool reportEnabled = false;
    if (!TwoTries([&] { return tarvo.ReadCounterModes(bit7s, bit6s, true); })) return false;
    if (!TwoTries([&] { return tarvo.ReadInputReportMask(reportEnabled, mask); })) return false;
    std::uint8_t sampling = 1;
    // Old firmware may fail here and gets 1; for modern firmware the failure ends the read.
    if (!TwoTries([&] { return tarvo.ReadParameter63(sampling); })) {
      sampling = 1;
      if (modern) return false;
    }
    c.Inputs.assign(static_cast<std::size_t>(n), DM_TInputData{});
    std::size_t modes = std::min(bit7s.size(), bit6s.size());
    for (int i = 0; i < n; ++i) {
      DM_TInputData& in = c.Inputs[static_cast<std::size_t>(i)];
      std::size_t k = static_cast<std::size_t>(i);
      in.Id = static_cast<std::uint8_t>(i + 1);
      std::string name;
      if (!TwoTries([&] { return tarvo.ReadInputNameEx(in.Id, name, in.Shown, in.OnPicture, in.OffPicture); }))
        return false;
      in.CounterBit1 = k < modes && bit7s[k];
      in.CounterBit0 = k < modes && bit6s[k];
      in.Change = reportEnabled && k < mask.size() && mask[k];
      in.Sampling = sampling;
      if (!modern) {
        OldFirmwareName(name, in.OnPicture, in.OffPicture);
        // For old firmware the overall flag counts alone, replacing the mask's bit set above.
        in.Change = reportEnabled;
      }
      in.Name = Cp1250ToUtf8(name);
    }
  }

  // Outputs.
  int m = tarvo.OutputCount();
  if (m <= 0) {
    c.Outputs.clear();
  } else {
    c.Outputs.assign(static_cast<std::size_t>(m), DM_TOutputData{});
    for (int i = 0; i < m; ++i) {
      DM_TOutputData& o = c.Outputs[static_cast<std::size_t>(i)];
      o.Id = static_cast<std::uint8_t>(i + 1);
      std::string name;
      bool item = TwoTries([&] { return tarvo.ReadOutputNameEx(o.Id, name, o.Shown, o.OnPicture, o.OffPicture); });
      if (item)
        item = TwoTries([&] { return tarvo.ReadOutputMode(o.Id, o.PulseMode, o.PulseLength, o.PulseBit0Inverted); });
      // Asked even when the reads above failed; for old firmware a failure only leaves
      // ThermostatValid false.
      o.ThermostatValid = TwoTries([&] { return tarvo.ReadThermostat(o.Id, o.Thermostat); });
      if (modern && !o.ThermostatValid) item = false;
      if (!modern) OldFirmwareName(name, o.OnPicture, o.OffPicture);
      o.Name = Cp1250ToUtf8(name);
      if (!item) return false;
    }
  }

  // Thermometer: optional.
  bool enabled = false;
  std::int16_t limitA = 0, limitC = 0, limitB = 0;
  // No answer means no thermometer, not a failed configuration. The limits are stored in another
  // order than they are read.
  if (TwoTries([&] { return tarvo.ReadThermometerSettings(enabled, limitA, limitC, limitB); })) {
    c.Thermometers.assign(1, DM_TThermometerData{1, true, limitC, static_cast<std::uint8_t>(enabled ? 1 : 0),
                                                 limitB, limitA});
  } else {
    c.Thermometers.clear();
  }

  std::string userName;
  if (!TwoTries([&] { return tarvo.ReadUserName(userName); })) return false;
  std::uint8_t address = 0;
  int baudRate = 0;
  if (!TwoTries([&] { return tarvo.ReadCommSettings(address, baudRate); })) return false;
  bool textIdentity = false;
  if (!TwoTries([&] { return tarvo.TestTextIdentity(textIdentity); })) return false;
  std::uint8_t units = 0;
  if (!TwoTries([&] { return tarvo.ReadTemperatureUnits(units); })) {
    units = 0;
    c.TemperatureUnits = 0;
    if (modern) return false;
  }
  c.TemperatureUnits = units;

  // The first byte is the thermometer's shown flag, the rest the name up to a zero byte: 1, 'H',
  // 'a', 'l', 'l', 0 give Shown and "Hall". A blank rest gives "NONAME".
  std::string name = userName.size() > 1 ? userName.substr(1) : std::string();
  std::size_t zero = name.find('\0');
  if (zero != std::string::npos) name.erase(zero);
  c.Name = IsBlank(name) ? std::string("NONAME") : Cp1250ToUtf8(name);
  if (!c.Thermometers.empty())
    c.Thermometers[0].Shown = userName.empty() || static_cast<std::uint8_t>(userName[0]) > 0;
  c.Address = address;
  c.BaudRate = baudRate;
  c.TextIdentity = textIdentity;
  c.EthernetValid = false;

  std::string host;
  if (dm.Info.Kind == 2 && EthernetHost(host)) {
    std::string mac;
    int wait = FEthernetWaitMs;
    const bool read = TwoTries([&] { return ReadEthernetConfiguration(host, c.Ethernet, mac, wait); });
    dm.SetupPortSilent = !read;
    if (!read) return false;
    c.EthernetValid = true;
  }
  return true;
}

// Reads without the data manager's lock, so a slow module does not hold up those who read the
// data, and stores all results under one lock, so a reader sees one cycle's values together.
void TWorkThread::UpdateFreshData() {
  TDataManager& dm = *FDataManager;
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  bool valid = false, noInputs = false, noOutputs = false;
  {
    TReadGuard<TDataManager> g(dm);
    valid = dm.Configuration.Valid;
    noInputs = tarvo.InputCount() == 0;
    noOutputs = tarvo.OutputCount() == 0;
  }
  if (!valid) return;

  auto start = std::chrono::steady_clock::now();
  TTarvoIOArray inputs, outputs;
  TTarvoCounterArray counters;
  TTarvoTemperature temperature;
  // Each read has its own result, so one failure does not stop the others. A module without inputs
  // counts as read, with an empty list.
  bool inputsOk = noInputs || TryDeviceCall([&] { return tarvo.ReadInputs(inputs, true); });
  bool outputsOk = noOutputs || TryDeviceCall([&] { return tarvo.ReadOutputs(outputs, true); });
  bool countersOk = noInputs || TryDeviceCall([&] { return tarvo.ReadCounters(counters, false, true); });
  bool temperatureOk = TryDeviceCall([&] { return tarvo.ReadTemperature(temperature); }) && temperature.Valid;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  {
    TWriteGuard<TDataManager> g(dm);
    dm.Fresh->SetInputs(inputs, inputsOk);
    dm.Fresh->SetOutputs(outputs, outputsOk);
    dm.Fresh->SetCounters(counters, countersOk);
    dm.Fresh->SetTemperature(temperatureOk, temperature.Value);
  }
  if (FFreshObserver) FFreshObserver(static_cast<std::uint32_t>(micros.count()));
}

}  // namespace tarvo::core
