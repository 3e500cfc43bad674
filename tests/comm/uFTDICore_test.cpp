// The device core over the stand-in library: the order of the settings at open, changes
// while open and closed, the serial-number switch, and failures as FTDI_Exception.
#include "comm/transports/uFTDICore.h"

#include <gtest/gtest.h>

#include "ftdi_standin_fixture.h"
#include "ftdi_status.h"

using namespace tarvo::comm;
using Log = std::vector<std::string>;

namespace {

class FTDICore : public FTDIStandInTest {
protected:
    void SetUp() override {
        FTDIStandInTest::SetUp();
        ftdi_standin::AddConverter("FT1", "Converter one");
        ftdi_standin::AddConverter("FT2", "Converter two");
    }
};

TEST_F(FTDICore, OpenAppliesTheDefaultsInOrder) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    EXPECT_TRUE(ftdi_standin::CallLog().empty()) << "closed: only stored";
    core.Open();
    EXPECT_TRUE(core.IsOpen());
    // Word length, stop bits and parity travel together in one call, in that order; the two
    // transfer sizes likewise share one, input first.
    EXPECT_EQ((Log{"FT_OpenEx(FT1,1)", "FT_SetBaudRate(115200)", "FT_SetDataCharacteristics(8,0,0)",
                   "FT_SetDtr()", "FT_SetRts()", "FT_SetUSBParameters(4096,2048)"}),
              ftdi_standin::CallLog("FT1"));
    core.Open();  // already open: nothing
    // The six calls of the first open and no more, so the second Open did not touch the library.
    EXPECT_EQ(6u, ftdi_standin::CallLog("FT1").size());
    core.Close();
    EXPECT_FALSE(core.IsOpen());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
}

TEST_F(FTDICore, SettingsStoredWhileClosedAreAppliedAtOpen) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.SetBaudRate(9600);
    core.SetWordLength(7);
    core.SetStopBits(2);
    core.SetParity(2);
    core.SetDTR(false);
    core.SetRTS(false);
    core.SetInTransferSize(512);
    core.SetOutTransferSize(256);
    EXPECT_TRUE(ftdi_standin::CallLog().empty());
    core.Open();
    // The same six steps in the same order as with the defaults; only the values differ, and a
    // cleared line uses its Clr call.
    EXPECT_EQ((Log{"FT_OpenEx(FT1,1)", "FT_SetBaudRate(9600)", "FT_SetDataCharacteristics(7,2,2)",
                   "FT_ClrDtr()", "FT_ClrRts()", "FT_SetUSBParameters(512,256)"}),
              ftdi_standin::CallLog("FT1"));
}

TEST_F(FTDICore, SettingsChangedWhileOpenReachTheLibraryAtOnce) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    // The cases build on each other, so their order matters: parity is sent as (7,2,1) because
    // word length 7 and two stop bits were set just before.
    struct {
        std::function<void()> Change;
        std::string Call;
    } cases[] = {
        {[&] { core.SetBaudRate(19200); }, "FT_SetBaudRate(19200)"},
        {[&] { core.SetWordLength(7); }, "FT_SetDataCharacteristics(7,0,0)"},
        {[&] { core.SetStopBits(2); }, "FT_SetDataCharacteristics(7,2,0)"},
        {[&] { core.SetParity(1); }, "FT_SetDataCharacteristics(7,2,1)"},
        {[&] { core.SetDTR(false); }, "FT_ClrDtr()"},
        {[&] { core.SetRTS(false); }, "FT_ClrRts()"},
        {[&] { core.SetRTS(true); }, "FT_SetRts()"},
        {[&] { core.SetInTransferSize(1024); }, "FT_SetUSBParameters(1024,2048)"},
        {[&] { core.SetOutTransferSize(512); }, "FT_SetUSBParameters(1024,512)"},
    };
    for (const auto& c : cases) {
        // With an empty log before each change, the comparison shows that one setter makes exactly
        // one library call.
        ftdi_standin::ClearCallLog();
        c.Change();
        EXPECT_EQ(Log{c.Call}, ftdi_standin::CallLog("FT1"));
    }
    auto state = ftdi_standin::State("FT1");
    EXPECT_EQ(19200u, state.BaudRate);
    EXPECT_EQ(1, state.Parity);
    EXPECT_FALSE(state.Dtr);
    EXPECT_EQ(1024, core.GetInTransferSize());
    EXPECT_EQ(512, core.GetOutTransferSize());
}

