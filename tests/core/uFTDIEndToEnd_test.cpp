// End to end over USB: "provider=FTD_USB;serial_number=...;baudrate=115200" through the
// provider registry to the simulated module, and TTarvo reading identification and
// inputs. Once over the stand-in D2XX library, once over the kernel-driver backend (a
// fake sysfs tree whose ttyUSB node is the simulator's pseudo-terminal).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDeviceSide.h"
#include "CoreSimModule.h"
#include "comm/transports/uFTDIDeviceList.h"
#include "comm/transports/uFTDILibrary.h"
#include "comm/uCI_Registry.h"
#include "ftdi_fake_sysfs.h"
#include "ftdi_standin.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"
#include "sim/uSimModule.h"
#include "sim/uSimPtyLink.h"
#include "sim/uSimSession.h"

using tarvo::comm::CreateCommunicationInterface;
using tarvo::comm::ICommunicationInterface;
using tarvo::comm::TStringList;

namespace {

// Drives the FTD_USB provider from a connection string down to a simulated module and checks what
// comes back. The loaded FTDI library is shared by the whole process, so each test unloads it,
// loads it again with one backend switched off, and unloads it at the end. The first two tests
// build a device side that opens the link and reads through Tarvo, in an inner scope so that it is
// gone before the library is. The third leaves no backend to load and follows the failure to the
// error event.
TSimModelConfig UsbModule() { return SimModel("USB", 8, 4); }

class TUsbDeviceSide : public TCoreDeviceSide {
public:
    using TCoreDeviceSide::TCoreDeviceSide;

