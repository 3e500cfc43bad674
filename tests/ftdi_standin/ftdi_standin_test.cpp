// The stand-in library on its own: what the FTDI tests rely on it to do.
#include "ftdi_standin.h"

#include <gtest/gtest.h>

#include <chrono>

#include "comm/transports/uFTDILibrary.h"

using namespace tarvo::comm;

extern "C" {
// Declared by hand so that the test calls the exported functions directly. With C linkage the
// linker matches names only, so a parameter list that drifts from the definition would go
// unnoticed.
FT_STATUS FT_OpenEx(void*, uint32_t, FT_HANDLE*);
FT_STATUS FT_Close(FT_HANDLE);
FT_STATUS FT_SetBaudRate(FT_HANDLE, unsigned long);
FT_STATUS FT_Write(FT_HANDLE, void*, uint32_t, uint32_t*);
FT_STATUS FT_Read(FT_HANDLE, void*, uint32_t, uint32_t*);
FT_STATUS FT_GetStatus(FT_HANDLE, uint32_t*, uint32_t*, uint32_t*);
FT_STATUS FT_SetEventNotification(FT_HANDLE, uint32_t, void*);
FT_STATUS FT_CreateDeviceInfoList(uint32_t*);
FT_STATUS FT_GetDeviceInfoDetail(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, void*,
                                 void*, FT_HANDLE*);
}

namespace {

// Resets on both sides because the emulated world is one static object for the whole process,
// shared by every test in it.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override { ftdi_standin::Reset(); }
    void TearDown() override { ftdi_standin::Reset(); }

    FT_HANDLE Open(const char* serial) {
        FT_HANDLE h = nullptr;
        // EXPECT does not stop the test: when the open fails, the caller goes on with a null
        // handle.
        EXPECT_EQ(FT_OK, FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &h));
        return h;
    }
};

TEST_F(StandIn, ListsConvertersInOrderAndOpensOnlyKnownNumbers) {
    ftdi_standin::AddConverter("A1", "First");
    ftdi_standin::AddConverter("B2", "Second");
    uint32_t count = 0;
    ASSERT_EQ(FT_OK, FT_CreateDeviceInfoList(&count));
    ASSERT_EQ(2u, count);
    // A serial number takes up to 16 characters plus the terminator; FT_GetDeviceInfoDetail is not
    // told the buffer sizes.
    char serial[17], desc[65];
    ASSERT_EQ(FT_OK, FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, serial, desc,
                                            nullptr));
    EXPECT_STREQ("B2", serial);
    EXPECT_STREQ("Second", desc);
    // Two converters give the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, FT_GetDeviceInfoDetail(2, nullptr, nullptr, nullptr, nullptr,
                                                          serial, desc, nullptr));

    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, FT_OpenEx(const_cast<char*>("C3"), 1, &h));
    h = Open("A1");
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, FT_OpenEx(const_cast<char*>("A1"), 1, &again));
    EXPECT_EQ(FT_OK, FT_Close(h));
    // The first close set the converter's handle to 0, so the old value matches nothing.
    EXPECT_EQ(FT_INVALID_HANDLE, FT_Close(h));
}

TEST_F(StandIn, LogsCallsPerConverterAndInjectsFailures) {
    ftdi_standin::AddConverter("A1", "First");
    FT_HANDLE h = Open("A1");
    ftdi_standin::FailCalls("A1", "FT_SetBaudRate", FT_IO_ERROR);
    EXPECT_EQ(FT_IO_ERROR, FT_SetBaudRate(h, 19200));
    ftdi_standin::FailCalls("A1", "FT_SetBaudRate", FT_OK);
    EXPECT_EQ(FT_OK, FT_SetBaudRate(h, 38400));
    EXPECT_EQ(38400u, ftdi_standin::State("A1").BaudRate);
    // The refused 19200 is expected as well, since calls are logged before the injected failure
    // applies. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"FT_OpenEx(A1,1)", "FT_SetBaudRate(19200)",
                                        "FT_SetBaudRate(38400)"}),
              ftdi_standin::CallLog("A1"));
    FT_Close(h);
}

