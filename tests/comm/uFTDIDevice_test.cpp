// The converter object with its reader thread, over the stand-in library: line-change
// and data events, closing on failures, the serial-number switch, parking the reader.
#include "comm/transports/uFTDIDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ftdi_standin_fixture.h"
#include "tests/comm/uCI_TestWait.h"

using namespace tarvo::comm;
using namespace std::chrono_literals;
using tarvo::comm::test::WaitUntil;

namespace {

// Collects what the reader thread reports.
class TRecorder {
public:
    // Runs on the reader thread while the test thread reads the results, so every access takes the
    // lock. Data is appended, which loses the borders between reads; the event counter keeps how
    // many there were.
    void OnData(TFTDIDevice* device, const std::string& data) {
        std::lock_guard guard(FMutex);
        FDevice = device;
        FData += data;
        ++FDataEvents;
        FChanged.notify_all();
    }
    void OnSignal(TFTDIDevice*, uint8_t signal, bool state) {
        std::lock_guard guard(FMutex);
        FSignals.emplace_back(signal, state);
        FChanged.notify_all();
    }
    // Waits for the total collected so far, not for new data, so it returns at once when enough
    // has already arrived. The result is false when the timeout passes first.
    bool WaitData(size_t size, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] { return FData.size() >= size; });
    }
    // Counts all line changes since the recorder was made; a test passes the running total, not
    // the number of changes it has just caused.
    bool WaitSignals(size_t count, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] { return FSignals.size() >= count; });
    }
    // Returns a copy made under the lock, since the reader may append while the caller compares.
    std::string Data() {
        std::lock_guard guard(FMutex);
        return FData;
    }
    int DataEvents() {
        std::lock_guard guard(FMutex);
        return FDataEvents;
    }
    TFTDIDevice* Device() {
        std::lock_guard guard(FMutex);
        return FDevice;
    }
    std::vector<std::pair<int, bool>> Signals() {
        std::lock_guard guard(FMutex);
        return FSignals;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::string FData;
    int FDataEvents = 0;
    TFTDIDevice* FDevice = nullptr;
    std::vector<std::pair<int, bool>> FSignals;
};

// Long enough for the reader to have looked several times (its wait is 100 ms).
constexpr auto Quiet = 3 * std::chrono::milliseconds(TFTDIDeviceWorkThread::WaitMs);

class FTDIDevice : public FTDIStandInTest {
protected:
    // The handlers are connected while the device is still closed, so no event of the reader can
    // come before the recorder listens. Each test opens the device itself.
    void SetUp() override {
        FTDIStandInTest::SetUp();
        ftdi_standin::AddConverter("FT1", "Converter one");
        ftdi_standin::AddConverter("FT2", "Converter two");
        FDevice = std::make_unique<TFTDIDevice>();
        FDevice->DataReceivedSlot().SetHandler(&FRecorder, &TRecorder::OnData);
        FDevice->SignalChangedSlot().SetHandler(&FRecorder, &TRecorder::OnSignal);
        FDevice->SetSerialNumber("FT1");
    }
    void TearDown() override {
        FDevice.reset();
        FTDIStandInTest::TearDown();
    }

    TRecorder FRecorder;
    // Declared after the recorder and so destroyed before it, should a device still exist at that
    // point.
    std::unique_ptr<TFTDIDevice> FDevice;
};

TEST(FTDIDeviceWorkThread, RefusesAMissingCore) {
    try {
        TFTDIDeviceWorkThread thread(nullptr, nullptr);
        FAIL() << "created without a core";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("TFTDIDeviceWorkThread.Create: not Assigned Core", e.what());
    }
}

TEST_F(FTDIDevice, OpenArmsTheEventNotification) {
    FDevice->Open();
    ASSERT_TRUE(FDevice->IsOpen());
    auto state = ftdi_standin::State("FT1");
    EXPECT_TRUE(state.EventSet);
    EXPECT_EQ(FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, state.EventMask);
    FDevice->Close();
    EXPECT_FALSE(FDevice->IsOpen());
}

// The lines are numbered CTS 1, DSR 3, RING 4 and RLSD 5 in the events. The second change drops
// CTS and raises RING and RLSD, three events that bring the total to 4; the third drops only RING,
// which makes 5.
TEST_F(FTDIDevice, EachModemLineChangeGivesExactlyOneEvent) {
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_CTS);  // high before the open: no event
    FDevice->Open();
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_CTS | FT_MODEM_DSR);
    // Each change is awaited before the next one is made. The reader compares states, so a line
    // that went up and down between two looks would leave no event.
    ASSERT_TRUE(FRecorder.WaitSignals(1));
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_DSR | FT_MODEM_RING | FT_MODEM_RLSD);
    ASSERT_TRUE(FRecorder.WaitSignals(4));
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_DSR | FT_MODEM_RLSD);
    ASSERT_TRUE(FRecorder.WaitSignals(5));
    // The wait above ends as soon as five events are there; only a pause can reveal a surplus one.
    std::this_thread::sleep_for(Quiet);  // nothing more may come
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{3, true}, {1, false}, {4, true}, {5, true}, {4, false}}),
              FRecorder.Signals());
    EXPECT_TRUE(FDevice->DSR());
    EXPECT_FALSE(FDevice->CTS());
}

