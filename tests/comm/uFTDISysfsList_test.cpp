// Listing converters of the kernel's ftdi_sio driver from a fake sysfs tree laid out as
// the kernel does it: hubs, multi-port chips, other drivers, converters half gone.
#include "comm/transports/uFTDISysfsList.h"

#include <gtest/gtest.h>

#include "ftdi_fake_sysfs.h"

using namespace tarvo::comm;

namespace {

TFakeUsbDevice Device(const std::string& path, std::optional<std::string> serial, const std::string& product,
                      const std::string& bcd, int interfaces = 1) {
    TFakeUsbDevice d;
    d.Path = path;
    d.Serial = std::move(serial);
    d.Product = product;
    d.BcdDevice = bcd;
    d.Interfaces = interfaces;
    return d;
}

// The machine of the field: a converter behind a hub, a dual chip with a 16-character
// serial number, a quad chip with its first interface withheld (used by another
// driver), a chip without serial number on bus 2, an FT-X, a converter of another
// usb-serial driver and a link left behind by a converter being pulled out.
class FTDISysfsListTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FSysfs.Ok());
        FSysfs.AddDevice(Device("1-3.1", "A50285BI", "FT232R USB UART", "0600"));
        FSysfs.AddPortOf("1-3.1", 0, "ttyUSB0", "");
        FSysfs.AddDevice(Device("1-4", "FT2232HLONGSN123", "Dual RS232-HS", "0700", 2));
        FSysfs.AddPortOf("1-4", 0, "ttyUSB1", "");
        FSysfs.AddPortOf("1-4", 1, "ttyUSB2", "");
        FSysfs.AddDevice(Device("1-5", "FTQUAD", "Quad RS232-HS", "0800", 4));
        for (int i = 1; i < 4; ++i) FSysfs.AddPortOf("1-5", i, "ttyUSB" + std::to_string(i + 2), "");
        FSysfs.AddDevice(Device("2-1", std::nullopt, "Single RS232-HS", "0900"));
        FSysfs.AddPortOf("2-1", 0, "ttyUSB10", "");
        FSysfs.AddDevice(Device("1-6", "DN0ABCDE", "FT230X Basic UART", "1000"));
        FSysfs.AddPortOf("1-6", 0, "ttyUSB11", "");
        FSysfs.AddDevice(Device("1-7", "PL1", "USB-Serial Controller", "0300"));
        FSysfs.AddPortOf("1-7", 0, "ttyUSB6", "", "pl2303");
        FSysfs.AddDanglingPort("ttyUSB9");
    }

    TFakeFTDISysfs FSysfs;
};

TEST_F(FTDISysfsListTree, ListsEveryFtdiPortAsTheLibraryNamesIt) {
    struct {
        const char* Node;
        const char* Serial;
        const char* Description;
        const char* Chip;
    } rows[] = {
        {"ttyUSB0", "A50285BI", "FT232R USB UART", "FT232R"},
        // 15 characters of the serial number and the letter: both ports stay apart.
        {"ttyUSB1", "FT2232HLONGSN12A", "Dual RS232-HS A", "FT2232H"},
        {"ttyUSB2", "FT2232HLONGSN12B", "Dual RS232-HS B", "FT2232H"},
        // The letter is the interface's, not the place in the list.
        {"ttyUSB3", "FTQUADB", "Quad RS232-HS B", "FT4232H"},
        {"ttyUSB4", "FTQUADC", "Quad RS232-HS C", "FT4232H"},
        {"ttyUSB5", "FTQUADD", "Quad RS232-HS D", "FT4232H"},
        {"ttyUSB10", "", "Single RS232-HS", "FT232H"},
        {"ttyUSB11", "DN0ABCDE", "FT230X Basic UART", "FT-X"},
    };
    auto ports = ListFTDISysfsPorts(FSysfs.Root(), "/devdir");
    ASSERT_EQ(std::size(rows), ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(rows[i].Node);
        EXPECT_EQ(rows[i].Node, ports[i].NodeName);
        EXPECT_EQ(std::string("/devdir/") + rows[i].Node, ports[i].DevicePath);
        EXPECT_EQ(rows[i].Serial, ports[i].SerialNumber);
        EXPECT_EQ(rows[i].Description, ports[i].Description);
        EXPECT_EQ(rows[i].Chip, FTDIChipTypeName(ports[i].ChipType));
        EXPECT_EQ(0x0403u, ports[i].Id >> 16);
    }
    EXPECT_EQ(0x102u, ports[0].LocId);  // bus 1, device 2
    EXPECT_EQ(0x202u, ports[6].LocId);  // bus 2
}

TEST_F(FTDISysfsListTree, AConverterHalfGoneLeavesNoEntry) {
    FSysfs.RemoveAttribute("1-3.1", "idVendor");  // its USB folder is being taken apart
    FSysfs.RemovePort("ttyUSB11");
    auto ports = ListFTDISysfsPorts(FSysfs.Root(), "/dev");
    ASSERT_EQ(6u, ports.size());
    for (const auto& port : ports) {
        SCOPED_TRACE(port.NodeName);
        EXPECT_NE("ttyUSB0", port.NodeName);
        EXPECT_NE("ttyUSB11", port.NodeName);
        EXPECT_FALSE(port.Description.empty());
    }
}

TEST(FTDISysfsList, LongTextsAreCutToTheLibraryLimits) {
    TFakeFTDISysfs sysfs;
    sysfs.AddPort("ttyUSB0", "0123456789ABCDEFGHIJ", std::string(80, 'd'), "");
    sysfs.AddPort("ttyUSB1", "0123456789ABCDEFGHIJ", std::string(80, 'e'), "", 2, 2, 1);
    auto ports = ListFTDISysfsPorts(sysfs.Root(), "/dev");
    ASSERT_EQ(2u, ports.size());
    EXPECT_EQ("0123456789ABCDEF", ports[0].SerialNumber);
    EXPECT_EQ(std::string(64, 'd'), ports[0].Description);
    EXPECT_EQ("0123456789ABCDEB", ports[1].SerialNumber);
    EXPECT_EQ(std::string(62, 'e') + " B", ports[1].Description);
}

TEST(FTDISysfsList, ChipTypesOfTheReleaseNumbers) {
    struct {
        uint32_t Bcd;
        const char* Name;
    } rows[] = {{0x200, "FT8U232AM"}, {0x400, "FT232BM"}, {0x500, "FT2232C"}, {0x600, "FT232R"},
                {0x700, "FT2232H"},   {0x800, "FT4232H"}, {0x900, "FT232H"},  {0x1000, "FT-X"},
                {0x1234, "unknown"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Bcd);
        EXPECT_EQ(row.Name, FTDIChipTypeName(FTDIChipTypeOfBcdDevice(row.Bcd)));
    }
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
