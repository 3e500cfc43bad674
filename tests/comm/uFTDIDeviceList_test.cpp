// The device-list helpers of the connection dialog, over the stand-in and without library.
#include "comm/transports/uFTDIDeviceList.h"

#include <gtest/gtest.h>

#include "ftdi_standin_fixture.h"

using namespace tarvo::comm;

namespace {

// Three converters are plugged in, and the middle one has no description. Filling the list skips
// it, so a row's position and its device index part ways: row 1 holds device index 2. The tests
// need that gap to show which of the two numbers a helper works with.
class FTDIDeviceList : public FTDIStandInTest {
protected:
    void SetUp() override {
        FTDIStandInTest::SetUp();
        ftdi_standin::AddConverter("FT1", "Tarvo USB");
        ftdi_standin::AddConverter("FT2", "");  // no description: not listed
        ftdi_standin::AddConverter("FT3", "Dual RS232 B");
    }
};

TEST_F(FTDIDeviceList, ListsDescriptionsWithTheirDeviceIndex) {
    EXPECT_EQ(3, GetFTDIDeviceCount());
    EXPECT_EQ(0u, FTDIDeviceListLastError().Code);
    // The list starts with a stale row, so the size of 2 below also proves that filling replaces
    // the contents instead of appending to them.
    std::vector<TFTDIDeviceListItem> list{{"old", 9, {}, {}}};
    FillFTDIDeviceList(list);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("Tarvo USB", list[0].Text);
    EXPECT_EQ(0, list[0].DeviceIndex);
    EXPECT_EQ("Dual RS232 B", list[1].Text);
    EXPECT_EQ(2, list[1].DeviceIndex);
    EXPECT_EQ("libftd2xx.so", list[1].Backend);
    EXPECT_EQ("FT232R", list[1].ChipType);  // the stand-in's type 5
    EXPECT_EQ("FT1", GetFTDIListSerialNumber(list, 0));
    EXPECT_EQ("FT3", GetFTDIListSerialNumber(list, 1));
    // A row past the end, or the -1 of an empty selection, gives an empty serial number.
    EXPECT_EQ("", GetFTDIListSerialNumber(list, 2));
    EXPECT_EQ("", GetFTDIListSerialNumber(list, -1));
}

TEST_F(FTDIDeviceList, BufferLengthRules) {
    ASSERT_EQ(3, GetFTDIDeviceCount());
    const std::string text = "Tarvo USB";
    char buffer[64];

    // The length goes in as the capacity and comes back changed. When it is too small it returns
    // the size needed with the terminator: 9 in, 10 out.
    uint32_t length = static_cast<uint32_t>(text.size());  // one byte short of the terminator
    EXPECT_EQ(0x20000004u, GetFTDIDeviceDescription(0, buffer, length));
    EXPECT_EQ(text.size() + 1, length);
    EXPECT_EQ(0x20000004u, FTDIDeviceListLastError().Code);
    EXPECT_EQ("Need more buffer size.", FTDIDeviceListLastError().Text);

    // With room for the terminator the call succeeds, and the length comes back without it: 10 in,
    // 9 out.
    length = static_cast<uint32_t>(text.size() + 1);
    EXPECT_EQ(0u, GetFTDIDeviceDescription(0, buffer, length));
    EXPECT_EQ(text.size(), length);
    EXPECT_STREQ("Tarvo USB", buffer);
    EXPECT_EQ(0u, FTDIDeviceListLastError().Code);

    // Asking with no buffer and length 0 is a size query, not an error: "FT3" needs 3 characters
    // and the terminator, so 4.
    length = 0;
    EXPECT_EQ(0u, GetFTDIDeviceSerialNumber(2, nullptr, length));
    EXPECT_EQ(4u, length);
}

TEST_F(FTDIDeviceList, LibraryFailuresBecomeCodes) {
    ftdi_standin::FailCalls("", "FT_CreateDeviceInfoList", FT_IO_ERROR);
    EXPECT_EQ(-1, GetFTDIDeviceCount());
    // A library status is reported as 0x20000064 plus its value; FT_IO_ERROR is 4, which gives
    // 0x20000068.
    EXPECT_EQ(0x20000068u, FTDIDeviceListLastError().Code);
    EXPECT_EQ("FTD error - IO Error.", FTDIDeviceListLastError().Text);
    std::vector<TFTDIDeviceListItem> list{{"old", 0, {}, {}}};
    FillFTDIDeviceList(list);
    EXPECT_TRUE(list.empty());
    ftdi_standin::FailCalls("", "FT_CreateDeviceInfoList", FT_OK);

    // The entries are read while the list is built: a failing one fails the count.
    ftdi_standin::FailCalls("", "FT_GetDeviceInfoDetail", FT_NOT_SUPPORTED);  // no table row
    EXPECT_EQ(-1, GetFTDIDeviceCount());
    EXPECT_EQ(0x20000064u + 17, FTDIDeviceListLastError().Code);
    EXPECT_EQ("", FTDIDeviceListLastError().Text);
    ftdi_standin::FailCalls("", "FT_GetDeviceInfoDetail", FT_OK);
    // The failed count left no usable list, so it is built again before an entry is read. Valid
    // indexes are then 0 to 2.
    ASSERT_EQ(3, GetFTDIDeviceCount());
    uint32_t length = 64;
    char buffer[64];

    EXPECT_EQ(0x20000066u, GetFTDIDeviceSerialNumber(3, buffer, length));  // past the list
    EXPECT_EQ("FTD error - Device not found.", FTDIDeviceListLastError().Text);
}

TEST(FTDIDeviceListTexts, EveryTableCodeHasItsText) {
    EXPECT_EQ("FTD Dll was not correctly loaded.", FTDIErrorText(0x20000000));
    EXPECT_EQ("Action not successfull.", FTDIErrorText(0x20000014));
    EXPECT_EQ("Undefined critical error.", FTDIErrorText(0x20000016));
    EXPECT_EQ("FTD error - Invalid parameter.", FTDIErrorText(0x2000006A));
    // A code without a table row gives an empty text. 0x20000064 would be the library status 0,
    // which is success and has no text either.
    EXPECT_EQ("", FTDIErrorText(0x20000017));
    EXPECT_EQ("", FTDIErrorText(0x20000064));
}

using FTDIDeviceListNoLibrary = FTDINoLibraryTest;

TEST_F(FTDIDeviceListNoLibrary, TheListIsEmptyAndSaysWhy) {
    EXPECT_EQ(-1, GetFTDIDeviceCount());
    EXPECT_EQ(0x20000015u, FTDIDeviceListLastError().Code);
    EXPECT_EQ("Library libftd2xx.so was not loaded.", FTDIDeviceListLastError().Text);
    std::vector<TFTDIDeviceListItem> list{{"old", 0, {}, {}}};
    FillFTDIDeviceList(list);
    EXPECT_TRUE(list.empty());
    uint32_t length = 10;
    // The missing library is reported even though the buffer is null and the length is not 0.
    EXPECT_EQ(0x20000015u, GetFTDIDeviceDescription(0, nullptr, length));
}

}  // namespace
