// The FTD_USB transport over the stand-in library: configuration text, value mappings,
// notices for line changes and setters, received data, unplugging.
#include "comm/transports/uCI_FTDIInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "comm/uCI_TransportRegistry.h"
#include "ftdi_standin_fixture.h"
#include "tests/comm/uCI_TestWait.h"
#include "tests/comm/uTestTransportLifetime.h"

using namespace tarvo::comm;
using namespace std::chrono_literals;
using tarvo::comm::test::WaitUntil;
using Log = std::vector<std::string>;

namespace {

// What a transport told its subscribers (all subscribed without a queue).
class TNotices {
public:
    // The object's address is the key of all three subscriptions, and the destructor removes them
    // by the same key. The transport is held by plain reference, so it must outlive this object.
    explicit TNotices(ITransportInterface& t) : FTransport(t) {
        t.ConfigurationChangeSlots().SubscribeCallback(
            this, [this](const TTransportRef&, const std::string& text) { Add(FChanges, text); });
        t.ErrorSlots().SubscribeCallback(
            this, [this](const TTransportRef&, const std::string& name, const TStringList& args,
                         std::int32_t code) {
                // An error becomes one line: name, each argument, then the code, joined by '|'.
                // "SetBaudRate" with argument "1" and code 0 gives "SetBaudRate|1|0"; without
                // arguments it is "Open|0", and an empty argument leaves two bars side by side.
                std::string text = name;
                for (const auto& a : args) text += "|" + a;
                Add(FErrors, text + "|" + std::to_string(code));
            });
        t.ReadStringSlots().SubscribeCallback(
            this, [this](const TTransportRef&, const std::string& data) { Add(FReceived, data); });
    }
    // The callbacks write into this object's lists, so they must be gone before the members are
    // destroyed.
    ~TNotices() {
        FTransport.ConfigurationChangeSlots().UnsubscribeCallback(this);
        FTransport.ErrorSlots().UnsubscribeCallback(this);
        FTransport.ReadStringSlots().UnsubscribeCallback(this);
    }

    std::vector<std::string> Changes() { return Get(FChanges); }
    std::vector<std::string> Errors() { return Get(FErrors); }
    std::string Received() {
        std::string all;
        for (const auto& r : Get(FReceived)) all += r;
        return all;
    }
    // Received data is kept on purpose of the counting in WaitReceived, which runs from
    // construction; only changes and errors start again from zero.
    void Clear() {
        std::lock_guard guard(FMutex);
        FChanges.clear();
        FErrors.clear();
    }
    bool WaitChanges(size_t count, std::chrono::milliseconds timeout = 2s) {
        // The count is the total since the last Clear, not the number of new notices. The
        // condition is tested under the lock before sleeping, so a notice that came before the
        // call is counted too.
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] { return FChanges.size() >= count; });
    }
    bool WaitReceived(size_t bytes, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] {
            // Bytes are summed rather than chunks, so the result does not depend on how the data
            // was split on its way here.
            size_t n = 0;
            for (const auto& r : FReceived) n += r.size();
            return n >= bytes;
        });
    }

private:
    // One condition variable serves every list, so each addition wakes all waiters and each one
    // tests its own condition again.
    void Add(std::vector<std::string>& list, const std::string& text) {
        std::lock_guard guard(FMutex);
        list.push_back(text);
        FChanged.notify_all();
    }
    // Returns a copy made under the lock, so a test can compare it while another thread goes on
    // adding.
    std::vector<std::string> Get(const std::vector<std::string>& list) {
        std::lock_guard guard(FMutex);
        return list;
    }

    ITransportInterface& FTransport;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FChanges, FErrors, FReceived;
};

class FTDITransport : public FTDIStandInTest {
protected:
    void SetUp() override {
        FTDIStandInTest::SetUp();
        // These are the two serial numbers a test can open; others, such as "NOSUCH" and "GONE",
        // play a converter that is not there.
        ftdi_standin::AddConverter("FT1", "Tarvo USB");
        ftdi_standin::AddConverter("FT2", "Tarvo USB 2");
        FTransport = MakeRef<TCommunicationFTDIInterface>();
        FNotices = std::make_unique<TNotices>(*FTransport);
    }
    void TearDown() override {
        FNotices.reset();
        FTransport->Close(true);
        FTransport = nullptr;
        FTDIStandInTest::TearDown();
    }

    TRef<TCommunicationFTDIInterface> FTransport;
    std::unique_ptr<TNotices> FNotices;
};