TEST_F(FTDIDevice, BurstsArriveInOrderOneEventPerRead) {
    FDevice->Open();
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string burst = "burst" + std::to_string(i) + ";";
        expected += burst;
        ftdi_standin::Feed("FT1", burst);
        // The reader may take several bursts in one read, so the number of events is not fixed.
        // Waiting after bursts 4, 9, 14 and 19 forces at least four separate reads, and 20 feeds
        // can give at most 20, hence the bounds below.
        if (i % 5 == 4) {
            ASSERT_TRUE(FRecorder.WaitData(expected.size()));
        }
    }
    ASSERT_TRUE(FRecorder.WaitData(expected.size()));
    EXPECT_EQ(expected, FRecorder.Data());
    EXPECT_GE(FRecorder.DataEvents(), 4);
    EXPECT_LE(FRecorder.DataEvents(), 20);
    EXPECT_EQ(FDevice.get(), FRecorder.Device());
}

TEST_F(FTDIDevice, BurstsFromAnotherThreadKeepTheirOrder) {
    FDevice->Open();
    std::string expected;
    // The letter depends on the position in the whole text, not in its chunk: the chunk starting
    // at 50 begins with 'y', as 50 % 26 is 24. A lost or swapped chunk therefore breaks the
    // comparison.
    for (int i = 0; i < 500; ++i) expected += static_cast<char>('a' + i % 26);
    std::thread feeder([] {
        for (int i = 0; i < 500; i += 50) {
            std::string chunk;
            for (int j = i; j < i + 50; ++j) chunk += static_cast<char>('a' + j % 26);
            ftdi_standin::Feed("FT1", chunk);
            std::this_thread::yield();
        }
    });
    feeder.join();
    ASSERT_TRUE(FRecorder.WaitData(expected.size()));
    EXPECT_EQ(expected, FRecorder.Data());
}

TEST_F(FTDIDevice, AnUnpluggedConverterClosesTheCore) {
    FDevice->Open();
    ftdi_standin::Unplug("FT1");
    // The test makes no call that could notice the loss. It is the reader that closes the device,
    // at a time of its own, so the state has to be polled.
    EXPECT_TRUE(WaitUntil([&] { return !FDevice->IsOpen(); }));
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
}

TEST_F(FTDIDevice, AFailingWriteOrPurgeClosesTheConverter) {
    FDevice->Open();
    FDevice->WriteString("ok");
    EXPECT_EQ("ok", ftdi_standin::TakeWritten("FT1"));
    ftdi_standin::FailCalls("FT1", "FT_Write", FT_IO_ERROR);
    // The failing call both throws and closes: the caller gets the exception, and the device is
    // already closed when it arrives.
    EXPECT_THROW(FDevice->WriteString("lost"), FTDI_Exception);
    EXPECT_FALSE(FDevice->IsOpen());

    // A set failure stays until FT_OK replaces it. The same object can then be opened again after
    // having closed itself.
    ftdi_standin::FailCalls("FT1", "FT_Write", FT_OK);
    FDevice->Open();
    ftdi_standin::FailCalls("FT1", "FT_Purge", FT_IO_ERROR);
    EXPECT_THROW(FDevice->PurgeOutput(), FTDI_Exception);
    EXPECT_FALSE(FDevice->IsOpen());
}

TEST_F(FTDIDevice, AFailedOpenLeavesTheConverterClosed) {
    ftdi_standin::FailCalls("FT1", "FT_SetUSBParameters", FT_INVALID_PARAMETER);
    EXPECT_THROW(FDevice->Open(), FTDI_Exception);
    EXPECT_FALSE(FDevice->IsOpen());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
}

TEST_F(FTDIDevice, ASerialNumberSwitchRearmsTheReader) {
    // Set before the switch, so that finding 9600 on FT2 shows the settings moving along to the
    // new converter.
    FDevice->SetBaudRate(9600);
    FDevice->Open();
    // On an open device the new number takes effect at once: FT1 is closed, and FT2 is opened and
    // gets the event notification without another call of Open.
    FDevice->SetSerialNumber("FT2");
    EXPECT_TRUE(FDevice->IsOpen());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
    auto state = ftdi_standin::State("FT2");
    EXPECT_TRUE(state.Open);
    EXPECT_TRUE(state.EventSet);
    EXPECT_EQ(9600u, state.BaudRate);
    ftdi_standin::Feed("FT2", "from two");
    ASSERT_TRUE(FRecorder.WaitData(8));
    EXPECT_EQ("from two", FRecorder.Data());
    EXPECT_EQ("FT2", FDevice->GetSerialNumber());
}

