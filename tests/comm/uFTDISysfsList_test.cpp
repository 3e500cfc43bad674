// Listing converters of the kernel's ftdi_sio driver from a fake sysfs tree.
#include "comm/transports/uFTDISysfsList.h"

#include <gtest/gtest.h>

#include "ftdi_fake_sysfs.h"

using namespace tarvo::comm;

namespace {

TEST(FTDISysfsList, ListsPortsInNodeOrderWithPortLettersForMultiPortConverters) {
    TFakeFTDISysfs sysfs;
    ASSERT_TRUE(sysfs.Ok());
    sysfs.AddPort("ttyUSB10", "FT9XQ1", "FT232R USB UART", "", 1);
    sysfs.AddPort("ttyUSB2", "FTDUAL", "Dual RS232", "", 2, 2, 0);
    sysfs.AddPort("ttyUSB3", "FTDUAL", "Dual RS232", "", 2, 2, 1);
    sysfs.AddDriverEntry("uevent");
    sysfs.AddDriverEntry("bind");

    auto ports = ListFTDISysfsPorts(sysfs.Root(), "/devdir");
    ASSERT_EQ(3u, ports.size());
    EXPECT_EQ("ttyUSB2", ports[0].NodeName);
    EXPECT_EQ("FTDUALA", ports[0].SerialNumber);
    EXPECT_EQ("Dual RS232 A", ports[0].Description);
    EXPECT_EQ("FTDUALB", ports[1].SerialNumber);
    EXPECT_EQ("Dual RS232 B", ports[1].Description);
    EXPECT_EQ("ttyUSB10", ports[2].NodeName);
    EXPECT_EQ("FT9XQ1", ports[2].SerialNumber);
    EXPECT_EQ("FT232R USB UART", ports[2].Description);
    EXPECT_EQ("/devdir/ttyUSB10", ports[2].DevicePath);
    EXPECT_EQ(0x04036001u, ports[2].Id);
    EXPECT_EQ(0x102u, ports[2].LocId);
}

TEST(FTDISysfsList, LongTextsAreCutToTheLibraryLimits) {
    TFakeFTDISysfs sysfs;
    sysfs.AddPort("ttyUSB0", "0123456789ABCDEFGHIJ", std::string(80, 'd'), "");
    auto ports = ListFTDISysfsPorts(sysfs.Root(), "/dev");
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ("0123456789ABCDEF", ports[0].SerialNumber);
    EXPECT_EQ(std::string(64, 'd'), ports[0].Description);
}

TEST(FTDISysfsList, NoDriverFolderGivesAnEmptyList) {
    EXPECT_TRUE(ListFTDISysfsPorts("/nonexistent-sysfs-root", "/dev").empty());
}

TEST(FTDISysfsList, RootAndDevFolderComeFromTheEnvironment) {
    ::unsetenv("TARVO_FTDI_SYSFS");
    EXPECT_EQ("/sys", FTDISysfsRoot());
    TFakeFTDISysfs sysfs;
    sysfs.AddPort("ttyUSB0", "FT1", "One", "");
    sysfs.Use();
    EXPECT_EQ(sysfs.Root(), FTDISysfsRoot());
    auto ports = ListFTDISysfsPorts();
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ(sysfs.DevDir() + "/ttyUSB0", ports[0].DevicePath);
}

}  // namespace