TEST_F(FTDICore, ARefusedSettingRaisesAndIsNotStored) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    ftdi_standin::FailCalls("FT1", "FT_SetBaudRate", FT_INVALID_BAUD_RATE);
    try {
        core.SetBaudRate(12345);
        FAIL() << "no exception";
    } catch (const FTDI_Exception& e) {
        EXPECT_EQ(FT_INVALID_BAUD_RATE, e.Status());
        EXPECT_STREQ("FTDI Error 7", e.what());
    }
    // The old rate remains, so the stored settings still match what the converter really uses.
    EXPECT_EQ(115200, core.GetBaudRate());
    EXPECT_TRUE(core.IsOpen());
}

TEST_F(FTDICore, AFailingSettingAtOpenRaisesButLeavesTheConverterOpen) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    ftdi_standin::FailCalls("FT1", "FT_SetDataCharacteristics", FT_IO_ERROR);
    EXPECT_EQ(FT_IO_ERROR, FTDIStatusOf([&] { core.Open(); }));
    EXPECT_TRUE(core.IsOpen());
    // The sequence ends at the refused call: DTR, RTS and the transfer sizes are not sent. A
    // caller that catches the error has an open converter with part of its settings and must close
    // it itself.
    EXPECT_EQ((Log{"FT_OpenEx(FT1,1)", "FT_SetBaudRate(115200)", "FT_SetDataCharacteristics(8,0,0)"}),
              ftdi_standin::CallLog("FT1"));
}

TEST_F(FTDICore, UnknownSerialNumberGivesDeviceNotFound) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("NOPE");
    try {
        core.Open();
        FAIL() << "no exception";
    } catch (const FTDI_Exception& e) {
        EXPECT_EQ(FT_DEVICE_NOT_FOUND, e.Status());
        EXPECT_STREQ("FTDI Error 2", e.what());
    }
    EXPECT_FALSE(core.IsOpen());
}

// The library would open the first converter for an empty serial number.
TEST_F(FTDICore, AnEmptySerialNumberIsRefusedWithTheReason) {
    // A converter with an empty serial number exists here, so the refusal cannot come from a
    // failed search.
    ftdi_standin::AddConverter("", "No serial");
    TFTDIDeviceCore core;
    // Core.Open is called with no serial number ever set, which is the state of a new core.
    TFTDIFailure failure = FTDIFailureOf([&] { core.Open(); });
    EXPECT_EQ(FT_INVALID_PARAMETER, failure.Status) << "opened without a serial number";
    EXPECT_EQ(TPortOpenCause::NoSerialNumber, failure.Why.Cause);
    EXPECT_TRUE(ftdi_standin::CallLog().empty()) << "the library was asked";
}

TEST_F(FTDICore, AFailedOpenCarriesItsCause) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("NOPE");
    TFTDIFailure failure = FTDIFailureOf([&] { core.Open(); });
    EXPECT_EQ(TPortOpenCause::ConverterMissing, failure.Why.Cause);
    // The cause names the serial number that was looked for, so a message can show it.
    EXPECT_EQ("NOPE", failure.Why.Device);

    TFTDIDeviceCore first, second;
    first.SetSerialNumber("FT1");
    first.Open();
    second.SetSerialNumber("FT1");
    // The first core still holds FT1, and the library's plain "not opened" status is turned into
    // the cause Busy.
    failure = FTDIFailureOf([&] { second.Open(); });
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, failure.Status) << "opened twice";
    EXPECT_EQ(TPortOpenCause::Busy, failure.Why.Cause);
}