TEST_F(FTDITransport, ConfigurationTextAndDescription) {
    FTransport->SetConfiguration("serial_number=FT1;baudrate=115200");
    // Keys not given show their defaults: 8 data bits, one stop bit, no parity, both lines on (-1
    // is true). The change notice below carries the text as it was passed in, not this completed
    // form.
    EXPECT_EQ("provider=FTD_USB;baudrate=115200;databits=8;stopbits=One;parity=None;dtr=-1;rts=-1;"
              "serial_number=FT1",
              FTransport->GetConfiguration());
    EXPECT_EQ("FTD_USB;serial_number=FT1", FTransport->GetDescription());
    EXPECT_EQ("FTD_USB", FTransport->GetProviderName());
    EXPECT_TRUE(ftdi_standin::CallLog().empty()) << "closed: settings are only stored";
    EXPECT_EQ(Log{"serial_number=FT1;baudrate=115200"}, FNotices->Changes());
}

TEST_F(FTDITransport, OpenAppliesTheStoredSettingsInOrder) {
    // Parity Even becomes 2 and stop bits 1.5 become 2, hence (8,2,2) below. dtr=0 clears that
    // line, while rts is not mentioned, keeps its default and is set.
    FTransport->SetConfiguration("serial_number=FT1;baudrate=9600;parity=Even;stopbits=1.5;dtr=0");
    ASSERT_TRUE(FTransport->Open());
    Log log = ftdi_standin::CallLog("FT1");
    // Checked before the cut to six, because resize on a shorter log would pad it with empty
    // entries and hide how many calls were really made.
    ASSERT_GE(log.size(), 6u);
    log.resize(6);  // the reader's arming follows
    EXPECT_EQ((Log{"FT_OpenEx(FT1,1)", "FT_SetBaudRate(9600)", "FT_SetDataCharacteristics(8,2,2)",
                   "FT_ClrDtr()", "FT_SetRts()", "FT_SetUSBParameters(4096,2048)"}),
              log);
    EXPECT_TRUE(FTransport->IsOpen());
    EXPECT_EQ(2, FTransport->GetStopBits()) << "one and a half reads back as two";
    EXPECT_EQ(2, FTransport->GetParity());
    EXPECT_FALSE(FTransport->GetDTR());
    EXPECT_TRUE(FTransport->GetRTS());
}

// Values outside the known range map to 0 in both directions. Stop bits do not survive a round
// trip: base 1 goes to device 2, which comes back as base 2, and device 1 comes back as 0.
TEST_F(FTDITransport, ValueMappings) {
    struct {
        std::uint8_t Base, Device;
    } parity[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {255, 0}};
    for (const auto& p : parity) EXPECT_EQ(p.Device, TCommunicationFTDIInterface::ParityToDevice(p.Base));
    struct {
        std::uint8_t Device, Base;
    } parityBack[] = {{0, 0}, {1, 1}, {4, 4}, {5, 0}, {200, 0}};
    for (const auto& p : parityBack)
        EXPECT_EQ(p.Base, TCommunicationFTDIInterface::ParityFromDevice(p.Device));
    struct {
        std::uint8_t Base, Device;
    } stop[] = {{0, 0}, {1, 2}, {2, 2}, {3, 0}};
    for (const auto& s : stop) EXPECT_EQ(s.Device, TCommunicationFTDIInterface::StopBitsToDevice(s.Base));
    struct {
        std::uint8_t Device, Base;
    } stopBack[] = {{0, 0}, {2, 2}, {1, 0}, {3, 0}};
    for (const auto& s : stopBack)
        EXPECT_EQ(s.Base, TCommunicationFTDIInterface::StopBitsFromDevice(s.Device));
}

TEST_F(FTDITransport, SettersWhileOpenReachTheConverterAndReportTheirOutcome) {
    FTransport->SetConfiguration("serial_number=FT1");
    ASSERT_TRUE(FTransport->Open());
    FNotices->Clear();
    ftdi_standin::ClearCallLog();
    FTransport->SetBaudRate(19200);
    FTransport->SetStopBits(1);
    FTransport->SetRTS(false);
    // Stop bits cannot be sent alone: the call repeats 8 data bits and parity 0 along with the new
    // value, base 1 as device 2. The notice still says OneAndHalf.
    EXPECT_EQ((Log{"FT_SetBaudRate(19200)", "FT_SetDataCharacteristics(8,2,0)", "FT_ClrRts()"}),
              ftdi_standin::CallLog("FT1"));
    EXPECT_EQ((Log{"baudrate=19200", "stopbits=OneAndHalf", "rts=False"}), FNotices->Changes());
    EXPECT_EQ(19200u, ftdi_standin::State("FT1").BaudRate);

    // A refused setter reports its name, the value tried and code 0 instead of the library's
    // status. The earlier rate of 19200 stays in force and the transport stays open.
    ftdi_standin::FailCalls("FT1", "FT_SetBaudRate", FT_INVALID_BAUD_RATE);
    FTransport->SetBaudRate(1);
    EXPECT_EQ(Log{"SetBaudRate|1|0"}, FNotices->Errors());
    EXPECT_EQ(19200, FTransport->GetBaudRate());
    EXPECT_TRUE(FTransport->IsOpen());
}