    // Identification and inputs, as the poll thread reads them.
    void ReadsIdentificationAndInputs(TSimModule& module) {
        // A failed ASSERT returns from this method only, so the calling test still runs its
        // clean-up.
        ASSERT_TRUE(Link);
        ASSERT_TRUE(Link->Open());
        ASSERT_TRUE(Tarvo->ReadInfo());
        TTarvoInfo info;
        ASSERT_TRUE(Tarvo->GetInfo(info));
        EXPECT_EQ("USB", info.ConnectionText);
        EXPECT_EQ(8, info.InputCount);
        EXPECT_EQ(4, info.OutputCount);
        EXPECT_EQ(UsbModule().IdentificationText(), info.KorvelInfo.Text);

        // SetInput counts from 1 while the array read back counts from 0: inputs 2 and 7 show up
        // at indexes 1 and 6.
        ASSERT_TRUE(module.SetInput(2, true));
        ASSERT_TRUE(module.SetInput(7, true));
        TTarvoIOArray inputs;
        ASSERT_TRUE(Tarvo->ReadInputs(inputs, true));
        ASSERT_EQ(8u, inputs.size());
        EXPECT_EQ((TTarvoIOArray{false, true, false, false, false, false, true, false}), inputs);
    }
};

TEST(FTDIEndToEnd, OverTheD2XXLibrary) {
    ftdi_standin::Reset();
    tarvo::comm::UnloadFTDILibrary();
    tarvo::comm::TFTDILoadOptions options;
    // With sysfs off, a successful load can only mean the D2XX library.
    options.AllowSysfs = false;
    ASSERT_TRUE(tarvo::comm::LoadFTDILibrary(options));

    const std::string serial = "TARVOUSB01";
    TSimModule module(UsbModule());
    TSimSession session(module);
    // The module's late answers and reports arrive on its own threads.
    session.SetHandlers([serial](const std::string& bytes) { ftdi_standin::Feed(serial, bytes); },
                        [serial] { ftdi_standin::Unplug(serial); });
    std::mutex sessionLock;  // one writer at a time into the session
    ftdi_standin::AddConverter(serial, "Tarvo USB");
    // Plays the wire: bytes the host writes go into the session, and its reply is fed back under
    // the same serial number. The lambda holds module-side locals by reference, so the Reset at
    // the end has to come before they are destroyed.
    ftdi_standin::SetResponder(serial, [&](const std::string& sn, const std::string& written) {
        std::string reply;
        {
            std::lock_guard guard(sessionLock);
            reply = session.Feed(written);
        }
        ftdi_standin::Feed(sn, reply);
    });

    {
        TUsbDeviceSide side("provider=FTD_USB;serial_number=" + serial + ";baudrate=115200");
        side.ReadsIdentificationAndInputs(module);
        auto state = ftdi_standin::State(serial);
        EXPECT_TRUE(state.Open);
        EXPECT_EQ(115200u, state.BaudRate);
    }
    // Leaving the scope destroyed the device side, which must have closed the converter.
    EXPECT_FALSE(ftdi_standin::State(serial).Open);
    ftdi_standin::Reset();
    tarvo::comm::UnloadFTDILibrary();
}

TEST(FTDIEndToEnd, OverTheKernelDriverWithAPseudoTerminal) {
    TSimModule module(UsbModule());
    TSimPtyLink pty(SimSessionFactory(module));
    std::string error;
    ASSERT_TRUE(pty.Start(error)) << error;

    TFakeFTDISysfs sysfs;
    ASSERT_TRUE(sysfs.Ok());
    // Ties the serial number in the connection string to the pseudo-terminal, whose path is taken
    // after Start.
    sysfs.AddPort("ttyUSB0", "FT4TARVO", "FT232R USB UART", pty.SlavePath());
    sysfs.Use();
    tarvo::comm::UnloadFTDILibrary();
    tarvo::comm::TFTDILoadOptions options;
    options.AllowD2XX = false;
    ASSERT_TRUE(tarvo::comm::LoadFTDILibrary(options));

    {
        TUsbDeviceSide side("provider=FTD_USB;serial_number=FT4TARVO;baudrate=115200");
        side.ReadsIdentificationAndInputs(module);
        // Read while the link still exists, so a value changed on opening and put back on closing
        // would be noticed.
        EXPECT_EQ("16", sysfs.LatencyTimer("ttyUSB0")) << "the latency timer is the driver's to set";
    }
    tarvo::comm::UnloadFTDILibrary();
    pty.Stop();
}

TEST(FTDIEndToEnd, WithoutLibraryOrConverterTheLinkReportsOpen) {
    tarvo::comm::UnloadFTDILibrary();
    tarvo::comm::TFTDILoadOptions options;
    options.LibraryName = "libftd2xx-not-installed.so";
    options.AllowSysfs = false;
    ASSERT_FALSE(tarvo::comm::LoadFTDILibrary(options));

    std::vector<tarvo::comm::TFTDIDeviceListItem> list;
    tarvo::comm::FillFTDIDeviceList(list);
    EXPECT_TRUE(list.empty());

    TRef<ICommunicationInterface> link;
    // Creating the link succeeds without any backend; the failure comes only from Open.
    ASSERT_TRUE(CreateCommunicationInterface("provider=FTD_USB;serial_number=FT1;baudrate=115200", link));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> errors;
    link->SetOnError(tarvo::comm::TCIErrorEvent::Callback(
        &errors, [&](ICommunicationInterface*, const std::string& name, const TStringList&, std::int32_t) {
            std::lock_guard guard(m);
            errors.push_back(name);
            cv.notify_all();
        }));
    EXPECT_FALSE(link->Open());
    EXPECT_FALSE(link->GetActive());
    {
        std::unique_lock lock(m);
        // The predicate makes this return at once if the error arrived before the wait began.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return !errors.empty(); }));
        EXPECT_NE(std::find(errors.begin(), errors.end(), "Open"), errors.end());
    }
    // The handler refers to m, cv and errors, which are declared after link and so destroyed
    // before it; it has to be detached first.
    link->SetOnError({});
    link->Close(true);
    tarvo::comm::UnloadFTDILibrary();
}

}  // namespace