TEST_F(StandIn, FeedSignalsTheEventAndEchoReturnsWrites) {
    ftdi_standin::AddConverter("A1", "First");
    FT_HANDLE h = Open("A1");
    TFTDIEventHandle event;
    FTDIEventInit(event);
    ASSERT_EQ(FT_OK, FT_SetEventNotification(h, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, &event));

    ftdi_standin::Feed("A1", "abc");
    pthread_mutex_lock(&event.Mutex);
    EXPECT_EQ(1, event.Signalled);
    event.Signalled = 0;
    pthread_mutex_unlock(&event.Mutex);

    ftdi_standin::SetEcho("A1", true);
    uint32_t n = 0;
    ASSERT_EQ(FT_OK, FT_Write(h, const_cast<char*>("de"), 2, &n));
    EXPECT_EQ(2u, n);
    uint32_t rx = 0, tx = 0, ev = 0;
    ASSERT_EQ(FT_OK, FT_GetStatus(h, &rx, &tx, &ev));
    // Three bytes fed plus two echoed, still unread.
    EXPECT_EQ(5u, rx);
    char buffer[8] = {};
    ASSERT_EQ(FT_OK, FT_Read(h, buffer, rx, &n));
    EXPECT_EQ("abcde", std::string(buffer, n));
    // Holds only what the program wrote; the fed "abc" went to the receive side alone.
    EXPECT_EQ("de", ftdi_standin::TakeWritten("A1"));

    // Signals the registered event, so the event is destroyed only after FT_Close has dropped the
    // pointer to it.
    ftdi_standin::Unplug("A1");
    EXPECT_EQ(FT_IO_ERROR, FT_GetStatus(h, &rx, &tx, &ev));
    EXPECT_EQ(FT_OK, FT_Close(h));
    FTDIEventDestroy(event);
}

TEST_F(StandIn, ResponderAnswersThroughFeed) {
    ftdi_standin::AddConverter("A1", "First");
    // Feed takes the world's lock, so this test would hang if FT_Write called the responder while
    // still holding it.
    ftdi_standin::SetResponder("A1", [](const std::string& serial, const std::string& written) {
        ftdi_standin::Feed(serial, "re:" + written);
    });
    FT_HANDLE h = Open("A1");
    uint32_t n = 0;
    ASSERT_EQ(FT_OK, FT_Write(h, const_cast<char*>("x"), 1, &n));
    char buffer[8] = {};
    // Asks for 8 bytes and gets the 4 of "re:x". No waiting is needed, because the responder has
    // run before FT_Write returns.
    ASSERT_EQ(FT_OK, FT_Read(h, buffer, sizeof buffer, &n));
    EXPECT_EQ("re:x", std::string(buffer, n));
    FT_Close(h);
}

}  // namespace

namespace {

TEST_F(StandIn, TwinsAreListedTwiceAndTheFirstOpensAndAHeldOneShowsNothing) {
    ftdi_standin::AddConverter("CLONE", "First");
    ftdi_standin::AddTwin("CLONE", "Second");
    ftdi_standin::AddConverter("HELD", "Held");
    ftdi_standin::SetHeldElsewhere("HELD", true);
    uint32_t count = 0;
    ASSERT_EQ(FT_OK, FT_CreateDeviceInfoList(&count));
    ASSERT_EQ(3u, count);
    char serial[17], desc[65];
    uint32_t flags = 0;
    FT_HANDLE h = nullptr;
    // Entries follow the order of adding: 0 is the first CLONE, 1 its twin, 2 the held one.
    ASSERT_EQ(FT_OK, FT_GetDeviceInfoDetail(1, &flags, nullptr, nullptr, nullptr, serial, desc, &h));
    EXPECT_STREQ("CLONE", serial);
    EXPECT_STREQ("Second", desc);
    ASSERT_EQ(FT_OK, FT_GetDeviceInfoDetail(2, &flags, nullptr, nullptr, nullptr, serial, desc, &h));
    // Flagged as opened although nobody here holds a handle on it.
    EXPECT_EQ(FT_FLAGS_OPENED, flags);
    EXPECT_STREQ("", serial);
    EXPECT_STREQ("", desc);
    FT_HANDLE held = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, FT_OpenEx(const_cast<char*>("HELD"), FT_OPEN_BY_SERIAL_NUMBER, &held));
    FT_HANDLE first = Open("CLONE");
    // State looks the number up the same way as FT_OpenEx, first match first, so this would be
    // false if the twin had been opened instead.
    EXPECT_TRUE(ftdi_standin::State("CLONE").Open);
    EXPECT_EQ(FT_OK, FT_Close(first));
}

}  // namespace
