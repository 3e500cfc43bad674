#include "app/uComPortScannerCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/uTestComPorts.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::app;

namespace {

// Every report the scanner made, in order, as the handler saw them.
class TStateLog {
 public:
  TComPortStateHandler Handler() {
    return [this](int port, TComPortState state) {
      std::lock_guard lock(FLock);
      FEvents.push_back({port, state});
    };
  }
  std::vector<std::pair<int, TComPortState>> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  std::vector<TComPortState> StatesOf(int port) const {
    std::vector<TComPortState> out;
    for (auto& [p, s] : Events())
      if (p == port) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<int, TComPortState>> FEvents;
};

}  // namespace

TEST(ComPortProbe, TellsFreeBusyAndAbsentNodesApart) {
  TTestComPorts dev;
  dev.AddFree(1);
  dev.AddBusy(3);
  ASSERT_TRUE(dev.Ok());
  EXPECT_EQ(ProbeComPort(1).State, cpsFree);
  TComPortProbe busy = ProbeComPort(3);
  EXPECT_EQ(busy.State, cpsBusy);
  EXPECT_EQ(busy.ErrorCode, EBUSY);
  EXPECT_EQ(ProbeComPort(2).State, cpsAbsent);
  EXPECT_EQ(ProbeComPort(200).State, cpsAbsent);  // beyond the COM table
  EXPECT_EQ(ProbeComPort(1).State, cpsFree);     // the probe itself leaves the port free
}

TEST(ComPortProbe, NamesThePortByItsSerialByIdLink) {
  struct Row {
    const char* link;
    const char* shown;
  };
  const Row rows[] = {
      {"usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "FTDI FT232R USB UART A1B2C3"},
      {"usb-Arduino_Uno_7523-if00", "Arduino Uno 7523"},
      {"pci-Moxa_Card_port5", "Moxa Card port5"},
  };
  TTestComPorts dev;
  int number = 33;
  for (const auto& r : rows) dev.AddFree(number++, r.link);
  ASSERT_TRUE(dev.Ok());
  number = 33;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.link);
    EXPECT_EQ(ProbeComPort(number).Identity, r.shown);
    EXPECT_EQ(ComPortIdentity(number++), r.shown);
  }
  EXPECT_EQ(ComPortIdentity(1), "");
}

TEST(ComPortProbe, NamesAUsbPortByItsProductTextInSysfs) {
  TTestComPorts dev;  // no nodes: only the sysfs tree knows the converter
  namespace fs = std::filesystem;
  const fs::path sys = fs::path(dev.Dir()) / "sys";
  const fs::path usb = sys / "devices" / "pci0000:00" / "usb1" / "1-1";
  fs::create_directories(usb / "1-1:1.0" / "ttyUSB0");
  std::ofstream(usb / "product") << "Tarvo RS485 Adapter\n";
  fs::create_directories(sys / "class" / "tty" / "ttyUSB0");
  fs::create_symlink(usb / "1-1:1.0" / "ttyUSB0", sys / "class" / "tty" / "ttyUSB0" / "device");
  EXPECT_EQ(ComPortIdentity(33, sys.string()), "Tarvo RS485 Adapter");
  EXPECT_EQ(ComPortIdentity(34, sys.string()), "");
}

TEST(ComPortScannerCore, ScansAllPortsAndReportsEachThroughProbing) {
  TTestComPorts dev;
  dev.AddFree(1);
  dev.AddBusy(3);
  ASSERT_TRUE(dev.Ok());
  TStateLog log;
  {
    TComPortScannerCore scanner(log.Handler());
    EXPECT_FALSE(scanner.AllProbed());
    scanner.Rescan();
    ASSERT_TRUE(WaitUntil([&] { return scanner.AllProbed(); }, 10000));
    EXPECT_EQ(scanner.GetState(1), cpsFree);
    EXPECT_EQ(scanner.GetState(3), cpsBusy);
    for (int port : {2, 4, 33, 176, 177, 255}) EXPECT_EQ(scanner.GetState(port), cpsAbsent) << port;
    EXPECT_EQ(scanner.GetState(0), cpsNotProbed);
    EXPECT_EQ(scanner.GetState(256), cpsNotProbed);
  }
  EXPECT_EQ(log.StatesOf(1), (std::vector<TComPortState>{cpsProbing, cpsFree}));
  EXPECT_EQ(log.StatesOf(3), (std::vector<TComPortState>{cpsProbing, cpsBusy}));
  EXPECT_EQ(log.Events().size(), 2u * ComPortScanLast);
}

