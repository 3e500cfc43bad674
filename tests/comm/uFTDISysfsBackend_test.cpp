// The kernel-driver backend behind the binding: converters from a fake sysfs tree whose
// device nodes are pseudo-terminals, driven through the device core.
#include "comm/transports/uFTDISysfsBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comm/transports/uFTDICore.h"
#include "comm/transports/uFTDIDeviceList.h"
#include "comm/transports/uSerialTty.h"
#include "ftdi_fake_sysfs.h"
#include "ftdi_status.h"
#include "uTestPty.h"

using namespace tarvo::comm;
using tarvo::comm::test::TTestPty;

namespace {

class FTDISysfsBackend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FSysfs.Ok());
        ASSERT_TRUE(FPty.Ok());
        FSysfs.AddPort("ttyUSB0", "FTSYS1", "FT232R USB UART", FPty.SlavePath());
        FSysfs.Use();
        UnloadFTDILibrary();
        TFTDILoadOptions options;
        options.AllowD2XX = false;
        ASSERT_TRUE(LoadFTDILibrary(options));
        ASSERT_EQ(TFTDIBackend::Sysfs, FTDIBackend());
    }
    void TearDown() override { UnloadFTDILibrary(); }

    // Waits for the event (at most TimeoutMs); true when it was signalled.
    static bool WaitEvent(TFTDIEventHandle& event, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pthread_mutex_lock(&event.Mutex);
        while (!event.Signalled && std::chrono::steady_clock::now() < deadline) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            ts.tv_nsec += 10'000'000;
            if (ts.tv_nsec >= 1'000'000'000) {
                ts.tv_sec++;
                ts.tv_nsec -= 1'000'000'000;
            }
            pthread_cond_timedwait(&event.Cond, &event.Mutex, &ts);
        }
        bool signalled = event.Signalled != 0;
        event.Signalled = 0;
        pthread_mutex_unlock(&event.Mutex);
        return signalled;
    }

    // Opens core on the test's converter with event armed for arrivals and line changes.
    static void OpenWithEvent(TFTDIDeviceCore& core, TFTDIEventHandle& event) {
        core.SetSerialNumber("FTSYS1");
        core.Open();
        FTDIEventInit(event);
        core.EnableEventNotification(&event);
    }

    TFakeFTDISysfs FSysfs;
    TTestPty FPty;
};

TEST_F(FTDISysfsBackend, ListsTheDriversConverters) {
    FSysfs.AddPort("ttyUSB1", "FTSYS2", "Second", "", 2);
    ASSERT_EQ(2, GetFTDIDeviceCount());
    std::vector<TFTDIDeviceListItem> list;
    FillFTDIDeviceList(list);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("FT232R USB UART", list[0].Text);
    EXPECT_EQ("FTSYS2", GetFTDIListSerialNumber(list, 1));
}

TEST_F(FTDISysfsBackend, OpensTheNodeWithTheSettingsAndLeavesTheLatencyTimerAlone) {
    // Writing it would need root and outlive us; the driver's low-latency flag does it.
    FSysfs.MakeLatencyTimerReadOnly("ttyUSB0");
    TFTDIDeviceCore core;
    core.SetSerialNumber("FTSYS1");
    core.SetStopBits(FT_STOP_BITS_2);
    core.Open();
    ASSERT_TRUE(core.IsOpen());
    EXPECT_EQ("16", FSysfs.LatencyTimer("ttyUSB0"));
    TSerialLineSettings line;
    ASSERT_TRUE(SerialReadLine(FPty.Slave(), line));
    // A pty keeps baud rate and stop bits (it forces 8 data bits without parity).
    EXPECT_EQ(115200, line.BaudRate);
    EXPECT_EQ(TSerialStopBits::Two, line.StopBits);

    core.SetBaudRate(57600);
    core.SetStopBits(FT_STOP_BITS_1);
    ASSERT_TRUE(SerialReadLine(FPty.Slave(), line));
    EXPECT_EQ(57600, line.BaudRate);
    EXPECT_EQ(TSerialStopBits::One, line.StopBits);
    // A pty has no modem lines: all read as off, without an error.
    bool cts = true, dsr = true, ring = true, rlsd = true;
    core.GetModemStatus(cts, dsr, ring, rlsd);
    EXPECT_FALSE(cts || dsr || ring || rlsd);

    TFTDIDeviceCore second;
    second.SetSerialNumber("FTSYS1");
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, FTDIStatusOf([&] { second.Open(); })) << "opened twice";
    core.Close();
    EXPECT_EQ("16", FSysfs.LatencyTimer("ttyUSB0"));
}

TEST_F(FTDISysfsBackend, MovesBytesBothWaysAndSignalsArrivals) {
    TFTDIDeviceCore core;
    TFTDIEventHandle event;
    OpenWithEvent(core, event);

    core.WriteString("hello");
    EXPECT_EQ("hello", FPty.ReadMaster(5));

    ASSERT_TRUE(FPty.WriteMaster("abc"));
    ASSERT_TRUE(WaitEvent(event, 2000));
    std::string all, data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (all.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        core.ReadAll(data);
        all += data;
        if (all.size() < 3) WaitEvent(event, 50);
    }
    EXPECT_EQ("abc", all);
    core.PurgeOutput();
    core.Close();
    FTDIEventDestroy(event);
}

TEST_F(FTDISysfsBackend, AConverterThatGoesAwayFailsTheNextCalls) {
    TFTDIDeviceCore core;
    TFTDIEventHandle event;
    OpenWithEvent(core, event);
    FPty.CloseMaster();  // the far end hangs up, as a pulled converter does
    EXPECT_TRUE(WaitEvent(event, 2000));
    uint32_t rx = 0, tx = 0;
    EXPECT_EQ(FT_IO_ERROR, FTDIStatusOf([&] { core.GetStatus(rx, tx); }))
        << "no failure after the hang-up";
    core.Close();
    FTDIEventDestroy(event);
}

TEST_F(FTDISysfsBackend, AnUnknownSerialNumberIsNotFound) {
    FSysfs.RemovePort("ttyUSB0");
    EXPECT_EQ(0, GetFTDIDeviceCount());
    TFTDIDeviceCore core;
    core.SetSerialNumber("FTSYS1");
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, FTDIStatusOf([&] { core.Open(); }))
        << "opened a converter that is not there";
}

}  // namespace
