// The run-time binding: which backend serves the entries and what an empty entry gives.
#include "comm/transports/uFTDILibrary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ftdi_standin_fixture.h"

using namespace tarvo::comm;

namespace {

// True when a logged call starts with the prefix: rfind with position 0 can match only at the
// start of the entry.
bool Logged(const std::string& prefix) {
    auto log = ftdi_standin::CallLog();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

using FTDILibraryWithStandIn = FTDIStandInTest;

TEST_F(FTDILibraryWithStandIn, BindsEveryFunctionOfTheLibrary) {
    EXPECT_TRUE(FTDILibraryLoaded());
    // The names of unbound functions are collected in one text, so an empty text means that every
    // lookup succeeded.
    EXPECT_EQ("", FTDIMissingFunctions());
    EXPECT_EQ("libftd2xx.so", FTDIBackendName());
    ftdi_standin::AddConverter("FT1", "Converter");
    uint32_t count = 0;
    EXPECT_EQ(FT_OK, ftdi::CreateDeviceInfoList(count));
    EXPECT_EQ(1u, count);
}

TEST_F(FTDILibraryWithStandIn, NegativeLengthsAndRatesNeverReachTheLibrary) {
    ftdi_standin::AddConverter("FT1", "Converter");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, ftdi::OpenEx("FT1", h));
    // Drops the open from the log, so that an empty log further down proves the refusals came
    // before any library call.
    ftdi_standin::ClearCallLog();
    // Starts at a value no call would give back, to show that a refused write sets the count to 0
    // instead of leaving it alone.
    uint32_t n = 7;
    char buffer[4];
    EXPECT_EQ(FT_INVALID_ARGS, ftdi::Write(h, "abc", -1, n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(FT_INVALID_ARGS, ftdi::Read(h, buffer, -5, n));
    EXPECT_EQ(FT_INVALID_ARGS, ftdi::SetBaudRate(h, -9600));
    EXPECT_TRUE(ftdi_standin::CallLog().empty());
    EXPECT_EQ(FT_OK, ftdi::Close(h));
}

TEST_F(FTDILibraryWithStandIn, SerialNumberIsCutTo16Characters) {
    ftdi_standin::AddConverter("0123456789ABCDEF", "Converter");
    FT_HANDLE h = nullptr;
    // Only the first 16 characters are passed on; "GHIJ" is dropped, and the converter with the
    // short number opens.
    ASSERT_EQ(FT_OK, ftdi::OpenEx("0123456789ABCDEFGHIJ", h));
    EXPECT_TRUE(Logged("FT_OpenEx(0123456789ABCDEF,1)"));
    EXPECT_EQ(FT_OK, ftdi::Close(h));
}

TEST_F(FTDILibraryWithStandIn, UnloadEmptiesEveryEntry) {
    UnloadFTDILibrary();
    TFTDILoadOptions options;
    // With both backends forbidden, loading has nothing to bind and returns false. The entries
    // then stay empty, and each must answer with a status instead of calling through an empty
    // pointer.
    options.AllowD2XX = false;
    options.AllowSysfs = false;
    ASSERT_FALSE(LoadFTDILibrary(options));
    FT_HANDLE h = nullptr;
    uint32_t n = 0, a = 0, b = 0;
    char buffer[4];
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::OpenEx("FT1", h));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::Close(h));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetBaudRate(h, 9600));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetDataCharacteristics(h, 8, 0, 0));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetDtr(h, true));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetRts(h, false));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetUSBParameters(h, 4096, 2048));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::Write(h, "x", 1, n));
    // The missing library is checked before the arguments: with a library loaded, the same length
    // of -1 gives FT_INVALID_ARGS.
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::Write(h, "x", -1, n));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::Read(h, buffer, 1, n));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::GetQueueStatus(h, n));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::Purge(h, FT_PURGE_TX));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::SetEventNotification(h, 3, nullptr));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::GetModemStatus(h, n));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::GetStatus(h, n, a, b));
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::CreateDeviceInfoList(n));
    std::string serial, description;
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::GetDeviceInfoDetail(0, n, serial, description));
    EXPECT_TRUE(ftdi_standin::CallLog().empty());
    EXPECT_EQ("none", FTDIBackendName());
}

TEST(FTDILibrary, ALibraryWithoutTheFunctionsListsEveryMissingName) {
    UnloadFTDILibrary();
    TFTDILoadOptions options;
    options.LibraryName = "libm.so.6";  // loads, but exports none of them
    // Keeps the kernel driver's backend from serving the entries, which would hide the missing
    // names.
    options.AllowSysfs = false;
    // Success means here that the library could be opened, not that it has the functions; those
    // have to be asked for separately.
    EXPECT_TRUE(LoadFTDILibrary(options));
    // Every name is followed by a semicolon, the last one too. DTR and RTS have two names each, as
    // the library sets and clears a line with separate functions where the binding takes a bool.
    EXPECT_EQ("FT_OpenEx;FT_Close;FT_SetBaudRate;FT_SetDataCharacteristics;FT_SetDtr;FT_ClrDtr;"
              "FT_SetRts;FT_ClrRts;FT_SetUSBParameters;FT_Write;FT_GetQueueStatus;FT_Read;"
              "FT_Purge;FT_SetEventNotification;FT_GetModemStatus;FT_GetStatus;"
              "FT_CreateDeviceInfoList;FT_GetDeviceInfoDetail;",
              FTDIMissingFunctions());
    uint32_t count = 0;
    EXPECT_EQ(FT_LIBRARY_MISSING, ftdi::CreateDeviceInfoList(count));
    // The binding is shared by the whole process, so it is emptied again for the tests that
    // follow.
    UnloadFTDILibrary();
}

TEST(FTDILibrary, WithoutTheLibraryTheKernelDriverBackendTakesOver) {
    UnloadFTDILibrary();
    TFTDILoadOptions options;
    options.LibraryName = "libftd2xx-not-installed.so";
    // The load still succeeds, because the other backend is allowed and steps in for the library
    // that cannot be found.
    EXPECT_TRUE(LoadFTDILibrary(options));
    EXPECT_EQ(TFTDIBackend::Sysfs, FTDIBackend());
    EXPECT_EQ("ftdi_sio (sysfs)", FTDIBackendName());
    UnloadFTDILibrary();
}

TEST(FTDILibrary, TheEnvironmentChoosesTheBackend) {
    struct {
        const char* Value;
        bool D2XX, Sysfs;
    } cases[] = {{"auto", true, true}, {"d2xx", true, false}, {"sysfs", false, true},
                 {"none", false, false}};
    for (const auto& c : cases) {
        // The last argument lets each case overwrite the value of the one before. The checks below
        // print the value, as the loop goes on after a failure.
        setenv("TARVO_FTDI_BACKEND", c.Value, 1);
        TFTDILoadOptions options = TFTDILoadOptions::FromEnvironment();
        EXPECT_EQ(c.D2XX, options.AllowD2XX) << c.Value;
        EXPECT_EQ(c.Sysfs, options.AllowSysfs) << c.Value;
    }
    // The variable belongs to the process; left set to "none", it would steer later loads that
    // read their options from it.
    unsetenv("TARVO_FTDI_BACKEND");
}

}  // namespace
