// The choice per converter: the kernel driver's ports (fake sysfs over a pty) beside
// the library's converters (the stand-in), one list saying who serves what, opens that
// go to the right one, and serial numbers that cannot choose a converter refused.
#include "comm/transports/uFTDIRouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "comm/transports/uFTDICore.h"
#include "comm/transports/uFTDIDeviceList.h"
#include "foundation/uLog.h"
#include "ftdi_fake_sysfs.h"
#include "ftdi_standin.h"
#include "ftdi_status.h"
#include "uTestPty.h"

using namespace tarvo::comm;
using tarvo::comm::test::TTestPty;

namespace {

// Log lines of the FTDI category while the test runs.
class TLogLines {
public:
    // The sink is global and holds a pointer to this object. Lines may come from other threads,
    // hence the lock, and the text is copied because the view need not outlive the call.
    TLogLines() {
        SetLogSink([this](TLogLevel, std::string_view category, std::string_view message) {
            if (category != "FTDI") return;
            std::lock_guard guard(FMutex);
            FLines.emplace_back(message);
        });
    }
    // Taken out before the members go, or the next log line would be written into a destroyed
    // object.
    ~TLogLines() { SetLogSink(nullptr); }
    // Looks for the text anywhere in a line, so callers need not know what surrounds it.
    bool Has(const std::string& text) {
        std::lock_guard guard(FMutex);
        return std::any_of(FLines.begin(), FLines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    std::mutex FMutex;
    std::vector<std::string> FLines;
};

class FTDIRouter : public ::testing::Test {
protected:
    // The fake tree and the converters must be in place before the library is loaded, since
    // loading decides which backends serve. Default options allow both, and the check for Both
    // makes sure the tests really run with two.
    void SetUp() override {
        ASSERT_TRUE(FSysfs.Ok());
        ASSERT_TRUE(FPty.Ok());
        ftdi_standin::Reset();
        FSysfs.AddPort("ttyUSB0", "FTSYS1", "FT232R USB UART", FPty.SlavePath());
        FSysfs.Use();
        // How the library sees a converter the kernel driver owns, by serial or not at all.
        ftdi_standin::AddConverter("FTSYS1", "FT232R USB UART");
        ftdi_standin::AddConverter("OWNED", "Owned");
        ftdi_standin::SetHeldElsewhere("OWNED", true);
        ftdi_standin::AddConverter("FTD2", "Unbound converter");
        UnloadFTDILibrary();
        ASSERT_TRUE(LoadFTDILibrary(TFTDILoadOptions{}));
        ASSERT_EQ(TFTDIBackend::Both, FTDIBackend());
        // Calls made while loading are forgotten, so the log holds only what a test causes.
        ftdi_standin::ClearCallLog();
    }
    void TearDown() override {
        UnloadFTDILibrary();
        ftdi_standin::Reset();
    }

    // Tells whether the library was asked to open this converter, whatever came of it: the call
    // log is searched, not the state.
    static bool LibraryOpened(const std::string& serial) {
        auto log = ftdi_standin::CallLog(serial);
        return std::any_of(log.begin(), log.end(), [](const std::string& c) { return c.rfind("FT_OpenEx", 0) == 0; });
    }

    // Uses a fresh core for each try, so no earlier serial number or open handle can influence the
    // reason that is returned.
    static TPortOpenError WhyOpenFails(const std::string& serial) {
        TFTDIDeviceCore core;
        core.SetSerialNumber(serial);
        return FTDIFailureOf([&] { core.Open(); }).Why;
    }

    TFakeFTDISysfs FSysfs;
    TTestPty FPty;
};

TEST_F(FTDIRouter, TheListSaysWhichBackendServesEachConverter) {
    std::vector<TFTDIDeviceListItem> list;
    FillFTDIDeviceList(list);
    // The two backends know four entries together. FTSYS1 is in both and appears once, under the
    // kernel driver; OWNED is held elsewhere and left out; FTD2 remains.
    ASSERT_EQ(2u, list.size()) << "the kernel driver's converter twice, or the held one shown";
    EXPECT_EQ("FT232R USB UART", list[0].Text);
    EXPECT_EQ("ftdi_sio", list[0].Backend);
    EXPECT_EQ("FT232R", list[0].ChipType);
    EXPECT_EQ("FTSYS1", GetFTDIListSerialNumber(list, 0));
    EXPECT_EQ("Unbound converter", list[1].Text);
    EXPECT_EQ("libftd2xx.so", list[1].Backend);
    EXPECT_EQ("FTD2", GetFTDIListSerialNumber(list, 1));
}

TEST_F(FTDIRouter, EachConverterOpensThroughItsOwnBackendAndTheLogSaysWhich) {
    TLogLines log;
    TFTDIDeviceCore kernel, library;
    kernel.SetSerialNumber("FTSYS1");
    kernel.Open();
    library.SetSerialNumber("FTD2");
    library.Open();
    EXPECT_FALSE(LibraryOpened("FTSYS1")) << "the library was asked for the kernel driver's converter";
    EXPECT_TRUE(ftdi_standin::State("FTD2").Open);

    kernel.WriteString("hi");
    // The bytes come out at the far end of the pseudo-terminal, which shows that they went through
    // the device node and not through the library.
    EXPECT_EQ("hi", FPty.ReadMaster(2));
    library.WriteString("there");
    EXPECT_EQ("there", ftdi_standin::TakeWritten("FTD2"));
    // No baud rate was set, so this is the core's default, handed over when it opened.
    EXPECT_EQ(115200u, ftdi_standin::State("FTD2").BaudRate);

    EXPECT_TRUE(log.Has("converter FTSYS1 opened through the kernel driver ftdi_sio as " + FSysfs.DevDir() +
                        "/ttyUSB0 (FT232R)"));
    EXPECT_TRUE(log.Has("converter FTD2 opened through libftd2xx.so"));

    // Both listed as open, with our handles.
    uint32_t count = 0;
    ASSERT_EQ(FT_OK, ftdi::CreateDeviceInfoList(count));
    // Both cores are still open here, so each entry must carry the flag and a handle, whichever
    // backend it came from. Only the opened bit is compared, as other bits may be set.
    for (uint32_t i = 0; i < count; ++i) {
        TFTDIConverterInfo info;
        ASSERT_TRUE(ftdi::ConverterInfo(i, info));
        SCOPED_TRACE(info.SerialNumber);
        EXPECT_EQ(FT_FLAGS_OPENED, info.Flags & FT_FLAGS_OPENED);
        EXPECT_NE(nullptr, info.Handle);
    }
    kernel.Close();
    library.Close();
    EXPECT_FALSE(ftdi_standin::State("FTD2").Open);
}

TEST_F(FTDIRouter, SerialNumbersThatChooseNoSingleConverterAreRefused) {
    TPortOpenError why = WhyOpenFails("");
    EXPECT_EQ(TPortOpenCause::NoSerialNumber, why.Cause);

    // Two converters of the kernel driver with one number (clones share theirs).
    FSysfs.AddPort("ttyUSB1", "FTSYS1", "FT232R USB UART", FPty.SlavePath(), 2);
    // An added port counts without loading again, because opening looks the converters up anew.
    why = WhyOpenFails("FTSYS1");
    EXPECT_EQ(TPortOpenCause::AmbiguousSerialNumber, why.Cause);
    EXPECT_NE(why.English.find("2 converters carry the serial number FTSYS1"), std::string::npos) << why.English;

    // Two of the library's.
    ftdi_standin::AddTwin("FTD2", "Clone");
    why = WhyOpenFails("FTD2");
    EXPECT_EQ(TPortOpenCause::AmbiguousSerialNumber, why.Cause);
    // The refusal comes before the library is asked: an open by serial number could not tell the
    // twins apart and would take one of them.
    EXPECT_FALSE(LibraryOpened("FTD2"));

    EXPECT_EQ(TPortOpenCause::ConverterMissing, WhyOpenFails("NOSUCH").Cause);
    // OWNED is left out of the list, but opening it must still say busy and not missing, so that
    // the user looks for the other program and not for a cable.
    EXPECT_EQ(TPortOpenCause::Busy, WhyOpenFails("OWNED").Cause) << "held by someone else";
}

TEST_F(FTDIRouter, OpeningDoesNotChangeTheListTheDialogHolds) {
    // This call takes the list that the index-based helpers read from; it holds FTSYS1 at 0 and
    // FTD2 at 1.
    ASSERT_EQ(2, GetFTDIDeviceCount());
    ftdi_standin::AddConverter("FTD3", "Third");
    TFTDIDeviceCore core;
    core.SetSerialNumber("FTD3");
    core.Open();  // lists again inside
    char buffer[64];
    uint32_t length = sizeof buffer;
    // Index 1 still means FTD2, although the open listed three converters in between. A dialog's
    // rows would otherwise point to other converters after an open.
    EXPECT_EQ(0u, GetFTDIDeviceSerialNumber(1, buffer, length));
    EXPECT_STREQ("FTD2", buffer);
    // The call before left the text length, 4, in here; the full capacity is restored so that a
    // short buffer cannot be the reason for the error below.
    length = sizeof buffer;
    EXPECT_NE(0u, GetFTDIDeviceSerialNumber(2, buffer, length)) << "the list grew without being asked";
}

TEST_F(FTDIRouter, AMissingNodeOfTheKernelDriverSaysSo) {
    FSysfs.AddPort("ttyUSB7", "FTNODE", "No node", "", 3);  // listed, but no device node
    TPortOpenError why = WhyOpenFails("FTNODE");
    // The converter is listed, so this is not ConverterMissing; the cause is the absent node, and
    // the error names its path for the message.
    EXPECT_EQ(TPortOpenCause::DeviceMissing, why.Cause);
    EXPECT_EQ(FSysfs.DevDir() + "/ttyUSB7", why.Device);
}

}  // namespace