TEST_F(FTDITransport, SerialNumberSwitchReopensWithTheSameSettings) {
    FTransport->SetConfiguration("serial_number=FT1;baudrate=57600");
    ASSERT_TRUE(FTransport->Open());
    FNotices->Clear();
    // While open, a new serial number closes FT1 and opens FT2 with the stored 57600. Subscribers
    // get a single notice for the whole switch, none for the reopening.
    FTransport->SetSerialNumber("FT2");
    EXPECT_EQ(Log{"serial_number=FT2"}, FNotices->Changes());
    EXPECT_TRUE(FTransport->IsOpen());
    EXPECT_FALSE(ftdi_standin::State("FT1").Open);
    EXPECT_EQ(57600u, ftdi_standin::State("FT2").BaudRate);
    EXPECT_EQ("FT2", FTransport->GetSerialNumber());

    // A failed switch does not go back to FT2: the transport ends up closed. Only the setter's own
    // error is reported, without the InternalOpen and Open pair a failed Open gives.
    FTransport->SetSerialNumber("GONE");
    EXPECT_EQ(Log{"SetSerialNumber|GONE|0"}, FNotices->Errors());
    EXPECT_FALSE(FTransport->IsOpen());
}

TEST_F(FTDITransport, ReceivedBytesReachTheBufferAndTheSubscribers) {
    FTransport->SetConfiguration("serial_number=FT1");
    ASSERT_TRUE(FTransport->Open());
    ftdi_standin::Feed("FT1", "one,");
    ASSERT_TRUE(FNotices->WaitReceived(4));
    ftdi_standin::Feed("FT1", "two");
    ASSERT_TRUE(FNotices->WaitReceived(7));
    // Checked as soon as the subscribers have seen 7 bytes, so it relies on the data being stored
    // in the buffer before they are told. Notifying does not consume it: Read still returns all of
    // it.
    EXPECT_EQ(7, FTransport->BytesWaiting());
    std::string data;
    FTransport->Read(data);
    EXPECT_EQ("one,two", data);
    EXPECT_EQ("one,two", FNotices->Received());

    EXPECT_EQ(3, FTransport->Write("abc"));
    EXPECT_EQ("abc", ftdi_standin::TakeWritten("FT1"));
    FTransport->ClearOutput();
    EXPECT_EQ("FT_Purge(2)", ftdi_standin::CallLog("FT1").back());
}

TEST_F(FTDITransport, LineChangesBecomeConfigurationNotices) {
    std::mutex m;
    std::vector<std::pair<int, bool>> signals;
    // The handler is called from another thread than the test's, hence the mutex around the
    // vector.
    FTransport->SetOnChangeSignal(TCISerialChangeSignalEvent::Callback(
        this, [&](ISerialTransportInterface*, std::int32_t signal, bool state) {
            std::lock_guard guard(m);
            signals.emplace_back(signal, state);
        }));
    FTransport->SetConfiguration("serial_number=FT1");
    ASSERT_TRUE(FTransport->Open());
    FNotices->Clear();
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_CTS);
    ASSERT_TRUE(FNotices->WaitChanges(1));
    // This replaces the whole status, so CTS drops as RLSD rises. That makes two more notices,
    // three in total with the first.
    ftdi_standin::SetModemStatus("FT1", FT_MODEM_RLSD);
    ASSERT_TRUE(FNotices->WaitChanges(3));
    EXPECT_EQ((Log{"cts=-1", "cts=0", "rlsd=-1"}), FNotices->Changes());
    {
        std::lock_guard guard(m);
        // CTS is reported as signal 1 and RLSD as signal 5, in the same order as the notices.
        EXPECT_EQ((std::vector<std::pair<int, bool>>{{1, true}, {1, false}, {5, true}}), signals);
    }
    EXPECT_TRUE(FTransport->GetRLSD());
    EXPECT_FALSE(FTransport->GetCTS());
    EXPECT_FALSE(FTransport->GetRing());
    FTransport->SetOnChangeSignal({});
}

TEST_F(FTDITransport, UnpluggingMakesTheNextWriteReturnZero) {
    FTransport->SetConfiguration("serial_number=FT1");
    ASSERT_TRUE(FTransport->Open());
    ftdi_standin::Unplug("FT1");
    // There is no wait after the unplugging, so the result must be the same whether the write or
    // the reader notices the loss first.
    EXPECT_EQ(0, FTransport->Write("lost"));
    EXPECT_FALSE(FTransport->IsOpen());
    EXPECT_FALSE(FTransport->GetCTS());
}