TEST_F(FTDICore, SwitchingTheSerialNumberReopensWithTheStoredSettings) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.SetBaudRate(57600);
    core.Open();
    // Changed while open, yet it must also be remembered: the second converter gets (8,0,2) below,
    // along with the 57600 stored before the open.
    core.SetParity(2);
    ftdi_standin::ClearCallLog();
    core.SetSerialNumber("FT2");
    // The old converter is just closed; no setting is sent to it on the way out.
    EXPECT_EQ(Log{"FT_Close()"}, ftdi_standin::CallLog("FT1"));
    EXPECT_EQ((Log{"FT_OpenEx(FT2,1)", "FT_SetBaudRate(57600)", "FT_SetDataCharacteristics(8,0,2)",
                   "FT_SetDtr()", "FT_SetRts()", "FT_SetUSBParameters(4096,2048)"}),
              ftdi_standin::CallLog("FT2"));
    EXPECT_TRUE(core.IsOpen());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
    EXPECT_EQ("FT2", core.GetSerialNumber());
}

TEST_F(FTDICore, WritesAndReadsMoveBytes) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    // The explicit length carries the zero byte through; a plain C string would stop after "a".
    core.WriteString(std::string("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3), ftdi_standin::TakeWritten("FT1"));
    // Starts non-empty to show that ReadAll replaces the text, also when nothing has arrived.
    std::string data = "stale";
    core.ReadAll(data);
    EXPECT_EQ("", data);
    ftdi_standin::Feed("FT1", "hello");
    uint32_t rx = 0, tx = 0;
    core.GetStatus(rx, tx);
    // The first value counts the bytes waiting to be read, five for "hello".
    EXPECT_EQ(5u, rx);
    core.ReadAll(data);
    EXPECT_EQ("hello", data);
    core.PurgeOutput();
    EXPECT_EQ("FT_Purge(2)", ftdi_standin::CallLog("FT1").back());
}

TEST_F(FTDICore, ModemLinesAreReadLive) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_CTS | FT_MODEM_RLSD);
    bool cts, dsr, ring, rlsd;
    core.GetModemStatus(cts, dsr, ring, rlsd);
    EXPECT_TRUE(cts);
    EXPECT_FALSE(dsr);
    EXPECT_FALSE(ring);
    EXPECT_TRUE(rlsd);
    // Changed without reopening, so the getters below must ask the converter again and not reuse
    // the earlier answer.
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_DSR | FT_MODEM_RING);
    EXPECT_FALSE(core.CTS());
    EXPECT_TRUE(core.DSR());
}

TEST_F(FTDICore, AnUnpluggedConverterFailsWritesAndReads) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    // The core is not told about this; it learns of the loss from the status of its next call.
    ftdi_standin::Unplug("FT1");
    EXPECT_EQ(FT_IO_ERROR, FTDIStatusOf([&] { core.WriteString("x"); }));
    std::string data;
    EXPECT_EQ(FT_IO_ERROR, FTDIStatusOf([&] { core.ReadAll(data); }));
    EXPECT_TRUE(data.empty());
}

TEST_F(FTDICore, AFailingCloseForgetsTheHandleFirst) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    core.Open();
    ftdi_standin::FailCalls("FT1", "FT_Close", FT_IO_ERROR);
    EXPECT_EQ(FT_IO_ERROR, FTDIStatusOf([&] { core.Close(); }));
    // Close raised, yet the core counts as closed, so a later Close or destructor has no stale
    // handle to use again.
    EXPECT_FALSE(core.IsOpen());
    // Ends the injected failure before the test's objects are torn down.
    ftdi_standin::FailCalls("FT1", "FT_Close", FT_OK);
}

using FTDICoreNoLibrary = FTDINoLibraryTest;

TEST_F(FTDICoreNoLibrary, OpeningFailsWith65535) {
    TFTDIDeviceCore core;
    core.SetSerialNumber("FT1");
    // Setting a value on a closed core needs no library, so this must not raise.
    core.SetBaudRate(9600);  // closed: stored without a call
    try {
        core.Open();
        FAIL() << "no exception";
    } catch (const FTDI_Exception& e) {
        // Without the library the failure still arrives as FTDI_Exception, with 65535 as its
        // status, so callers need no second error path.
        EXPECT_EQ(65535u, e.Status());
        EXPECT_STREQ("FTDI Error 65535", e.what());
    }
    EXPECT_FALSE(core.IsOpen());
    // The failed open leaves the stored settings as they were.
    EXPECT_EQ(9600, core.GetBaudRate());
}

}  // namespace
