// Series names as the documents and the README give them, both ways.
#include "history/uHistorySeries.h"

#include <gtest/gtest.h>

using namespace tarvo::history;

TEST(HistorySeries, NamesReadBackAndOthersAreRefused) {
  using K = TSeriesKind;
  // 255 is the highest number that reads back; in256 is among the refused names below.
  for (TSeriesKey key : {TSeriesKey{K::Input, 1}, TSeriesKey{K::Input, 64}, TSeriesKey{K::Output, 32},
                         TSeriesKey{K::Counter, 60}, TSeriesKey{K::Temperature, 1}, TSeriesKey{K::Output, 255}}) {
    TSeriesKey back;
    ASSERT_TRUE(ParseSeriesName(SeriesName(key), back)) << SeriesName(key);
    EXPECT_EQ(back, key);
  }
  EXPECT_EQ(SeriesName({K::Counter, 3}), "cnt3");
  EXPECT_EQ(SeriesName({K::Temperature, 1}), "temp");
  TSeriesKey key;
  // temp1 is refused because the temperature's name carries no number, in01 because a leading zero
  // would give one series a second spelling, and IN1 because case counts.
  for (const char* bad : {"", "in", "in0", "in01", "in256", "in1x", "IN1", "temp1", "cnt-1", "out 1", "x1"})
    EXPECT_FALSE(ParseSeriesName(bad, key)) << bad;
}