TEST_F(FTDIDevice, AParkedReaderDeliversNothingUntilResumed) {
    FDevice->Open();
    // Parking stops the delivery but leaves the converter open, so the fed bytes wait in the
    // library's queue.
    FDevice->SetRunning(false);
    ftdi_standin::Feed("FT1", "held");
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ("", FRecorder.Data());
    FDevice->SetRunning(true);
    // Nothing new is fed after resuming; the reader has to find the bytes that arrived while it
    // was parked.
    ASSERT_TRUE(FRecorder.WaitData(4));
    EXPECT_EQ("held", FRecorder.Data());
}

// All setters are called while the device is closed. The getters must return the stored values at
// once, and Open must then hand them to the converter.
TEST_F(FTDIDevice, SettersAndGettersGoThroughTheCore) {
    FDevice->SetParity(3);
    FDevice->SetStopBits(2);
    FDevice->SetWordLength(7);
    FDevice->SetRTS(false);
    FDevice->SetDTR(false);
    FDevice->SetInTransferSize(8192);
    FDevice->SetOutTransferSize(1024);
    EXPECT_EQ(3, FDevice->GetParity());
    EXPECT_EQ(2, FDevice->GetStopBits());
    EXPECT_EQ(7, FDevice->GetWordLength());
    EXPECT_FALSE(FDevice->GetRTS());
    EXPECT_FALSE(FDevice->GetDTR());
    EXPECT_EQ(8192, FDevice->GetInTransferSize());
    EXPECT_EQ(1024, FDevice->GetOutTransferSize());
    FDevice->Open();
    auto state = ftdi_standin::State("FT1");
    EXPECT_EQ(3, state.Parity);
    EXPECT_EQ(7, state.WordLength);
    EXPECT_FALSE(state.Rts);
    EXPECT_EQ(8192u, state.InTransferSize);
}

TEST_F(FTDIDevice, DestroyingAnOpenDeviceClosesTheConverter) {
    FDevice->Open();
    // No Close comes before this; the destructor has to end the reader and close the handle by
    // itself.
    FDevice.reset();
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
}

// Owns a device and frees it from inside its first line-change notice, as an owner
// that lets go of it there would.
class TFreeOnFirstSignal {
public:
    // Runs on the reader thread of the device it frees, so the destructor runs inside a call made
    // by that reader. The notice is recorded first; a further one would find no device to free but
    // would still be recorded, and the test would see it.
    void OnSignal(TFTDIDevice* sender, uint8_t signal, bool state) {
        FRecorder.OnSignal(sender, signal, state);
        std::unique_ptr<TFTDIDevice> device;
        {
            std::lock_guard guard(FMutex);
            device = std::move(Device);
        }
        device.reset();
        // Set only after the destructor has returned, so a successful WaitFreed means the
        // converter is already closed. The earlier guard ended with its block; holding it here too
        // would lock the same mutex twice.
        std::lock_guard guard(FMutex);
        FFreed = true;
        FChanged.notify_all();
    }
    bool WaitFreed() {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, 2s, [&] { return FFreed; });
    }
    std::vector<std::pair<int, bool>> Signals() { return FRecorder.Signals(); }

private:
    TRecorder FRecorder;
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FFreed = false;

public:
    // Last, so that a device not freed by a notice goes before the rest of its owner.
    std::unique_ptr<TFTDIDevice> Device;
};

TEST_F(FTDIDevice, AHandlerMayFreeTheDeviceAndGetsNoFurtherNotice) {
    TFreeOnFirstSignal owner;
    owner.Device = std::move(FDevice);
    // Good only until the first notice, which frees the device; nothing below uses the reference
    // once the lines have changed.
    TFTDIDevice& device = *owner.Device;
    device.SignalChangedSlot().SetHandler(&owner, &TFreeOnFirstSignal::OnSignal);
    device.Open();
    // Two lines change at once, so the look of the reader that reports the first also
    // finds the second; data comes after.
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_CTS | FT_MODEM_DSR);
    ftdi_standin::Feed("FT1", "late");
    ASSERT_TRUE(owner.WaitFreed());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open) << "freed: the converter is closed";
    std::this_thread::sleep_for(Quiet);
    // CTS is reported first and its handler frees the device, so the DSR change, which would be
    // {3, true}, must be missing. The data handler is still the fixture's recorder, so "late"
    // would show up there.
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{1, true}}), owner.Signals());
    EXPECT_EQ("", FRecorder.Data());
}

}  // namespace