// The library would open the first converter for an empty serial number.
TEST_F(FTDITransport, WithoutSerialNumberTheOpenIsRefusedAndSaysWhy) {
    FTransport->SetConfiguration("baudrate=9600");
    EXPECT_EQ("", FTransport->GetSerialNumber());
    EXPECT_FALSE(FTransport->Open());
    EXPECT_TRUE(ftdi_standin::CallLog().empty()) << "the library was asked";
    TPortOpenError why = FTransport->GetLastOpenFailure();
    EXPECT_EQ(TPortOpenCause::NoSerialNumber, why.Cause);
    auto errors = FNotices->Errors();
    // One failed open gives two errors: InternalOpen with the reason, then Open with code 0. The
    // arguments of the first are the English text, the Czech text and the serial number, which is
    // empty here and so leaves "||" before the 6.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("InternalOpen|" + why.English + "|" + why.Czech + "||6", errors[0]);
    EXPECT_EQ("Open|0", errors[1]);
}

TEST_F(FTDITransport, AFailedOpenSaysWhyAndASuccessfulOneClearsIt) {
    FTransport->SetConfiguration("serial_number=NOSUCH");
    EXPECT_FALSE(FTransport->Open());
    EXPECT_EQ(TPortOpenCause::ConverterMissing, FTransport->GetLastOpenFailure().Cause);
    EXPECT_NE(FTransport->GetLastOpenFailure().English.find("NOSUCH"), std::string::npos);
    // The transport is still closed, so this only stores another serial number; it is the
    // successful Open that resets the cause to None.
    FTransport->SetConfiguration("serial_number=FT1");
    EXPECT_TRUE(FTransport->Open());
    EXPECT_EQ(TPortOpenCause::None, FTransport->GetLastOpenFailure().Cause);
}

TEST_F(FTDITransport, TheRegistryCreatesItForFTD_USB) {
    TRef<ITransportInterface> transport = CreateTransport("FTD_USB");
    ASSERT_TRUE(transport);
    EXPECT_TRUE(Supports<IFTDITransportInterface>(transport));
    EXPECT_EQ("FTD_USB", transport->GetProviderName());
}

using FTDITransportNoLibrary = FTDINoLibraryTest;

TEST_F(FTDITransportNoLibrary, OpenFailsAndReportsOpen) {
    TRef<TCommunicationFTDIInterface> transport = MakeRef<TCommunicationFTDIInterface>();
    // Declared after the transport, so it is destroyed first and can still unsubscribe.
    TNotices notices(*transport);
    transport->SetConfiguration("serial_number=FT1;baudrate=115200");
    EXPECT_FALSE(transport->Open());
    EXPECT_FALSE(transport->IsOpen());
    auto errors = notices.Errors();
    ASSERT_EQ(2u, errors.size());
    // Only the ends are compared: the 13 characters of "InternalOpen|" and the last 6, "|FT1|9".
    // The wording of the reason between them is free to change.
    EXPECT_EQ("InternalOpen|", errors[0].substr(0, 13));
    EXPECT_EQ("|FT1|9", errors[0].substr(errors[0].size() - 6)) << "no backend, said so";
    EXPECT_EQ("Open|0", errors[1]);
    EXPECT_EQ(0, transport->Write("x"));
}

// Threads of this process whose name starts with prefix.
int CountThreadsNamed(const std::string& prefix) {
    // Linux keeps at most 15 characters of a thread name, so a longer prefix would never match;
    // "FTDI Device Thr" is exactly 15. A thread that ends between the listing and the read yields
    // no name and is not counted.
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

using FTDITransportLifetime = FTDIStandInTest;

TEST_F(FTDITransportLifetime, LastReferenceDroppedWhileTheDeviceThreadNotifies) {
    ftdi_standin::AddConverter("FT1", "Tarvo USB");
    tarvo::comm::test::ExpectFreedAfterTheReceivingThreadLetsGo<TCommunicationFTDIInterface>(
        "provider=FTD_USB;serial_number=FT1", [] { ftdi_standin::Feed("FT1", "x"); });
    // The converter is closed at once and the device thread is joined elsewhere, so
    // nothing of the transport outlives it.
    EXPECT_TRUE(WaitUntil([] { return !ftdi_standin::State("FT1").Open; }));
    // The count covers the whole process, so a device thread left by an earlier test would also
    // keep it above zero.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("FTDI Device Thr") == 0; }));
}

}  // namespace
