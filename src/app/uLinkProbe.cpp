// Looking whether a lost module may be back.
#include "app/uLinkProbe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "comm/transports/uComPortTable.h"
#include "comm/transports/uFTDIDeviceList.h"
#include "comm/transports/uInetSocketFunctions.h"
#include "comm/uCI_ConnectionString.h"
#include "foundation/uThreadName.h"

namespace tarvo::app {

namespace {

std::string Upper(std::string text) {
  // The unsigned char parameter keeps bytes above 127 within the range toupper accepts.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

constexpr int TcpLookMs = 1000;

}  // namespace

TProbeTarget ProbeTargetOf(const std::string& connectionString) {
  using tarvo::comm::GetConnectionIntValue;
  using tarvo::comm::GetConnectionValue;
  TProbeTarget t;
  const std::string provider = Upper(GetConnectionValue(connectionString, "provider", ""));
  if (provider == "TCP_CLIENT") {
    t.Kind = TProbeKind::Tcp;
    t.Host = GetConnectionValue(connectionString, "host", "");
    t.Port = GetConnectionIntValue(connectionString, "port", 10001);
    // The configured time-out can only shorten the look: 300 gives 300 ms, 5000 is cut to 1000 ms,
    // and 0 or a negative value gives 1000 ms.
    const int timeout = GetConnectionIntValue(connectionString, "ConnectionTimeout", TcpLookMs);
    t.TimeoutMs = timeout > 0 ? std::min(timeout, TcpLookMs) : TcpLookMs;
  } else if (provider == "SERIAL_PORT") {
    t.Kind = TProbeKind::Device;
    t.Device = GetConnectionValue(connectionString, "device", "");
    // An explicit device path wins; the comport number is turned into a path only when there is
    // none.
    if (t.Device.empty()) t.Device = tarvo::comm::ComPortDevicePath(GetConnectionIntValue(connectionString, "comport", 1));
  } else if (provider == "FTD_USB") {
    t.Kind = TProbeKind::Converter;
    t.SerialNumber = GetConnectionValue(connectionString, "serial_number", "");
  }
  return t;
}

bool ProbeOnce(const TProbeTarget& target, const std::atomic<bool>* abort) {
  using namespace tarvo::comm;
  switch (target.Kind) {
    case TProbeKind::None: return false;
    case TProbeKind::Tcp: {
      // Checked before the cast to 16 bits below, which would turn 65537 into port 1.
      if (target.Port <= 0 || target.Port > 65535) return false;
      const int s = SocketNewStream();
      if (s == InvalidSocket) return false;
      // The flag travels as an untyped pointer, so the lambda restores its type, const included,
      // and only reads it. A null flag means the look cannot be broken off.
      auto stop = [](void* flag) { return flag != nullptr && static_cast<const std::atomic<bool>*>(flag)->load(); };
      const bool open = SocketConnectTimed(s, target.Host, static_cast<std::uint16_t>(target.Port), target.TimeoutMs,
                                           stop, const_cast<std::atomic<bool>*>(abort)) == 0;
      SocketClose(s);  // nothing is sent: the module only sees a connection come and go
      return open;
    }
    case TProbeKind::Device: {
      struct stat st {};
      return !target.Device.empty() && ::stat(target.Device.c_str(), &st) == 0;
    }
    case TProbeKind::Converter: {
      // Without a serial number no listed converter can be told to be the right one, so the answer
      // is no.
      if (target.SerialNumber.empty()) return false;
      std::vector<TFTDIDeviceListItem> list;
      FillFTDIDeviceList(list);
      for (int i = 0; i < static_cast<int>(list.size()); ++i)
        if (GetFTDIListSerialNumber(list, i) == target.SerialNumber) return true;
      return false;
    }
  }
  return false;
}

TLinkProbe::~TLinkProbe() {
  *FAbort = true;
  if (FThread.joinable()) FThread.join();
}

bool TLinkProbe::Running() const { return FRunning->load(); }

bool TLinkProbe::Start(const TProbeTarget& target, std::function<void(bool reachable)> done) {
  if (FRunning->load()) return false;
  // Assigning to a thread that is still joinable would end the program. Clearing the running flag
  // is the helper's last step, so this join is short.
  if (FThread.joinable()) FThread.join();  // the last look has ended
  *FRunning = true;
  // The helper holds its own copies of the target and of both shared flags and never touches the
  // probe object.
  FThread = std::thread([target, done = std::move(done), running = FRunning, abort = FAbort] {
    SetCurrentThreadName("Tarvo Link Probe");
    const bool reachable = ProbeOnce(target, abort.get());
    // An aborted look reports nothing. The running flag falls only after done has returned, so a
    // Start made while done still runs is refused.
    if (!abort->load() && done) done(reachable);
    *running = false;
  });
  return true;
}

}  // namespace tarvo::app