TEST(ComPortScannerCore, DropsTheResultOfAnOlderScan) {
  std::atomic<int> calls5{0};
  std::atomic<bool> inSlowProbe{false}, release{false}, slowDone{false};
  auto prober = [&](int port) -> TComPortProbe {
    if (port != 5) return {};
    if (calls5++ == 0) {  // the first scan's probe of COM 5 hangs until released
      inSlowProbe = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      slowDone = true;
      return {cpsFree, 0, {}};
    }
    return {};  // absent in the second scan
  };
  TStateLog log;
  TComPortScannerCore scanner(log.Handler(), prober);
  scanner.Rescan();
  ASSERT_TRUE(WaitUntil([&] { return inSlowProbe.load(); }));
  scanner.Rescan();
  ASSERT_TRUE(WaitUntil([&] { return scanner.AllProbed(); }, 10000));
  EXPECT_EQ(scanner.GetState(5), cpsAbsent);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return slowDone.load(); }));
  scanner.Stop();  // the late result has been handled (or dropped) once all are parked
  EXPECT_EQ(scanner.GetState(5), cpsAbsent);
  EXPECT_EQ(log.StatesOf(5).back(), cpsAbsent);
  for (auto s : log.StatesOf(5)) EXPECT_NE(s, cpsFree);
}

TEST(ComPortScannerCore, ThreadsUseNoProcessorTimeOnceTheScanIsDone) {
  TStateLog log;
  TComPortScannerCore scanner(log.Handler(), [](int) { return TComPortProbe{}; });
  scanner.Rescan();
  ASSERT_TRUE(WaitUntil([&] { return scanner.AllProbed(); }, 10000));
  // Give the threads a moment to reach their check point, then measure a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t before = scanner.ThreadCpuTimeNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t used = scanner.ThreadCpuTimeNs() - before;
  EXPECT_GT(before, 0);
  // Eight threads polling every millisecond would use several ms in 500 ms.
  EXPECT_LT(used, 1000000) << used << " ns used by idle scan threads";
}

TEST(ComPortScannerCore, StopPausesBetweenProbesAndRescanResumes) {
  std::atomic<int> probes{0};
  TStateLog log;
  TComPortScannerCore scanner(log.Handler(), [&](int) {
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return TComPortProbe{};
  });
  scanner.Rescan();
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 8; }));
  scanner.Stop();
  const auto events = log.Events().size();
  const int probed = probes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.Events().size(), events);
  EXPECT_EQ(probes.load(), probed);
  EXPECT_FALSE(scanner.AllProbed());
  scanner.Rescan();
  ASSERT_TRUE(WaitUntil([&] { return scanner.AllProbed(); }, 10000));
}

TEST(ComPortThreadSharedData, ResetStartsANewGenerationAndCanNotifyEveryPort) {
  TStateLog log;
  TComPortThreadSharedData data(log.Handler());
  const auto first = data.Generation();
  EXPECT_TRUE(data.ScanNext([](int) { return TComPortProbe{cpsBusy, EACCES, "x"}; }));
  EXPECT_EQ(data.GetState(1), cpsBusy);
  EXPECT_EQ(data.GetInfo(1).ErrorCode, EACCES);
  data.Reset(true);
  EXPECT_EQ(data.Generation(), first + 1);
  EXPECT_EQ(data.GetState(1), cpsNotProbed);
  EXPECT_EQ(data.GetInfo(1).Identity, "");
  EXPECT_EQ(log.Events().size(), 2u + ComPortScanLast);
  EXPECT_EQ(log.Events().back(), (std::pair<int, TComPortState>{255, cpsNotProbed}));
  // A probe that reports something odd or throws still finishes its port.
  EXPECT_TRUE(data.ScanNext([](int) -> TComPortProbe { throw std::runtime_error("probe"); }));
  EXPECT_EQ(data.GetState(1), cpsBusy);
  EXPECT_TRUE(data.ScanNext([](int) { return TComPortProbe{TComPortState(9), 0, {}}; }));
  EXPECT_EQ(data.GetState(2), cpsAbsent);
  for (int i = 3; i <= ComPortScanLast; ++i) data.ScanNext([](int) { return TComPortProbe{}; });
  EXPECT_TRUE(data.AllProbed());
  EXPECT_FALSE(data.HasWork());
  EXPECT_FALSE(data.ScanNext([](int) { return TComPortProbe{}; }));
}
