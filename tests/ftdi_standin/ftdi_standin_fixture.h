#pragma once
// Test fixtures for code that goes through the FTDI binding.
//   FTDIStandInTest: the binding bound to the stand-in library, emptied before and after.
//   FTDINoLibraryTest: no library and no kernel-driver backend at all.
// Both restore an unbound binding afterwards, so the next test chooses again.

#include <gtest/gtest.h>

#include "comm/transports/uFTDILibrary.h"
#include "ftdi_standin.h"

class FTDIStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ftdi_standin::Reset();
        tarvo::comm::UnloadFTDILibrary();
        tarvo::comm::TFTDILoadOptions options;
        options.AllowSysfs = false;
        ASSERT_TRUE(tarvo::comm::LoadFTDILibrary(options));
        ASSERT_EQ(tarvo::comm::TFTDIBackend::D2XX, tarvo::comm::FTDIBackend());
    }
    void TearDown() override {
        tarvo::comm::UnloadFTDILibrary();
        ftdi_standin::Reset();
    }
};

class FTDINoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarvo::comm::UnloadFTDILibrary();
        tarvo::comm::TFTDILoadOptions options;
        options.LibraryName = "libftd2xx-not-installed.so";
        options.AllowSysfs = false;
        ASSERT_FALSE(tarvo::comm::LoadFTDILibrary(options));
    }
    void TearDown() override { tarvo::comm::UnloadFTDILibrary(); }
};
